/*
 * Turns ledger rows into a fresh GovernanceState. Ballots are split off and read first, since each
 * stands alone; the other rows are sorted by type, and those that are not governance records feed
 * the history of who held which rights. Proposals, delegations, revocations, results and revisions
 * are then read in that order, because each later step looks up what earlier ones stored: a result
 * needs its proposal, the ballots and the delegations, and a revision needs its accepted result. A
 * record that fails a check is skipped; a refused result also leaves its reason. Overdue proposals
 * are failed last, once the accepted results are known.
 */
#include "community/governancerebuild.h"

#include "community/ballottally.h"
#include "community/communityledgerreplay.h"
#include "community/governancepolicy.h"
#include "ledger/parallelwork.h"
#include "ledger/transactiontype.h"

#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

namespace {

bool withinOneSecond(qint64 recordTime, const Transaction& transaction)
{
    // The transaction's milliseconds are dropped before comparing: a record time of 100 agrees
    // with a transaction at 101.9 seconds, which counts as 101, but not with one at 102.0.
    return qAbs(recordTime - transaction.timestamp.toSecsSinceEpoch()) <= 1;
}

} // namespace

QList<int> GovernanceRebuild::transactionTypes()
{
    // Identities and administrators judge proposers; every community kind, because
    // memberships are what the communities replay makes of all of them.
    QList<int> types { 1, 2, 3, 4, 5, 6 };
    for (const ZirovaBlockchain::TransactionType kind : CommunityLedgerReplay::communityKinds()) {
        types.append(int(kind));
    }
    types.append({ 23, 24, 25, 26, 27, 28 });
    return types;
}

QString GovernanceRebuild::revisionHashFor(const Proposal& proposal)
{
    // The base hash and proposal id are part of the text, so the same rules adopted on another
    // base or by another proposal give another hash. A result must carry exactly this value, so a
    // change of format here would refuse results already in the ledger.
    return sha256Hex(proposal.baseRevisionHash + QLatin1Char('|') + proposal.proposalId + QLatin1Char('|')
        + proposal.proposedRules);
}

GovernanceState GovernanceRebuild::run(
    const QList<Placed>& transactions, GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now)
{
    // Both lists point into `transactions`, so no row is copied; the pointers are used only until
    // this call returns.
    QList<const Placed*> others;
    QList<const Placed*> ballotRows;
    for (const Placed& placed : transactions) {
        (placed.transaction.transactionType == ZirovaBlockchain::GovernanceBallot ? ballotRows : others)
            .append(&placed);
    }
    // Ballots are most of a long history, and each reads alone: every core takes a share of
    // the reading; they enter the state in ledger order afterwards.
    QList<Ballot> read(ballotRows.size());
    // One char per row rather than vector<bool>, whose elements share bytes: threads writing
    // neighbouring flags would then overwrite each other.
    std::vector<char> counted(size_t(ballotRows.size()), 0);
    // Taken once, before the workers start, so that they write through a plain pointer and never
    // through a QList call that might detach the list. Each index is written by one call only.
    Ballot* const out = read.data();
    const auto readOne = [&ballotRows, out, counts = counted.data()](qsizetype index) {
        const Placed& placed = *ballotRows.at(index);
        out[index] = Ballot::fromJson(placed.transaction.data);
        counts[index] = readBallot(placed, out[index]) ? 1 : 0;
    };
    constexpr qsizetype ParallelFrom = 2048;
    if (ballotRows.size() < ParallelFrom) {
        for (qsizetype index = 0; index < ballotRows.size(); ++index) {
            readOne(index);
        }
    } else {
        // Not through the shared pool: a rebuild is one of its tasks, and waiting there for
        // work queued behind it never ends once the pool's other threads wait too.
        ParallelWork::forEachIndex(ballotRows.size(), readOne);
    }
    // Collected by ascending index, so the ballots are in ledger order however the threads
    // finished. The pointers stay valid because `read` is not changed again and the state copies
    // each ballot.
    QList<const Ballot*> countedBallots;
    countedBallots.reserve(read.size());
    for (qsizetype index = 0; index < read.size(); ++index) {
        if (counted[size_t(index)]) {
            countedBallots.append(&read.at(index));
        }
    }
    return run(others, countedBallots, std::move(isAdministratorAt), now, Carried());
}

bool GovernanceRebuild::readBallot(const Placed& placed, Ballot& ballot)
{
    const Transaction& transaction = placed.transaction;
    // Id, voter and place come from the transaction and replace whatever the record's data claims,
    // so a ballot counts for the user its transaction came from.
    ballot.ballotId = transaction.transactionId;
    ballot.voterUserId = transaction.fromUserId;
    ballot.position = placed.position;
    // The record's own time has to be compared before the transaction's time replaces it below;
    // the other way round, the check would always pass. A ballot that fails keeps its own time.
    if (ballot.proposalId.isEmpty() || !withinOneSecond(ballot.castAt, transaction)) {
        return false;
    }
    ballot.castAt = transaction.timestamp.toSecsSinceEpoch();
    return true;
}

GovernanceState GovernanceRebuild::run(const QList<const Placed*>& transactions,
    const QList<const Ballot*>& countedBallots, GovernanceHistory::AdministratorCheck isAdministratorAt, qint64 now,
    const Carried& carried)
{
    QHash<int, QList<const Placed*>> byType;
    QList<Placed> standing;
    for (const Placed* placed : transactions) {
        const int type = placed->transaction.transactionType;
        if (type >= ZirovaBlockchain::GovernanceProposal && type <= ZirovaBlockchain::GovernanceRulesRevision) {
            // Appending keeps ledger order within each type, which the readers below rely on when
            // the first record of an id wins.
            byType[type].append(placed);
        } else if (!carried.history) {
            standing.append(*placed);
        }
    }
    GovernanceState state;
    // Ballots enter without the history (who may vote is asked when results are recounted),
    // so a history made anew is made on another thread meanwhile.
    QFuture<std::shared_ptr<const GovernanceHistory>> history;
    if (!carried.history) {
        // The task reads `standing` by reference, so the list must stay unchanged and alive until
        // takeResult below has waited for the task. The lambda is mutable so that the check can be
        // moved out of it.
        history = QtConcurrent::run([&standing, check = std::move(isAdministratorAt)]() mutable {
            return std::make_shared<const GovernanceHistory>(standing, std::move(check));
        });
    }
    // The carried table is shared until this state adds to it, when Qt makes a separate copy; the
    // caller's table keeps its contents.
    state.ballots = carried.ballots;
    state.ballots.reserve(countedBallots.size());
    // Ballots already in the carried table are passed over: with ballotRows 3 and five counted
    // ballots, only indexes 3 and 4 are added. Starting earlier would enter ballots twice.
    for (qsizetype index = carried.ballotRows; index < countedBallots.size(); ++index) {
        const Ballot& ballot = *countedBallots.at(index);
        state.ballots.emplace(ballot.proposalId, ballot);
    }
    // Waits for the other thread if needed. It has to come before readProposals, which asks the
    // history for the right to propose.
    state.history = carried.history ? carried.history : history.takeResult();
    readProposals(state, byType.value(ZirovaBlockchain::GovernanceProposal));
    readDelegations(state, byType.value(ZirovaBlockchain::GovernanceDelegation), false);
    // Revocations are appended after all delegations, so the list as a whole is not in ledger
    // order; the position of each record tells its true place.
    readDelegations(state, byType.value(ZirovaBlockchain::GovernanceDelegationRevocation), true);
    readResults(state, byType.value(ZirovaBlockchain::GovernanceResult));
    readRevisions(state, byType.value(ZirovaBlockchain::GovernanceRulesRevision));
    lapseOverdue(state, now);
    return state;
}

void GovernanceRebuild::readProposals(GovernanceState& state, const QList<const Placed*>& list)
{
    for (const Placed* entry : list) {
        const Placed& placed = *entry;
        const Transaction& transaction = placed.transaction;
        Proposal proposal = Proposal::fromJson(transaction.data);
        proposal.proposerUserId = transaction.fromUserId;
        proposal.position = placed.position;
        // The first acceptable proposal keeps its id, and later ones with the same id are skipped.
        // A refused proposal does not take the id, so a later valid one may still use it.
        if (proposal.proposalId.isEmpty() || state.proposals.contains(proposal.proposalId)
            || !withinOneSecond(proposal.createdAt, transaction) || !Policy::validateProposal(proposal).isEmpty()) {
            continue;
        }
        // The right to propose is judged at the proposal's own place in the ledger.
        if (!state.history->canProposeAt(
                transaction.fromUserId, proposal.scope, proposal.communityId, placed.position)) {
            continue;
        }
        state.proposals.insert(proposal.proposalId, proposal);
    }
}

void GovernanceRebuild::readDelegations(GovernanceState& state, const QList<const Placed*>& list, bool revocations)
{
    // Starts from the ids already in the state, so the pass over revocations also knows those of
    // the delegations: a revocation needs an id of its own or it is skipped.
    QSet<QString> knownIds;
    for (const Delegation& delegation : std::as_const(state.delegations)) {
        knownIds.insert(delegation.delegationId);
    }
    for (const Placed* entry : list) {
        const Placed& placed = *entry;
        const Transaction& transaction = placed.transaction;
        Delegation delegation = Delegation::fromJson(transaction.data);
        delegation.transactionId = transaction.transactionId;
        // A record without an id goes by its transaction's id, so that several such records are
        // not taken for copies of one another.
        if (delegation.delegationId.isEmpty()) {
            delegation.delegationId = transaction.transactionId;
        }
        delegation.delegatorUserId = transaction.fromUserId;
        delegation.position = placed.position;
        delegation.revoked = revocations;
        // A delegation id names one record: a copy sent again under another name (a replayed
        // delegation) would otherwise stand in for the original on every path through it.
        if (!withinOneSecond(delegation.changedAt, transaction) || knownIds.contains(delegation.delegationId)) {
            continue;
        }
        // Only an accepted record takes its id; one refused for its time does not block a later
        // record with the same id.
        knownIds.insert(delegation.delegationId);
        delegation.changedAt = transaction.timestamp.toSecsSinceEpoch();
        state.delegations.append(delegation);
    }
}

// Returns the reason of the first rule the result breaks, or an empty string when it stands. The
// outcome is judged against the state as earlier results in the ledger left it, so results must be
// read in ledger order.
QString GovernanceRebuild::refusalOfResult(
    const GovernanceState& state, const Placed& placed, const VoteResult& result, const Proposal& proposal)
{
    const Transaction& transaction = placed.transaction;
    if (transaction.fromUserId != proposal.proposerUserId) {
        return QStringLiteral("it was not written by the proposal's author");
    }
    if (transaction.toUserId != result.proposalId) {
        return QStringLiteral("it is not addressed to its proposal");
    }
    if (result.thresholdPercent != proposal.thresholdPercent) {
        return QStringLiteral("its threshold differs from the proposal's");
    }
    if (result.finalizedAt < proposal.closesAt) {
        return QStringLiteral("it was made before the vote closed");
    }
    // The accepted times run from closesAt up to, but not including, the deadline. For a vote
    // closing at 1000000 they are 1000000 to 1604799; from 1604800 on, lapseOverdue counts the
    // proposal as failed.
    if (result.finalizedAt >= proposal.closesAt + Policy::ResultDeadlineSeconds) {
        return QStringLiteral("it was made after the deadline for results");
    }
    if (!withinOneSecond(result.finalizedAt, transaction)) {
        return QStringLiteral("its time differs from its transaction's");
    }
    if (result.rulesRevisionHash != revisionHashFor(proposal)) {
        return QStringLiteral("its revision hash does not match the proposal");
    }
    const bool thresholdMet = Policy::hasPassed(result.yayWeight, result.nayWeight, proposal.thresholdPercent);
    // Two proposals may build on the same base. Once the first passes, readResults stores its new
    // hash, so the second no longer matches and cannot pass.
    const bool revisionMatches
        = proposal.baseRevisionHash == state.currentRevisionHash(proposal.scope, proposal.communityId);
    if (result.passed && !revisionMatches) {
        return QStringLiteral("it passes a proposal whose rules changed meanwhile");
    }
    // A result may say failed although its weights meet the threshold, but only when the base has
    // changed and an outcomeReason is given. A result that says passed without meeting the
    // threshold is always refused.
    if (result.passed != thresholdMet) {
        const bool reasonGiven = !result.passed && !revisionMatches
            && !transaction.data.value(QLatin1String("outcomeReason")).toString().isEmpty();
        if (!reasonGiven) {
            return QStringLiteral("its outcome contradicts its weights");
        }
    }
    // So far the weights were taken from the result itself. Here they are checked against the
    // bounds that the ballots, delegations and history allow at the result's place in the ledger.
    BallotTally::Context context;
    context.proposal = proposal;
    context.ballots = state.ballotsInLedgerOrder(proposal.proposalId);
    context.delegations = &state.delegations;
    context.history = state.history.get();
    context.resultPosition = placed.position;
    return BallotTally::checkWeights(result, BallotTally::bounds(context));
}

void GovernanceRebuild::readResults(GovernanceState& state, const QList<const Placed*>& list)
{
    for (const Placed* entry : list) {
        const Placed& placed = *entry;
        const VoteResult result = VoteResult::fromJson(placed.transaction.data);
        // A result for an unknown or refused proposal is skipped without an entry among the
        // refusals.
        if (result.proposalId.isEmpty() || !state.proposals.contains(result.proposalId)) {
            continue;
        }
        // A reference, so the weights and status set below change the stored proposal.
        Proposal& proposal = state.proposals[result.proposalId];
        // A proposal keeps the first result that stands. Another one of its author's changes
        // nothing; anyone else's is refused wherever the ledger placed it, so every node lists
        // the same refusals whichever result reached the validator first.
        if (state.results.contains(result.proposalId)
            && placed.transaction.fromUserId == proposal.proposerUserId) {
            continue;
        }
        // Judged before anything is stored: a passing result replaces its scope's revision hash,
        // and checked after that it would no longer match its own base.
        const QString refusal = refusalOfResult(state, placed, result, proposal);
        if (!refusal.isEmpty()) {
            state.refusedResults.insert(placed.transaction.transactionId, refusal);
            continue;
        }
        state.results.insert(result.proposalId, result);
        proposal.yayWeight = result.yayWeight;
        proposal.nayWeight = result.nayWeight;
        // Rules take effect with the result itself, without waiting for a revision record, so the
        // next result in the list is already judged against them.
        if (result.passed) {
            proposal.status = ProposalStatus::Passed;
            const QString key = scopeKey(proposal.scope, proposal.communityId);
            state.rules.insert(key, proposal.proposedRules);
            state.rulesAppliedAt.insert(key, result.finalizedAt);
            state.revisionHashes.insert(key, result.rulesRevisionHash);
        } else {
            proposal.status = ProposalStatus::Failed;
        }
    }
}

void GovernanceRebuild::readRevisions(GovernanceState& state, const QList<const Placed*>& list)
{
    for (const Placed* entry : list) {
        const Placed& placed = *entry;
        const Transaction& transaction = placed.transaction;
        const QJsonObject& data = transaction.data;
        const QString proposalId = data.value(QLatin1String("proposalId")).toString();
        if (!state.proposals.contains(proposalId) || !state.results.contains(proposalId)
            || !state.results.value(proposalId).passed) {
            continue;
        }
        // The lookups by operator[] add no empty entries, because both keys were found above.
        const Proposal& proposal = state.proposals[proposalId];
        const VoteResult& result = state.results[proposalId];
        const Scope scope = scopeFromString(data.value(QLatin1String("scope")).toString());
        const QString communityId = data.value(QLatin1String("communityId")).toString();
        const QString rules = data.value(QLatin1String("rules")).toString();
        const QString revisionHash = data.value(QLatin1String("revisionHash")).toString();
        const qint64 appliedAt = data.value(QLatin1String("appliedAt")).toInteger();
        // A revision record decides nothing: it must repeat its proposal and accepted result field
        // by field, and any difference drops it.
        if (transaction.fromUserId != proposal.proposerUserId
            || transaction.toUserId != scopeKey(proposal.scope, proposal.communityId) || scope != proposal.scope
            || communityId != proposal.communityId || rules != proposal.proposedRules
            || revisionHash != result.rulesRevisionHash || appliedAt != result.finalizedAt
            || data.value(QLatin1String("parentRevisionHash")).toString() != proposal.baseRevisionHash) {
            continue;
        }
        const QString key = scopeKey(scope, communityId);
        // Keeps a late record from bringing back older rules. If results of 100 and 200 passed in
        // one scope, the revision for 100 is skipped, while that for 200 equals the stored time
        // and writes the same values again.
        if (appliedAt >= state.rulesAppliedAt.value(key, -1)) {
            state.rules.insert(key, rules);
            state.rulesAppliedAt.insert(key, appliedAt);
            state.revisionHashes.insert(key, revisionHash);
        }
    }
}

void GovernanceRebuild::lapseOverdue(GovernanceState& state, qint64 now)
{
    for (auto proposal = state.proposals.begin(); proposal != state.proposals.end(); ++proposal) {
        // Only open proposals are touched, so calling this again with a later `now` adds newly
        // overdue ones and leaves the others as they are.
        if (proposal->status == ProposalStatus::Open && !state.results.contains(proposal.key())
            && now >= proposal->closesAt + Policy::ResultDeadlineSeconds) {
            proposal->status = ProposalStatus::Failed;
            state.lapsedProposals.insert(proposal.key());
        }
    }
}
