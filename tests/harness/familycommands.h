#pragma once

class NodeDriver;

// Commands and events of the network manager's message families: consensus messages,
// administrator commands, password resets, remote log upload and status texts. Installs the
// administrator check the main window installs: the ledger's own answer.
class FamilyCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
