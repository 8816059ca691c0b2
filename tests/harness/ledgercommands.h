#pragma once

class NodeDriver;

// The driver's commands for the node's ledger as a validator: validators appointed by the
// network's founder, the node's own validator key, founder-signed transactions for the pool,
// cutting a block, and the tip. Reports the blocks the ledger stores and the validation
// errors it raises as events.
class LedgerCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
