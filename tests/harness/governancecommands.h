#pragma once

class NodeDriver;

// The driver's commands for rules votes: the node runs the governance manager as the main
// window does, signed in as its own account, on its own ledger; its transactions travel to
// the connected peers like every ledger transaction.
//
//   govStart     {"account"}                       the governance manager, signed in as the account
//   govClock     {"offset"}                        the manager's clock runs offset seconds off
//   govSubmit    {"type", "to", "data"}            a signed transaction of the current user
//   govPropose   {"scope", "communityId", "title", "rules", "days", "threshold"}
//   govVote      {"proposalId", "choice": "yay"|"nay", "statement"}
//   govDelegate  {"scope", "communityId", "representative": account}
//   govFinalize  {"proposalId"}
//   govState     {"scope", "communityId"}   after a fresh rebuild: {"state": what every node must
//                agree on, "privateReadable": private choices this node can open, "delegators":
//                who delegates to this node's user in the scope, "ledgerPath"}
//   govReplay    {}                                {"state": a fresh replay of the node's ledger, as govState}
//   govWeight    {"proposalId"}                    {"weight"}
//   govKillAfterResult {}   the node kills itself (SIGKILL) once its own result is stored
// The writes answer once the manager has called back: {"ok", "error"}.
class GovernanceCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
