#pragma once

#include "community/communitystate.h"
#include "ledger/transaction.h"

#include <QList>
#include <QString>

#include <functional>

// The rules that turn community transactions (kinds 10 to 19 and 34) into community state,
// and who may write each of them. One code path for everything: the ledger replay, a peer's
// signed community message and the node's own operations all apply a transaction through
// apply(), after rights() has found its sender entitled at that point of the history.
//
// Rights, judged against the state the earlier transactions made:
//   10  creating: a network administrator, naming themself creator, not archived; updating:
//       an administrator, the creator or a moderator, never changing the creator or the
//       archive fields
//   11  the creator's own entry: only the creator; a join: only that user, only into a Public
//       community without approval, never while banned; any other (approval, appointment):
//       an administrator, the creator or a moderator
//   12, 13, 14, 19, 34   an administrator, the creator or a moderator
//   15  only that user, never the creator
//   16, 17, 18   a network administrator
// A deleted community takes no further transaction.
class CommunityLedgerReplay
{
public:
    using AdministratorCheck = std::function<bool(const QString& userId)>;

    static bool isCommunityKind(int transactionType);
    // The community kinds, in the order replay reads them from the ledger.
    static QList<ZirovaBlockchain::TransactionType> communityKinds();

    // Empty when the sender may write this transaction now; otherwise why not, as a sentence.
    static QString refusal(const CommunityState& state, const ZirovaBlockchain::Transaction& transaction,
        const AdministratorCheck& isAdministrator);
    // Applies a transaction that rights() admitted. Counts are left to the caller.
    static void apply(CommunityState& state, const ZirovaBlockchain::Transaction& transaction);

    // Time, then id: the order every node gives the same transactions.
    static void sortChronologically(QList<ZirovaBlockchain::Transaction>& transactions);
    // A fresh state from the transactions in chronological order, each applied only when its
    // sender held the right at that point; counts recomputed. *skipped counts the refused.
    static CommunityState replay(QList<ZirovaBlockchain::Transaction> transactions,
        const AdministratorCheck& isAdministrator, int* skipped = nullptr);
};
