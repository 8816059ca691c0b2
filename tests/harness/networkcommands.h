#pragma once

class NodeDriver;

// The driver's commands for the peer layer: listening, dialling, sending, what the node knows
// of its peers, and the message types whose arrival it reports in full.
class NetworkCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
