#pragma once

#include "community/ballot.h"
#include "community/communitymanager.h"
#include "community/delegation.h"
#include "community/delegationcredentialpath.h"
#include "community/governanceledgercache.h"
#include "community/governancestate.h"
#include "community/proposal.h"
#include "community/voteresult.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// Rules votes of every scope: proposals, ballots, delegation to representatives, results
// and adopted rules. The state is never edited: every change is a signed ledger transaction,
// and the state is rebuilt from the ledger (on a worker thread) after the ledger changes.
// Each node re-checks every result against what it can count itself, so all nodes reach the
// same rules. Lives on the GUI thread; callbacks come later on that thread.
class GovernanceManager : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(bool ok, const QString& error)>;

    static constexpr int ReloadDelayMs = 250;
    static constexpr int FinalizationSweepMs = 60000;

    explicit GovernanceManager(QObject* parent = nullptr);
    ~GovernanceManager() override;

    // communityManager may be null; given, its membership and moderator changes reload the
    // state at once rather than with the block that carries them.
    void initialize(GlobalIdentityManager* identityManager, BlockchainAsyncCommandHandler* commandQueue,
        BlockchainStorage* storage, PermissionManager* permissionManager, CommunityManager* communityManager,
        LedgerNetwork* networkManager, ZirovaCrypto::CryptoManager* cryptoManager);
    // The clock of deadlines and of the times the manager's transactions carry: the node's
    // own (Clock::system()) unless a caller (a test) hands in another; null restores it. Not owned.
    void setClock(const Clock* clock);

    // ---- set-up, reload and signed transactions (governancemanager.cpp) ----
    void reload();
    void scheduleReload();
    bool isReloading() const { return m_reloadRunning; }
    void storeTransaction(ZirovaBlockchain::Transaction transaction, const QString& operation, Callback callback);
    bool signTransaction(ZirovaBlockchain::Transaction& transaction) const;
    static QString scopeKey(ZirovaGovernance::Scope scope, const QString& communityId);
    QString identityPublicKey(const QString& userId) const;
    QString currentUserId() const;
    QString currentRules(ZirovaGovernance::Scope scope, const QString& communityId) const;
    QString currentRevisionHash(ZirovaGovernance::Scope scope, const QString& communityId) const;
    // Everything the last rebuild made.
    const GovernanceState& state() const { return m_state; }
    // Result transactions this node refused, by transaction id, with the reason.
    QHash<QString, QString> refusedResults() const { return m_state.refusedResults; }
    // Closed proposals that got no result in time and count as failed.
    bool hasLapsed(const QString& proposalId) const { return m_state.lapsedProposals.contains(proposalId); }

    // ---- proposals, ballots and queries (governancemanager_proposals.cpp) ----
    void createProposal(ZirovaGovernance::Scope scope, const QString& communityId, const QString& title,
        const QString& rationale, const QString& proposedRules, int durationDays, int thresholdPercent,
        Callback callback);
    void castVote(const QString& proposalId, ZirovaGovernance::VoteChoice choice, const QString& statement,
        Callback callback);
    QString delegatedVoteTag(const QString& credential, const QString& proposalId) const;
    QList<ZirovaGovernance::DelegationCredentialPath> availableCredentialPathsForCurrentRepresentative(
        const ZirovaGovernance::Proposal& proposal) const;
    int currentUserVoteWeight(const ZirovaGovernance::Proposal& proposal) const;
    bool isCurrentUserEligible(const ZirovaGovernance::Proposal& proposal) const;
    // Why the signed-in user may not vote on the proposal, as a sentence; empty when they may.
    QString whyCurrentUserMayNotVote(const ZirovaGovernance::Proposal& proposal) const;
    bool isUserEligibleForScope(
        const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId) const;
    bool canCurrentUserPropose(ZirovaGovernance::Scope scope, const QString& communityId) const;
    bool isAuthorizedProposer(const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId) const;
    // Whether the scope has a proposal without a result: one the state holds Open, or one the
    // ledger took a moment ago that no rebuild has read yet. `except` is left out.
    bool hasUnresolvedProposal(
        ZirovaGovernance::Scope scope, const QString& communityId, const QString& except = QString()) const;
    // Why the ledger may not keep this transaction now, as a sentence; empty when it may. The
    // store asks it of every governance transaction it keeps without a block, this node's own
    // or a peer's: a proposal needs its sender's right to propose in its scope and no other
    // unresolved proposal there; a ballot on a proposal a block holds needs a voter who could
    // vote just before the proposal's place.
    QString rightsRefusal(const ZirovaBlockchain::Transaction& transaction) const;
    QString ballotRefusal(const ZirovaBlockchain::Transaction& transaction) const;
    // The communities (name, id) the ledger makes the user an approved member of now.
    QList<QPair<QString, QString>> memberCommunities(const QString& userId) const;
    ZirovaGovernance::Proposal proposal(const QString& proposalId) const;
    QList<ZirovaGovernance::Proposal> proposals() const;
    QList<ZirovaGovernance::Proposal> openProposals() const;
    ZirovaGovernance::VoteResult resultForProposal(const QString& proposalId) const;
    QList<ZirovaGovernance::Ballot> ballotsForProposal(const QString& proposalId) const;
    bool hasCurrentUserVoted(const QString& proposalId) const;
    bool isCurrentUserRepresented(const ZirovaGovernance::Proposal& proposal) const;
    int pendingVoteCount() const;

    // ---- finalizing (governancemanager_finalize.cpp) ----
    void finalizeProposal(const QString& proposalId, Callback callback);

    // ---- delegation (governancemanager_delegation.cpp) ----
    void setRepresentative(ZirovaGovernance::Scope scope, const QString& communityId,
        const QString& representativeUserId, Callback callback);
    void clearRepresentative(ZirovaGovernance::Scope scope, const QString& communityId, Callback callback);
    void submitDelegation(ZirovaGovernance::Scope scope, const QString& communityId,
        const QString& representativeUserId, const QString& votingCredential, qint64 selectedAt, bool refresh,
        Callback callback);
    void submitDelegationRevocation(
        ZirovaGovernance::Scope scope, const QString& communityId, bool refresh, Callback callback);
    QJsonObject decryptDelegationPayload(const ZirovaGovernance::Delegation& record, bool asDelegator) const;
    QString decryptRepresentative(const ZirovaGovernance::Delegation& record, bool asDelegator) const;
    QString delegationCredential(const ZirovaGovernance::Delegation& record, bool asDelegator) const;
    std::optional<ZirovaGovernance::Delegation> delegationById(const QString& delegationId) const;
    std::optional<ZirovaGovernance::Delegation> latestDelegationAt(
        const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId, qint64 time) const;
    std::optional<ZirovaGovernance::Delegation> latestDelegation(
        const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId) const;
    bool hasCurrentUserDelegation(ZirovaGovernance::Scope scope, const QString& communityId) const;
    QString selectedRepresentative(ZirovaGovernance::Scope scope, const QString& communityId) const;
    qint64 delegationCooldownRemaining(ZirovaGovernance::Scope scope, const QString& communityId) const;
    bool wouldCreateDelegationCycle(
        const QString& candidateUserId, ZirovaGovernance::Scope scope, const QString& communityId) const;

    // ---- credential chains (governancemanager_chains.cpp) ----
    QList<ZirovaGovernance::DelegationCredentialPath> credentialPathsFromDelegation(
        const ZirovaGovernance::Delegation& record, bool asDelegator) const;
    QList<ZirovaGovernance::Delegation> activeDelegationsForRepresentative(
        const QString& representativeUserId, ZirovaGovernance::Scope scope, const QString& communityId) const;
    QList<ZirovaGovernance::DelegationCredentialPath> activeCredentialPathsForRepresentative(
        const QString& representativeUserId, ZirovaGovernance::Scope scope, const QString& communityId,
        qint64 time) const;
    QStringList currentUserDelegators(ZirovaGovernance::Scope scope, const QString& communityId) const;
    bool validateCredentialPathAt(const ZirovaGovernance::DelegationCredentialPath& path,
        const QString& representativeUserId, ZirovaGovernance::Scope scope, const QString& communityId, qint64 time,
        QString* firstDelegator = nullptr) const;
    void refreshCurrentUserDelegationChains();

public Q_SLOTS:
    void finalizeExpiredOwnedProposals();

Q_SIGNALS:
    void stateChanged();
    void pendingVoteCountChanged(int count);
    void proposalCreated(const QString& proposalId);
    void ballotCast(const QString& proposalId);
    void representativeChanged(const QString& scopeKey);
    void proposalFinalized(const QString& proposalId, bool passed);
    void operationFailed(const QString& operation, const QString& error);

private:
    // The delegation records this node's user could have seen at `time` (claimed changedAt at
    // most time; all when time is negative), for questions asked about now in this window.
    QList<ZirovaGovernance::Delegation> delegationsKnownAt(qint64 time) const;
    void applyRebuild(quint64 generation, GovernanceState state);
    qint64 nowSeconds() const { return m_clock->nowSecs(); }
    // A transaction of the current user stamped with `time`, whose seconds its record repeats.
    ZirovaBlockchain::Transaction newTransaction(ZirovaBlockchain::TransactionType type, const QString& toUserId,
        const QJsonObject& data, const QDateTime& time) const;
    void writeDelegation(ZirovaGovernance::Scope scope, const QString& communityId,
        const QString& representativeUserId, const QString& votingCredential, qint64 selectedAt, bool refresh,
        const QString& representativeKey, const QString& ownKey, Callback callback);
    // Runs write in the first second after the user's latest record in the scope; marks a
    // refresh of the scope as under way meanwhile.
    void atSecondForDelegation(ZirovaGovernance::Scope scope, const QString& communityId, bool refresh,
        std::function<void()> write);
    // Runs `write` at `changedAt` (whole seconds): at once when that second has come, else
    // when it comes, so a record's time and its transaction's are one reading of the clock.
    void atSecond(qint64 changedAt, std::function<void()> write);
    // Completes a delegation write: frees a refresh's scope, announces a stored change.
    Callback delegationStored(const QString& key, bool refresh, Callback callback);
    QJsonObject openEnvelope(const QString& cacheKey, const QString& envelope) const;

    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainAsyncCommandHandler> m_commandQueue;
    QPointer<BlockchainStorage> m_storage;
    QPointer<PermissionManager> m_permissionManager;
    QPointer<CommunityManager> m_communityManager;
    QPointer<LedgerNetwork> m_networkManager;
    QPointer<ZirovaCrypto::CryptoManager> m_cryptoManager;

    GovernanceState m_state;
    // What the last reload read; shared with the reload running on a worker.
    std::shared_ptr<GovernanceLedgerCache> m_ledgerCache = std::make_shared<GovernanceLedgerCache>();

    QTimer m_reloadTimer;
    QTimer m_finalizationTimer;
    quint64 m_loadGeneration = 0;
    bool m_reloadRunning = false;
    // A reload was asked for while one ran: it runs when that one ends.
    bool m_reloadAgain = false;
    int m_lastPendingVoteCount = -1;
    QSet<QString> m_finalizing;
    // (voter, proposal id) of ballots handed to the store and not yet read back.
    QSet<QPair<QString, QString>> m_pendingBallots;
    // Proposals the ledger took and no rebuild has read yet, by id: their scope key, and the
    // load generation when they were taken (a rebuild of a later generation has read them).
    struct ProposalInFlight
    {
        QString scopeKey;
        quint64 generation = 0;
    };
    QHash<QString, ProposalInFlight> m_proposalsInFlight;
    QSet<QString> m_delegationUpdates;
    QSet<QString> m_loggedRefusals;
    const Clock* m_clock = &Clock::system();

    // Opened envelopes by (user, transaction, side): an envelope never changes, so it is
    // opened once, not on every query of every redraw.
    mutable QHash<QString, QJsonObject> m_openedEnvelopes;
    mutable QString m_envelopeOwner;
};
