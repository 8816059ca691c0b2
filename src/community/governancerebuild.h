#pragma once

#include "community/governancestate.h"

#include <QHash>
#include <QList>

// Replays the governance transactions into a fresh state: every record checked for its own
// consistency, its time against its transaction's, its writer's right, and every result
// against what its ballots allow. A pure function of its input, so it runs on any thread.
class GovernanceRebuild
{
public:
    using Placed = BlockchainStorage::PlacedTransaction;

    // The kinds the rebuild reads: identities and administrators, communities, governance.
    static QList<int> transactionTypes();

    // transactions: those of transactionTypes(), in ledger order. now: seconds since the
    // epoch, for the deadline after which an unfinalized proposal counts as failed.
    static GovernanceState run(
        const QList<Placed>& transactions, GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now);

    // baseRevisionHash + "|" + proposalId + "|" + proposedRules, hashed.
    static QString revisionHashFor(const ZirovaGovernance::Proposal& proposal);

private:
    static void readProposals(GovernanceState& state, const QList<const Placed*>& list);
    static void readBallots(GovernanceState& state, const QList<const Placed*>& list);
    static void readDelegations(GovernanceState& state, const QList<const Placed*>& list, bool revocations);
    static void readResults(GovernanceState& state, const QList<const Placed*>& list);
    static void readRevisions(GovernanceState& state, const QList<const Placed*>& list);
    static void lapseOverdue(GovernanceState& state, qint64 now);
    static QString refusalOfResult(const GovernanceState& state, const Placed& placed,
        const ZirovaGovernance::VoteResult& result, const ZirovaGovernance::Proposal& proposal);
};
