/*
 * Builds a block's transaction list in one pass over the candidates, keeping their order except
 * where a waiting registration is pulled forward. Two sets steer the pass: ids already placed, so
 * a registration pulled forward is skipped when its own turn comes, and users registered in this
 * block, whose later transactions need no question to the chain.
 */
#include "ledger/blockassembly.h"

#include "ledger/transactiontype.h"

#include <QSet>

using ZirovaBlockchain::Transaction;

BlockAssembly::Plan BlockAssembly::plan(const QList<Transaction>& candidates, int limit,
    const SignerKnown& signerKnown, const WaitingRegistration& waitingRegistration)
{
    Plan plan;
    QSet<QString> placedIds;
    QSet<QString> registeredHere;
    const auto place = [&plan, &placedIds, &registeredHere](const Transaction& transaction) {
        plan.transactions.append(transaction);
        placedIds.insert(transaction.transactionId);
        if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
            registeredHere.insert(registeredUser(transaction));
        }
    };
    for (const Transaction& candidate : candidates) {
        // Candidates from this point on appear in neither list of the plan.
        if (plan.transactions.size() >= limit) {
            break;
        }
        if (placedIds.contains(candidate.transactionId)) {
            continue; // a registration already placed ahead of its user's transaction
        }
        // A registration brings its own key: its signer need not be known before it.
        if (candidate.transactionType == ZirovaBlockchain::UserRegistration
            || registeredHere.contains(candidate.fromUserId) || signerKnown(candidate)) {
            place(candidate);
            continue;
        }
        // Registration and transaction go in together or not at all: with a limit of 10 and 9
        // placed, 9 + 2 exceeds 10 and the candidate is deferred.
        if (plan.transactions.size() + 2 <= limit) {
            const std::optional<Transaction> registration = waitingRegistration(candidate.fromUserId);
            if (registration && registration->transactionType == ZirovaBlockchain::UserRegistration
                && registeredUser(*registration) == candidate.fromUserId) {
                place(*registration);
                place(candidate);
                continue;
            }
        }
        plan.deferred.append(candidate);
    }
    return plan;
}

QString BlockAssembly::registeredUser(const Transaction& registration)
{
    return registration.toUserId.isEmpty() ? registration.fromUserId : registration.toUserId;
}
