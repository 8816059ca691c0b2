#pragma once

class NodeDriver;

// The driver's commands for communities: the node's community manager composed the way the
// main window composes it (identity manager signed in as the node's account, permission
// manager, community manager on the real network manager), its operations, and what it holds:
//
//   communityStart   {"account"}          signs the account in; the first rebuild is done
//   community        {"op", "communityId", "user", "actor", "name", "reason", "type",
//                     "requireApproval"}    one operation; "actor" defaults to the account;
//                     replies {"ok", "error", "communityId"}
//   communityDump    {}                   {"state": the manager's state}
//   communityReplay  {}                   {"state": a fresh replay of this node's ledger, in its order}
//   communityRebuild {}                   the manager rebuilds from the ledger; {"state"}
//   communityTransactions {}              {"transactions": every community transaction}
//   communityImport  {"transactions"}     stores them as a peer's would be, in the given order
//   communitySign    {"kind", "from", "to", "data", "timestampMs"}   a transaction signed by the
//                     account, dated now or at timestampMs
class CommunityCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
