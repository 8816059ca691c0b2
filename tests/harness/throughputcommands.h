#pragma once

class NodeDriver;

// The driver's commands for measuring plain TCP between two nodes, beside which the nodes' own
// transfers are weighed: one node sinks, the other pours bytes into it as fast as TCP takes them.
//   tcpSink   {"port", "size"}             listens; once a connection has delivered size bytes it
//                                          reports "tcpSinkDone" {"bytes"} and stops listening
//   tcpSource {"address", "port", "size"}  connects and writes size bytes, then closes
class ThroughputCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
