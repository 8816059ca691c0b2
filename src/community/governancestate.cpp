/*
 * Answers what applies in a scope now, falling back to starting values until a proposal has passed
 * there, and lists a proposal's ballots in ledger order.
 */
#include "community/governancestate.h"

#include "community/governancepolicy.h"

#include <algorithm>

using namespace ZirovaGovernance;

QString GovernanceState::currentRules(Scope scope, const QString& communityId) const
{
    const QString key = scopeKey(scope, communityId);
    const auto found = rules.constFind(key);
    if (found != rules.constEnd()) {
        return found.value();
    }
    return scope == Scope::Global ? Policy::initialGlobalRules() : QString();
}

QString GovernanceState::currentRevisionHash(Scope scope, const QString& communityId) const
{
    const QString key = scopeKey(scope, communityId);
    const auto found = revisionHashes.constFind(key);
    if (found != revisionHashes.constEnd()) {
        return found.value();
    }
    // Gives a first proposal a base to name before any revision exists. The key is hashed too, so
    // two communities with empty rules still differ.
    return sha256Hex(key + QLatin1Char('|') + currentRules(scope, communityId));
}

QList<Ballot> GovernanceState::ballotsInLedgerOrder(const QString& proposalId) const
{
    // A multi-hash hands back the values of one key newest first.
    QList<Ballot> list = ballots.values(proposalId);
    // Reversing gives ledger order only because the rebuild inserts ballots in that order.
    std::reverse(list.begin(), list.end());
    return list;
}
