#pragma once

#include "community/governancestate.h"

#include <QHash>
#include <QList>
#include <QMultiHash>

#include <memory>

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
    // What a rebuild may take over from an earlier one whose rows it repeats: the history,
    // when the identity and community rows are the same (in the same places); the ballot
    // table, when the earlier counted ballots are the first `ballotRows` counted ballots of
    // this one.
    struct Carried
    {
        std::shared_ptr<const GovernanceHistory> history;
        QMultiHash<QString, ZirovaGovernance::Ballot> ballots;
        qsizetype ballotRows = 0;
    };

    // Reads a ballot row into `ballot` (its record already read from the row's data) and
    // judges it against its own transaction: false when it does not count (no proposal, a
    // time that differs from its transaction's). Each row alone, so any thread.
    static bool readBallot(const Placed& placed, ZirovaGovernance::Ballot& ballot);

    // The same over rows held elsewhere: every row but the ballots in ledger order (the
    // identity and community rows may be left out when `carried` holds the history), and
    // the counted ballots as readBallot leaves them, in ledger order; those before
    // carried.ballotRows are taken from `carried`.
    static GovernanceState run(const QList<const Placed*>& transactions,
        const QList<const ZirovaGovernance::Ballot*>& countedBallots,
        GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now, const Carried& carried);

    // Marks open proposals without a result whose deadline for results has passed by `now`
    // as failed (the last step of run).
    static void lapseOverdue(GovernanceState& state, qint64 now);

    // baseRevisionHash + "|" + proposalId + "|" + proposedRules, hashed.
    static QString revisionHashFor(const ZirovaGovernance::Proposal& proposal);

private:
    static void readProposals(GovernanceState& state, const QList<const Placed*>& list);
    static void readDelegations(GovernanceState& state, const QList<const Placed*>& list, bool revocations);
    static void readResults(GovernanceState& state, const QList<const Placed*>& list);
    static void readRevisions(GovernanceState& state, const QList<const Placed*>& list);
    static QString refusalOfResult(const GovernanceState& state, const Placed& placed,
        const ZirovaGovernance::VoteResult& result, const ZirovaGovernance::Proposal& proposal);
};
