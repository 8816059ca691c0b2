// Opening proposals, casting ballots, and the questions the windows ask about them.

#include "community/ballottally.h"
#include "community/governancemanager.h"
#include "community/governancepolicy.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"

#include <QJsonDocument>

#include <algorithm>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

// The whole record is built first because the policy checks a Proposal and not loose arguments.
// Nothing is stored until the rights, the record, the key and the one-proposal rule have all been
// checked, and proposalCreated is emitted only after the store succeeds.
void GovernanceManager::createProposal(Scope scope, const QString& communityId, const QString& title,
    const QString& rationale, const QString& proposedRules, int durationDays, int thresholdPercent, Callback callback)
{
    if (!m_identityManager || !m_commandQueue || !m_cryptoManager) {
        callback(false, QStringLiteral("Governance is not initialized"));
        return;
    }
    if (!canCurrentUserPropose(scope, communityId)) {
        callback(false,
            scope == Scope::Global ? QStringLiteral("Only a ZirovaNet Admin can propose global rules")
                                   : QStringLiteral("Only a community moderator can propose community rules"));
        return;
    }
    const GlobalIdentity identity = m_identityManager->getCurrentIdentity();
    // One reading of the clock stamps both the record and its transaction.
    const QDateTime time = m_clock->nowUtc();
    Proposal proposal;
    proposal.proposalId = newUuid();
    proposal.scope = scope;
    proposal.communityId = communityId;
    proposal.title = title.trimmed();
    proposal.rationale = rationale.trimmed();
    proposal.proposedRules = proposedRules.trimmed();
    proposal.previousRules = currentRules(scope, communityId);
    proposal.proposerUserId = identity.userId;
    proposal.electionPublicKey = QString::fromUtf8(identity.publicKey);
    // finalizeProposal compares this hash with the one in force at the count, and a difference
    // keeps the proposal from passing.
    proposal.baseRevisionHash = currentRevisionHash(scope, communityId);
    proposal.testingDuration = Policy::usesMinuteDurations();
    proposal.createdAt = time.toSecsSinceEpoch();
    proposal.closesAt = proposal.createdAt + Policy::durationSeconds(durationDays);
    proposal.thresholdPercent = thresholdPercent;
    const QString invalid = Policy::validateProposal(proposal);
    if (!invalid.isEmpty()) {
        callback(false, invalid);
        return;
    }
    // Private ballots and delegated vote proofs are encrypted to this key. Without it castVote
    // could protect neither, so the proposal is refused before anyone can vote on it.
    if (proposal.electionPublicKey.isEmpty()) {
        callback(false, QStringLiteral("The proposing identity has no encryption key"));
        return;
    }
    // This also sees proposals still in flight, so a second one for the same ruleset is refused
    // before the first has been read back from the ledger.
    if (hasUnresolvedProposal(scope, communityId)) {
        callback(false, QStringLiteral("This ruleset already has an unresolved proposal"));
        return;
    }
    const QString proposalId = proposal.proposalId;
    QPointer<GovernanceManager> self(this);
    storeTransaction(newTransaction(ZirovaBlockchain::GovernanceProposal, scopeKey(scope, communityId),
                         proposal.toJson(), time),
        QStringLiteral("create proposal"), [self, proposalId, callback](bool ok, const QString& error) {
            if (ok && self) {
                Q_EMIT self->proposalCreated(proposalId);
            }
            callback(ok, error);
        });
}

// Every refusal about the voter comes before any encryption. The ballot then takes one of three
// forms: a representative's public ballot with delegated votes, a public ballot with a statement,
// or a private one with an encrypted choice.
void GovernanceManager::castVote(
    const QString& proposalId, VoteChoice choice, const QString& statement, Callback callback)
{
    if (!m_identityManager || !m_commandQueue || !m_cryptoManager) {
        callback(false, QStringLiteral("Governance is not initialized"));
        return;
    }
    if (choice != VoteChoice::Yay && choice != VoteChoice::Nay) {
        callback(false, QStringLiteral("Choose Yay or Nay"));
        return;
    }
    if (!m_state.proposals.contains(proposalId)) {
        callback(false, QStringLiteral("Proposal not found"));
        return;
    }
    // hasCurrentUserVoted is also true for a pending ballot, so this test has to stand before it
    // for the voter to get the more exact message.
    if (m_pendingBallots.contains({ currentUserId(), proposalId })) {
        callback(false, QStringLiteral("Your ballot is already being recorded"));
        return;
    }
    const Proposal target = m_state.proposals.value(proposalId);
    // One reading serves the open check, the ballot's castAt and the transaction, so a ballot
    // judged open cannot carry a later time that falls after closing.
    const QDateTime time = m_clock->nowUtc();
    const qint64 now = time.toSecsSinceEpoch();
    const QString me = currentUserId();
    if (!target.isOpenAt(now)) {
        callback(false, QStringLiteral("Voting is closed for this proposal"));
        return;
    }
    if (!isCurrentUserEligible(target)) {
        callback(false, QStringLiteral("You are not eligible to vote in this scope"));
        return;
    }
    if (hasCurrentUserVoted(proposalId)) {
        callback(false, QStringLiteral("Your ballot for this proposal is already final"));
        return;
    }
    if (hasCurrentUserDelegation(target.scope, target.communityId)) {
        callback(false, QStringLiteral("Your vote is delegated; clear the representative before voting directly"));
        return;
    }
    // The test above asks about the voter's delegation, this one about ballots already stored. If
    // one of them carries the voter's tag, a direct ballot would bring the same vote a second
    // time.
    if (isCurrentUserRepresented(target)) {
        callback(false, QStringLiteral("A representative has already carried your vote on this proposal"));
        return;
    }
    Ballot ballot;
    ballot.proposalId = proposalId;
    ballot.voterUserId = me;
    ballot.choice = choice;
    ballot.castAt = now;
    // Each path adds one tag and one proof, so the two lists stay aligned by index. The proof is
    // encrypted to the election key and names the proposal, which ties it to this vote.
    for (const DelegationCredentialPath& path : availableCredentialPathsForCurrentRepresentative(target)) {
        QJsonObject proofObject = path.toJson();
        proofObject.insert(QStringLiteral("proposalId"), proposalId);
        const QString proof = m_cryptoManager->encryptEnvelopeForPublicKey(
            QJsonDocument(proofObject).toJson(QJsonDocument::Compact), target.electionPublicKey);
        // One proof that cannot be encrypted abandons the whole ballot, so a representative does
        // not cast it with fewer votes than they hold.
        if (proof.isEmpty()) {
            callback(false, QStringLiteral("Could not protect the delegated vote proof"));
            return;
        }
        ballot.delegatedVoteTags.append(delegatedVoteTag(path.credential, proposalId));
        ballot.delegationProofs.append(proof);
    }
    const QString trimmed = statement.trimmed();
    // The tags decide the form. Someone carrying votes for others must give a statement and cannot
    // vote privately; for anyone else a statement makes the ballot public and leaving it blank
    // makes it private.
    if (!ballot.delegatedVoteTags.isEmpty()) {
        if (trimmed.isEmpty()) {
            callback(false, QStringLiteral("Representatives must publish their reasoning"));
            return;
        }
        ballot.isPublic = true;
        ballot.representative = true;
        ballot.statement = trimmed;
        // The representative's own vote plus one for each tag: three carried votes give a weight
        // of 4.
        ballot.weight = 1 + int(ballot.delegatedVoteTags.size());
    } else if (!trimmed.isEmpty()) {
        ballot.isPublic = true;
        ballot.statement = trimmed;
    } else {
        // The fresh nonce makes the text to be encrypted different for each ballot, even when two
        // voters make the same choice on the same proposal.
        const QJsonObject secret { { QStringLiteral("proposalId"), proposalId },
            { QStringLiteral("choice"), choiceToString(choice) }, { QStringLiteral("nonce"), newUuid() } };
        ballot.encryptedChoice = m_cryptoManager->encryptForPublicKey(
            QJsonDocument(secret).toJson(QJsonDocument::Compact), target.electionPublicKey);
        if (ballot.encryptedChoice.isEmpty()) {
            callback(false, QStringLiteral("Could not encrypt the private ballot"));
            return;
        }
    }
    // Marked before the store so that a second click is refused while the first ballot is on its
    // way. The lambda keeps the user id from this moment, so a failed store clears the right mark
    // even if the current user has changed by then.
    m_pendingBallots.insert({ me, proposalId });
    QPointer<GovernanceManager> self(this);
    storeTransaction(newTransaction(ZirovaBlockchain::GovernanceBallot, proposalId, ballot.toJson(), time),
        QStringLiteral("cast vote"), [self, me, proposalId, callback](bool ok, const QString& error) {
            if (self) {
                if (ok) {
                    Q_EMIT self->ballotCast(proposalId);
                } else {
                    self->m_pendingBallots.remove({ me, proposalId });
                }
            }
            callback(ok, error);
        });
}

// Tags made for new ballots and tags looked for in stored ones both come through here, so they can
// be compared as plain text.
QString GovernanceManager::delegatedVoteTag(const QString& credential, const QString& proposalId) const
{
    return BallotTally::delegatedVoteTag(credential, proposalId);
}

// Gives the paths whose votes the current user can still carry on this proposal. It gathers what
// the stored ballots have used up, then keeps each path that validates and whose vote has not been
// cast or carried.
QList<DelegationCredentialPath> GovernanceManager::availableCredentialPathsForCurrentRepresentative(
    const Proposal& target) const
{
    QSet<QString> carriedTags;
    QSet<QString> voters;
    for (const Ballot& ballot : m_state.ballots.values(target.proposalId)) {
        for (const QString& tag : ballot.delegatedVoteTags) {
            carriedTags.insert(tag);
        }
        voters.insert(ballot.voterUserId);
    }
    const QString me = currentUserId();
    const qint64 now = nowSeconds();
    QList<DelegationCredentialPath> available;
    const QList<Delegation> known = delegationsKnownAt(now);
    for (const DelegationCredentialPath& path :
        activeCredentialPathsForRepresentative(me, target.scope, target.communityId, now)) {
        QString delegator;
        // The delegator returned is the one at the start of the path, whose vote is carried. If A
        // delegated to B and B to C, then for C this is A and not B.
        if (!Policy::validateDelegationPath(
                path, me, target.scope, target.communityId, LedgerPosition::end(), known, &delegator)) {
            continue;
        }
        const QString tag = delegatedVoteTag(path.credential, target.proposalId);
        // A delegator who voted directly keeps that vote, and a tag found in a stored ballot has
        // been carried already. Without these tests one person's vote could be counted twice.
        if (voters.contains(delegator) || tag.isEmpty() || carriedTags.contains(tag)) {
            continue;
        }
        available.append(path);
    }
    return available;
}

// Paths that share a credential count once: three paths with credentials x, x and y give 1 + 2 =
// 3.
int GovernanceManager::currentUserVoteWeight(const Proposal& target) const
{
    return 1 + Policy::uniqueDelegatedVoteCount(availableCredentialPathsForCurrentRepresentative(target));
}

bool GovernanceManager::isCurrentUserEligible(const Proposal& target) const
{
    // Who may vote on a proposal is decided just before its place in the ledger; a ballot
    // cast now stands after everything the ledger holds, so the voter must still be eligible
    // there too. A proposal this node has not read from the ledger has no place yet.
    const QString me = currentUserId();
    // The place is taken from the stored copy, not from target, which the caller supplies. The
    // test against constEnd has to come first in the return below, since read may not be followed
    // when nothing was found.
    const auto read = m_state.proposals.constFind(target.proposalId);
    return read != m_state.proposals.constEnd() && isUserEligibleForScope(me, target.scope, target.communityId)
        && m_state.history->isEligibleAt(me, target.scope, target.communityId, read->position);
}

// Repeats the conditions of isCurrentUserEligible one at a time to name the first that fails; an
// empty text means the user may vote. The last return is reached when the user is eligible now but
// was not at the proposal's place, so a condition added there needs its own answer here.
QString GovernanceManager::whyCurrentUserMayNotVote(const Proposal& target) const
{
    if (isCurrentUserEligible(target)) {
        return {};
    }
    const QString me = currentUserId();
    if (me.isEmpty()) {
        return QStringLiteral("Sign in to vote.");
    }
    if (!m_state.proposals.contains(target.proposalId)) {
        return QStringLiteral("This proposal is not in a block yet; voting opens once it is.");
    }
    const bool community = target.scope == Scope::Community;
    if (!isUserEligibleForScope(me, target.scope, target.communityId)) {
        return community ? QStringLiteral("Only members of this community vote on it, and you are not a member.")
                         : QStringLiteral("Only registered accounts in good standing vote, and the ledger does not "
                                          "hold yours as one.");
    }
    return community ? QStringLiteral("Only those who were members of this community when it was proposed vote "
                                      "on it, and you joined later.")
                     : QStringLiteral("Only accounts registered before it was proposed vote on it, and yours was "
                                      "registered later.");
}

// A signed-out user has an empty id and is refused before the history is asked.
bool GovernanceManager::isUserEligibleForScope(const QString& userId, Scope scope, const QString& communityId) const
{
    // As the ledger stands now: after every block and every pending transaction it holds.
    return !userId.isEmpty()
        && m_state.history->isEligibleAt(userId, scope, communityId, LedgerPosition::end());
}

bool GovernanceManager::canCurrentUserPropose(Scope scope, const QString& communityId) const
{
    return isAuthorizedProposer(currentUserId(), scope, communityId);
}

// createProposal comes here for the current user and rightsRefusal for a transaction's sender, so
// both are held to one rule.
bool GovernanceManager::isAuthorizedProposer(const QString& userId, Scope scope, const QString& communityId) const
{
    // The same rule the rebuild applies to a stored proposal, asked at the ledger's end, so
    // that a proposal this node lets through is one every node accepts.
    return !userId.isEmpty()
        && m_state.history->canProposeAt(userId, scope, communityId, LedgerPosition::end());
}

// Looks both at proposals read from the ledger and at those still being stored. A proposal whose
// voting time is over still blocks its ruleset while its status is Open. The id in except is
// passed over in both places, so a proposal does not block itself.
bool GovernanceManager::hasUnresolvedProposal(Scope scope, const QString& communityId, const QString& except) const
{
    for (const Proposal& existing : std::as_const(m_state.proposals)) {
        if (existing.proposalId != except && existing.status == ProposalStatus::Open && existing.scope == scope
            && existing.communityId == communityId) {
            return true;
        }
    }
    const QString key = scopeKey(scope, communityId);
    // Entries in flight are compared by scope key, which is why the key is built from the scope
    // and community asked about.
    for (auto inFlight = m_proposalsInFlight.cbegin(); inFlight != m_proposalsInFlight.cend(); ++inFlight) {
        if (inFlight.key() != except && inFlight->scopeKey == key) {
            return true;
        }
    }
    return false;
}

// Returns the reason to refuse a transaction, or an empty text when there is none. Ballots and
// proposals are judged; other types pass through without a reason.
QString GovernanceManager::rightsRefusal(const Transaction& transaction) const
{
    if (transaction.transactionType == ZirovaBlockchain::GovernanceBallot) {
        return ballotRefusal(transaction);
    }
    if (transaction.transactionType != ZirovaBlockchain::GovernanceProposal) {
        return QString();
    }
    const Proposal proposal = Proposal::fromJson(transaction.data);
    if (proposal.proposalId.isEmpty()) {
        return QStringLiteral("The proposal has no id.");
    }
    // Rights are asked for the transaction's sender, not for the proposer named inside the record.
    if (!isAuthorizedProposer(transaction.fromUserId, proposal.scope, proposal.communityId)) {
        return proposal.scope == Scope::Global
            ? QStringLiteral("Only a ZirovaNet Admin can propose global rules.")
            : QStringLiteral("Only a community moderator can propose community rules.");
    }
    // The proposal's own id is excepted because it may already be in flight or in the state when
    // this is asked.
    if (hasUnresolvedProposal(proposal.scope, proposal.communityId, proposal.proposalId)) {
        return QStringLiteral("This ruleset already has an unresolved proposal.");
    }
    return QString();
}

QList<QPair<QString, QString>> GovernanceManager::memberCommunities(const QString& userId) const
{
    return m_state.history->communitiesOf(userId, LedgerPosition::end());
}

// An unknown id gives a default-constructed Proposal, not an error, so callers who need to know
// must check its proposalId.
Proposal GovernanceManager::proposal(const QString& proposalId) const
{
    return m_state.proposals.value(proposalId);
}

// Newest first. Proposals created in the same second are ordered by id, which gives the same list
// on each call whatever order the container holds them in.
QList<Proposal> GovernanceManager::proposals() const
{
    QList<Proposal> list = m_state.proposals.values();
    std::sort(list.begin(), list.end(), [](const Proposal& left, const Proposal& right) {
        return left.createdAt != right.createdAt ? left.createdAt > right.createdAt
                                                 : left.proposalId < right.proposalId;
    });
    return list;
}

// Goes by the voting time and not by the status, since a proposal can be closed to votes and still
// have the status Open. The order of proposals() is kept, and one clock reading judges the whole
// list.
QList<Proposal> GovernanceManager::openProposals() const
{
    const qint64 now = nowSeconds();
    QList<Proposal> open;
    for (const Proposal& each : proposals()) {
        if (each.isOpenAt(now)) {
            open.append(each);
        }
    }
    return open;
}

// A proposal without a result gives a default-constructed VoteResult, which alone does not tell an
// unfinished vote from a failed one.
VoteResult GovernanceManager::resultForProposal(const QString& proposalId) const
{
    return m_state.results.value(proposalId);
}

// The ballots come in the container's order. Code that depends on their place in the ledger uses
// ballotsInLedgerOrder, as finalizeProposal does.
QList<Ballot> GovernanceManager::ballotsForProposal(const QString& proposalId) const
{
    return m_state.ballots.values(proposalId);
}

bool GovernanceManager::hasCurrentUserVoted(const QString& proposalId) const
{
    // A ballot on its way counts as cast even though it is not among the stored ballots yet.
    if (m_pendingBallots.contains({ currentUserId(), proposalId })) {
        return true;
    }
    const QString me = currentUserId();
    for (const Ballot& ballot : m_state.ballots.values(proposalId)) {
        // The check for an empty id keeps a signed-out user from matching a ballot that has no
        // voter id.
        if (!me.isEmpty() && ballot.voterUserId == me) {
            return true;
        }
    }
    return false;
}

// A ballot shows tags for the votes it carries, not the delegators' names. So this computes the
// tags that the user's own unrevoked delegations in this scope would give for the proposal and
// looks for them in the stored ballots.
bool GovernanceManager::isCurrentUserRepresented(const Proposal& target) const
{
    const QString me = currentUserId();
    if (me.isEmpty()) {
        return false;
    }
    QSet<QString> ownTags;
    for (const Delegation& delegation : std::as_const(m_state.delegations)) {
        if (delegation.revoked || delegation.delegatorUserId != me || delegation.scope != target.scope
            || delegation.communityId != target.communityId) {
            continue;
        }
        const QString credential = delegationCredential(delegation, true);
        // No tag can be worked out without the credential, so such a delegation is passed over.
        if (!credential.isEmpty()) {
            ownTags.insert(delegatedVoteTag(credential, target.proposalId));
        }
    }
    if (ownTags.isEmpty()) {
        return false;
    }
    for (const Ballot& ballot : m_state.ballots.values(target.proposalId)) {
        for (const QString& tag : ballot.delegatedVoteTags) {
            if (ownTags.contains(tag)) {
                return true;
            }
        }
    }
    return false;
}

// Counts open proposals that still wait for the user's own ballot. The conditions mirror the
// refusals in castVote and should change with them: of five open proposals, with two voted on and
// one in a delegated scope, 2 remain if the user is eligible and unrepresented there.
int GovernanceManager::pendingVoteCount() const
{
    int count = 0;
    for (const Proposal& each : openProposals()) {
        if (isCurrentUserEligible(each) && !hasCurrentUserVoted(each.proposalId)
            && !hasCurrentUserDelegation(each.scope, each.communityId) && !isCurrentUserRepresented(each)) {
            ++count;
        }
    }
    return count;
}

QString GovernanceManager::ballotRefusal(const Transaction& transaction) const
{
    // Who may vote is fixed just before the proposal's place. Only where a block holds the
    // proposal is that place final here; a ballot on a proposal this node has not placed yet
    // is left to each replay, which judges it where the ledger puts it.
    const Ballot ballot = Ballot::fromJson(transaction.data);
    const auto proposal = m_state.proposals.constFind(ballot.proposalId);
    // An empty text here means that no judgement is made, not that the ballot was found valid.
    if (proposal == m_state.proposals.constEnd() || proposal->position.isPending() || !m_state.history) {
        return QString();
    }
    // Asks only about the proposal's place. isCurrentUserEligible, which guards castVote, also
    // asks about the end of the ledger.
    if (!m_state.history->isEligibleAt(transaction.fromUserId, proposal->scope, proposal->communityId,
            proposal->position)) {
        return QStringLiteral("Only those who could vote when the proposal was made may vote on it.");
    }
    return QString();
}
