// The author's count of a closed proposal, its result and, when it passed, the new rules.

#include "community/ballottally.h"
#include "community/governancemanager.h"
#include "community/governancepolicy.h"
#include "community/governancerebuild.h"
#include "identity/globalidentitymanager.h"

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

// Refusals come first, then the count, then the stored result, and the new rules go out in a
// second transaction only if the result passed. Each refusal returns before anything is marked or
// stored, so a refused call leaves no trace and can be repeated.
void GovernanceManager::finalizeProposal(const QString& proposalId, Callback callback)
{
    if (!m_state.proposals.contains(proposalId)) {
        callback(false, QStringLiteral("Proposal not found"));
        return;
    }
    if (m_state.results.contains(proposalId)) {
        callback(false, QStringLiteral("Proposal is already finalized"));
        return;
    }
    if (m_finalizing.contains(proposalId)) {
        callback(false, QStringLiteral("Proposal finalization is already in progress"));
        return;
    }
    const Proposal target = m_state.proposals.value(proposalId);
    const QDateTime time = m_clock->nowUtc();
    const qint64 now = time.toSecsSinceEpoch();
    // The closing second already counts as closed: with closesAt 1000, a call at 999 is refused
    // and one at 1000 goes on.
    if (now < target.closesAt) {
        callback(false, QStringLiteral("Voting has not closed yet"));
        return;
    }
    // createProposal put the author's public key in the proposal, and private ballots and
    // delegation proofs are encrypted to it. The count below decrypts with the current identity,
    // so that identity has to be the author's.
    if (currentUserId() != target.proposerUserId) {
        callback(false, QStringLiteral("Only the proposal author can decrypt and finalize private ballots"));
        return;
    }
    if (now >= target.closesAt + Policy::ResultDeadlineSeconds || m_state.lapsedProposals.contains(proposalId)) {
        callback(false, QStringLiteral("The deadline for this proposal's result has passed"));
        return;
    }

    BallotTally::Context context;
    context.proposal = target;
    context.ballots = m_state.ballotsInLedgerOrder(proposalId);
    context.delegations = &m_state.delegations;
    context.history = m_state.history.get();
    // Eligibility is judged as every other node will judge it: the result will stand after
    // everything this node's ledger holds now.
    context.resultPosition = LedgerPosition::end();
    GlobalIdentityManager* identities = m_identityManager;
    // The count gets decryption as a function. Without an identity manager it yields empty bytes
    // and no null pointer is followed.
    const BallotTally::Count count = BallotTally::count(context, [identities](const QString& text) {
        return identities ? identities->decryptForCurrentIdentity(text) : QByteArray();
    });

    const bool thresholdMet = Policy::hasPassed(count.yay, count.nay, target.thresholdPercent);
    // The proposal was written against the rules with this hash. If another revision has taken
    // hold since, applying the proposed text would silently overwrite it, so even a won vote does
    // not pass.
    const bool rulesUnchanged = currentRevisionHash(target.scope, target.communityId) == target.baseRevisionHash;
    VoteResult result;
    result.proposalId = proposalId;
    result.yayWeight = count.yay;
    result.nayWeight = count.nay;
    result.thresholdPercent = target.thresholdPercent;
    result.passed = thresholdMet && rulesUnchanged;
    result.finalizedAt = now;
    result.rulesRevisionHash = GovernanceRebuild::revisionHashFor(target);
    QJsonObject data = result.toJson();
    // Stored beside the result so that a reader can tell a lost vote from one that met its
    // threshold but came after a rules change.
    data.insert(QStringLiteral("thresholdMet"), thresholdMet);
    if (thresholdMet && !rulesUnchanged) {
        data.insert(QStringLiteral("outcomeReason"), QStringLiteral("The rules changed after this proposal opened"));
    }

    // Marked before the store starts, so a second call made while it runs is refused above. A
    // failed store takes the mark away again to allow another try.
    m_finalizing.insert(proposalId);
    // The store may answer after the manager is gone. The pointer is then null, and the callback
    // still hears the outcome.
    QPointer<GovernanceManager> self(this);
    storeTransaction(newTransaction(ZirovaBlockchain::GovernanceResult, proposalId, data, time),
        QStringLiteral("finalize proposal"), [self, target, result, callback](bool ok, const QString& error) {
            if (!self) {
                callback(ok, error);
                return;
            }
            if (!ok) {
                self->m_finalizing.remove(target.proposalId);
                callback(false, error);
                return;
            }
            if (!result.passed) {
                Q_EMIT self->proposalFinalized(target.proposalId, false);
                callback(true, QString());
                return;
            }
            const QJsonObject revision { { QStringLiteral("proposalId"), target.proposalId },
                { QStringLiteral("scope"), scopeToString(target.scope) },
                { QStringLiteral("communityId"), target.communityId },
                { QStringLiteral("rules"), target.proposedRules },
                { QStringLiteral("parentRevisionHash"), target.baseRevisionHash },
                { QStringLiteral("revisionHash"), result.rulesRevisionHash },
                { QStringLiteral("appliedAt"), result.finalizedAt } };
            const QString proposalId = target.proposalId;
            // This starts only once the result is stored. The signal for a passed proposal waits
            // for this second store, so listeners are told of success when the new rules are
            // recorded too.
            self->storeTransaction(
                self->newTransaction(ZirovaBlockchain::GovernanceRulesRevision,
                    scopeKey(target.scope, target.communityId), revision, self->m_clock->nowUtc()),
                QStringLiteral("apply rules revision"),
                [self, proposalId, callback](bool stored, const QString& why) {
                    if (stored && self) {
                        Q_EMIT self->proposalFinalized(proposalId, true);
                    }
                    callback(stored, why);
                });
        });
}

void GovernanceManager::finalizeExpiredOwnedProposals()
{
    const qint64 now = nowSeconds();
    const QString me = currentUserId();
    bool overdue = false;
    for (const Proposal& each : std::as_const(m_state.proposals)) {
        if (each.status != ProposalStatus::Open || each.closesAt > now || m_state.results.contains(each.proposalId)) {
            continue;
        }
        // Past its deadline a proposal counts as failed; the next rebuild says so everywhere.
        if (now >= each.closesAt + Policy::ResultDeadlineSeconds) {
            overdue = true;
            continue;
        }
        // Skipping proposals already being finalized keeps a repeated run from reporting "already
        // in progress" through operationFailed as if it were an error.
        if (me.isEmpty() || each.proposerUserId != me || m_finalizing.contains(each.proposalId)) {
            continue;
        }
        QPointer<GovernanceManager> self(this);
        finalizeProposal(each.proposalId, [self](bool ok, const QString& error) {
            if (!ok && self) {
                Q_EMIT self->operationFailed(QStringLiteral("automatic finalization"), error);
            }
        });
    }
    // One reload serves however many proposals are overdue, whoever wrote them.
    if (overdue) {
        scheduleReload();
    }
}
