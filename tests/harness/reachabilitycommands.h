#pragma once

class NodeDriver;

// The driver's commands for the node's own reachability: LAN discovery, remembered peers and
// the router's port mapping.
class ReachabilityCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
