#pragma once

class NodeDriver;

// The driver's commands for live streaming: going live on the node's display, watching,
// chatting, leaving, kicking, what the node's sessions have seen, and raw stream messages for
// tests that play a misbehaving peer. Chat lines, kicks, ends and announced streams are
// reported as events.
class StreamCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
