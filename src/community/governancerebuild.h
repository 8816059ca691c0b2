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

    // Ballot records as Ballot::fromJson reads them from their transactions' data, by
    // transaction id: a caller that keeps them between rebuilds saves reading them again.
    using ParsedBallots = QHash<QString, ZirovaGovernance::Ballot>;

    // transactions: those of transactionTypes(), in ledger order. now: seconds since the
    // epoch, for the deadline after which an unfinalized proposal counts as failed. Ballots
    // found in parsedBallots are taken from there, the others are read from their data.
    static GovernanceState run(const QList<Placed>& transactions,
        GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now,
        const ParsedBallots* parsedBallots = nullptr);
    // What a rebuild may take over from an earlier one whose rows it repeats: the history,
    // when the identity and community rows are the same (in the same places); the ballot
    // table, when the earlier ballot rows are the first `ballotRows` ballot rows of this one.
    struct Carried
    {
        std::shared_ptr<const GovernanceHistory> history;
        QMultiHash<QString, ZirovaGovernance::Ballot> ballots;
        qsizetype ballotRows = 0;
    };

    // The same over transactions held elsewhere, in ledger order, taking over what `carried`
    // holds.
    static GovernanceState run(const QList<const Placed*>& transactions,
        GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now, const ParsedBallots* parsedBallots,
        const Carried& carried);

    // Marks open proposals without a result whose deadline for results has passed by `now`
    // as failed (the last step of run).
    static void lapseOverdue(GovernanceState& state, qint64 now);

    // baseRevisionHash + "|" + proposalId + "|" + proposedRules, hashed.
    static QString revisionHashFor(const ZirovaGovernance::Proposal& proposal);

private:
    static void readProposals(GovernanceState& state, const QList<const Placed*>& list);
    // Reads the ballot rows from `first` on into state.ballots.
    static void readBallots(GovernanceState& state, const QList<const Placed*>& list,
        const ParsedBallots* parsedBallots, qsizetype first);
    static void readDelegations(GovernanceState& state, const QList<const Placed*>& list, bool revocations);
    static void readResults(GovernanceState& state, const QList<const Placed*>& list);
    static void readRevisions(GovernanceState& state, const QList<const Placed*>& list);
    static QString refusalOfResult(const GovernanceState& state, const Placed& placed,
        const ZirovaGovernance::VoteResult& result, const ZirovaGovernance::Proposal& proposal);
};
