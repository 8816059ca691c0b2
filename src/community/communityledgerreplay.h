#pragma once

#include "community/communitystate.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"

#include <QList>
#include <QSet>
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
//
// The order is the ledger's (block, then place in the block), the same on every node whatever
// order its blocks came in; every right is judged where the ledger places the transaction, so a
// later grant or revocation changes nothing that came before it, and a sender who dates a
// transaction back to a time it held a right gains nothing by it.
class CommunityLedgerReplay
{
public:
    using AdministratorCheck = std::function<bool(const QString& userId)>;
    using AdministratorCheckAt = std::function<bool(const QString& userId, const LedgerPosition& before)>;
    using Placed = BlockchainStorage::PlacedTransaction;
    // Called after each transaction the replay applied, with the state it left.
    using AppliedVisitor = std::function<void(const CommunityState& state, const Placed& applied)>;

    static bool isCommunityKind(int transactionType);
    // The community kinds, in the order replay reads them from the ledger.
    static QList<ZirovaBlockchain::TransactionType> communityKinds();

    // Empty when the sender may write this transaction now; otherwise why not, as a sentence.
    static QString refusal(const CommunityState& state, const ZirovaBlockchain::Transaction& transaction,
        const AdministratorCheck& isAdministrator);
    // Applies a transaction that rights() admitted. Counts are left to the caller.
    static void apply(CommunityState& state, const ZirovaBlockchain::Transaction& transaction);

    // A fresh state from the transactions in ledger order (block, then place in the block;
    // pending ones after every block, as LedgerPosition orders them), each applied only when
    // its sender held the right at that place (administrators as the ledger had them there);
    // counts recomputed. The order the list comes in changes nothing, and the time a sender
    // claims never moves a transaction ahead of a block. *skipped counts the refused.
    static CommunityState replay(QList<Placed> transactions, const AdministratorCheckAt& isAdministratorAt,
        int* skipped = nullptr, const AppliedVisitor& visitApplied = {});
    // The community kinds as the ledger's numbers.
    static QList<int> communityKindNumbers();
    // The same over every community transaction of the ledger, with the ledger's own
    // administrators; *read gets the ids of the transactions read. Any thread.
    static CommunityState replayLedger(BlockchainStorage& storage, int* skipped = nullptr, QSet<QString>* read = nullptr);

private:
    // A replay under way: transactions taken one at a time, in ledger order.
    class Replaying;
    // The community and member a transaction's data names, read once for both the check and
    // the change: a replay of a long history would otherwise make each text twice.
    struct Names
    {
        QString communityId;
        QString userId;
    };
    static Names namesOf(const QJsonObject& data);
    static QString refusal(const CommunityState& state, const ZirovaBlockchain::Transaction& transaction,
        const Names& names, const AdministratorCheck& isAdministrator);
    static void apply(
        CommunityState& state, const ZirovaBlockchain::Transaction& transaction, const Names& names);
};
