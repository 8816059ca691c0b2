#pragma once

class NodeDriver;

// The driver's commands for accounts: registering a fixture account (tests/fixtures/keys) on
// the node's ledger, as if the node had synchronised it, and logging one in, so that the node
// announces it and proves it to its peers.
class AccountCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
