#pragma once

class NodeDriver;

// Commands of the content-safety services: the logged-in user's profile, a stated age, blocks,
// and the gate a received page passes before it is shown.
class SafetyCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
