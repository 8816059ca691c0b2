#pragma once

class NodeDriver;

// The driver's commands for playing a misbehaving peer: raw TCP connections that write bytes
// exactly as given, outside the node's own network manager.
//   rawConnect {"address", "port", "count"}  opens count connections (default 1)
//   rawWrite   {"text", "repeat"}            writes text repeat times to each open connection
//   rawCount   {}                            how many are connected and how many closed
//   rawClose   {}                            closes them all
class RawCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
