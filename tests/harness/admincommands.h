#pragma once

class NodeDriver;

// The driver's commands for the administration console: opening it for the founder signed in
// on this node (after "identityStart"), and running the Users tab's moderation actions in it the
// way an administrator clicks them, with the boxes answered from the command.
class AdminCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
