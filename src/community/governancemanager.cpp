/*
 * Keeps the governance state in memory by replaying the ledger on a worker thread, and signs and
 * queues new governance transactions. Ledger, identity and membership signals restart one short
 * timer, which leads to reload(), a rebuild through the shared ledger cache, and applyRebuild()
 * back on this object's thread. A generation counter ties these steps together, so a result
 * overtaken by a newer request is dropped. Writes don't touch the state directly:
 * storeTransaction() queues the row and restarts the timer, and the change shows once a rebuild
 * has read it. initialize() must supply the command queue and the storage before a reload can do
 * anything.
 */
#include "community/governancemanager.h"

#include "community/governanceledgercache.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

GovernanceManager::GovernanceManager(QObject* parent)
    : QObject(parent)
{
    // Starting a running timer restarts it, so a burst of signals, such as many stored
    // transactions, ends in one reload ReloadDelayMs after the last of them.
    m_reloadTimer.setSingleShot(true);
    m_reloadTimer.setInterval(ReloadDelayMs);
    connect(&m_reloadTimer, &QTimer::timeout, this, &GovernanceManager::reload);
    m_finalizationTimer.setInterval(FinalizationSweepMs);
    connect(&m_finalizationTimer, &QTimer::timeout, this, &GovernanceManager::finalizeExpiredOwnedProposals);
}

GovernanceManager::~GovernanceManager()
{
    if (m_storage) {
        // The check installed by initialize() captures a bare this, so it is replaced with an
        // empty one before the object goes.
        m_storage->setRightsCheck(this, {});
    }
    // A rebuild still running reads the ledger store; let it end before the store can go.
    const QList<QFutureWatcher<GovernanceState>*> watchers = findChildren<QFutureWatcher<GovernanceState>*>();
    for (QFutureWatcher<GovernanceState>* watcher : watchers) {
        // The finished handler uses members of this object, so it is cut off before the wait. The
        // watchers are found as children because reload() gives them this object as parent.
        watcher->disconnect(this);
        watcher->waitForFinished();
    }
}

void GovernanceManager::initialize(GlobalIdentityManager* identityManager, BlockchainAsyncCommandHandler* commandQueue,
    BlockchainStorage* storage, PermissionManager* permissionManager, CommunityManager* communityManager,
    LedgerNetwork* networkManager, ZirovaCrypto::CryptoManager* cryptoManager)
{
    m_identityManager = identityManager;
    m_commandQueue = commandQueue;
    m_storage = storage;
    m_permissionManager = permissionManager;
    m_communityManager = communityManager;
    m_networkManager = networkManager;
    m_cryptoManager = cryptoManager;
    // Made before the signals are connected and before the first reload, since the identityChanged
    // handler and reload() both use it without a null check.
    m_ledgerCache = std::make_shared<GovernanceLedgerCache>();
    if (storage) {
        storage->setRightsCheck(this, [this](const Transaction& transaction) {
            const QString refusal = rightsRefusal(transaction);
            if (refusal.isEmpty() && transaction.transactionType == ZirovaBlockchain::GovernanceProposal) {
                // Taken now; the scope stays taken until a rebuild has read it.
                const Proposal proposal = Proposal::fromJson(transaction.data);
                // Marked with the generation current at this moment. A rebuild already running
                // under that same number may have read the ledger too early to see the proposal,
                // so its result doesn't release the entry; a later one does.
                m_proposalsInFlight.insert(proposal.proposalId,
                    ProposalInFlight { scopeKey(proposal.scope, proposal.communityId), m_loadGeneration });
            }
            return refusal;
        });
        connect(storage, &BlockchainStorage::transactionStored, this, &GovernanceManager::scheduleReload);
        connect(storage, &BlockchainStorage::blockReceived, this, &GovernanceManager::scheduleReload);
    }
    if (identityManager) {
        connect(identityManager, &GlobalIdentityManager::identityChanged, this, [this] {
            m_openedEnvelopes.clear();
            // An identity's stored row (its key, its flags) can change without a new
            // transaction; the next rebuild replays rather than reuse the last state.
            m_ledgerCache->forgetState();
            m_reloadTimer.start();
        });
    }
    if (communityManager) {
        connect(communityManager, &CommunityManager::membershipChanged, this, &GovernanceManager::scheduleReload);
        connect(communityManager, &CommunityManager::moderatorAssigned, this, &GovernanceManager::scheduleReload);
    }
    // The first load skips the timer's delay.
    reload();
    m_finalizationTimer.start();
}

void GovernanceManager::setClock(const Clock* clock)
{
    // Null goes back to the system clock. The clock is held by pointer and not owned, so it must
    // outlive its use here.
    m_clock = clock ? clock : &Clock::system();
}

void GovernanceManager::scheduleReload()
{
    m_reloadTimer.start();
}

void GovernanceManager::reload()
{
    if (!m_commandQueue || !m_storage) {
        return;
    }
    // This return comes before the generation is raised, so a rebuild already under way keeps its
    // right to be applied.
    if (!m_storage->isInitialized()) {
        Q_EMIT operationFailed(QStringLiteral("reload"), QStringLiteral("Blockchain handler not available"));
        return;
    }
    // Raised even when no rebuild can start yet, which is what voids the running one. If
    // generation 4 is running and a reload is asked for, the counter goes to 5, the answer for 4
    // is dropped, and the follow-up reload runs as 6.
    const quint64 generation = ++m_loadGeneration;
    if (m_reloadRunning) {
        // The rebuild under way may have read the ledger already: its answer is void, and one
        // more starts when it ends. Rebuilds take turns on the cache, so a second one started
        // now would only hold a thread of the shared pool while it waits.
        m_reloadAgain = true;
        return;
    }
    BlockchainStorage* storage = m_storage;
    const qint64 now = nowSeconds();
    m_reloadRunning = true;
    auto* watcher = new QFutureWatcher<GovernanceState>(this);
    // Connected before setFuture() so that a rebuild that ends at once is still noticed.
    connect(watcher, &QFutureWatcher<GovernanceState>::finished, this, [this, watcher, generation] {
        // Has to be cleared before the reload() below, which would otherwise only set
        // m_reloadAgain once more and start nothing.
        m_reloadRunning = false;
        watcher->deleteLater();
        applyRebuild(generation, watcher->result());
        // The flag is reset before the call, so several requests made during one rebuild lead to a
        // single further one.
        if (std::exchange(m_reloadAgain, false)) {
            reload();
        }
    });
    // The whole replay runs off the GUI thread; only the finished state is handed back. The
    // cache reads only the rows that changed since the last reload.
    watcher->setFuture(QtConcurrent::run([storage, now, cache = m_ledgerCache] {
        return cache->rebuild(*storage, storage->administratorCheckForReplay(), now);
    }));
}

void GovernanceManager::applyRebuild(quint64 generation, GovernanceState state)
{
    if (generation != m_loadGeneration) {
        return; // a newer load is on its way and will replace the state
    }
    m_state = std::move(state);
    for (auto refused = m_state.refusedResults.cbegin(); refused != m_state.refusedResults.cend(); ++refused) {
        // The refusals come back with every replay, so each key is logged only the first time it
        // is seen.
        if (!m_loggedRefusals.contains(refused.key())) {
            m_loggedRefusals.insert(refused.key());
            qWarning().noquote() << QStringLiteral("[GovernanceManager] Refusing result \"%1\": %2")
                                        .arg(refused.key(), refused.value());
        }
    }
    // A proposal taken before this rebuild started has been read by it, whatever it made of it.
    m_proposalsInFlight.removeIf([generation](const QHash<QString, ProposalInFlight>::iterator& entry) {
        // An entry taken at generation 4 survives the result of rebuild 4 and leaves with that of
        // rebuild 5, which began reading after it was taken.
        return entry->generation < generation;
    });
    // A pending ballot leaves the set once the rebuild finds it, whoever is current now.
    for (auto pending = m_pendingBallots.begin(); pending != m_pendingBallots.end();) {
        bool found = false;
        // Each pending entry pairs a voter with a key into the state's ballots, and several voters
        // can have ballots under one key, so all of them are searched for this voter.
        for (const Ballot& ballot : m_state.ballots.values(pending->second)) {
            found = found || ballot.voterUserId == pending->first;
        }
        pending = found ? m_pendingBallots.erase(pending) : std::next(pending);
    }
    const int count = pendingVoteCount();
    for (auto finalizing = m_finalizing.begin(); finalizing != m_finalizing.end();) {
        // An id stays marked as finalizing until the replayed state holds a result for it, not
        // merely until its write is queued.
        finalizing = m_state.results.contains(*finalizing) ? m_finalizing.erase(finalizing) : std::next(finalizing);
    }
    // Sent only when the number differs from the last one announced, whereas stateChanged follows
    // each applied rebuild.
    if (count != m_lastPendingVoteCount) {
        m_lastPendingVoteCount = count;
        Q_EMIT pendingVoteCountChanged(count);
    }
    Q_EMIT stateChanged();
    refreshCurrentUserDelegationChains();
}

Transaction GovernanceManager::newTransaction(ZirovaBlockchain::TransactionType type, const QString& toUserId,
    const QJsonObject& data, const QDateTime& time) const
{
    // Id and signature are left unset here; storeTransaction() fills them in once the other fields
    // are final.
    Transaction transaction;
    transaction.transactionType = type;
    transaction.fromUserId = currentUserId();
    transaction.toUserId = toUserId;
    transaction.data = data;
    transaction.timestamp = time;
    return transaction;
}

// Failures before queueing call back at once, without operationFailed; a failure reported by the
// queue emits that signal first and then calls back.
void GovernanceManager::storeTransaction(Transaction transaction, const QString& operation, Callback callback)
{
    if (!m_commandQueue) {
        callback(false, QStringLiteral("Blockchain command handler is unavailable"));
        return;
    }
    // The order matters: the time is bound first, then the id is computed, then the signature is
    // made, each from the transaction as the step before left it. A field changed later would not
    // be reflected in either.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    if (!signTransaction(transaction)) {
        const QString reason = m_identityManager ? m_identityManager->signingUnavailableReason() : QString();
        callback(false, reason.isEmpty() ? QStringLiteral("Could not sign transaction") : reason);
        return;
    }
    QPointer<GovernanceManager> self(this);
    m_commandQueue->storeTransactionAsync(
        transaction, [self, operation, callback, transaction](bool ok, const QString& error) {
            // The queue can answer after this object is gone; then neither the signal nor the
            // callback fires.
            if (!self) {
                return;
            }
            if (ok) {
                if (LedgerNetwork* network = self->m_networkManager) {
                    const QJsonObject message { { QStringLiteral("type"), QStringLiteral("transaction") },
                        { QStringLiteral("transaction"), transaction.toJson() } };
                    // Queued so that the broadcast runs on the network object's own thread; Qt
                    // drops the call if that object is destroyed first.
                    QMetaObject::invokeMethod(
                        network, [network, message] { network->broadcastUpdateMessage(message); },
                        Qt::QueuedConnection);
                }
                self->m_reloadTimer.start();
                // Success means the row is stored, not that it has been replayed: m_state still
                // lacks it when the callback runs.
                callback(true, QString());
                return;
            }
            const QString reason = error.isEmpty() ? QStringLiteral("Blockchain transaction failed") : error;
            Q_EMIT self->operationFailed(operation, reason);
            callback(false, reason);
        });
}

bool GovernanceManager::signTransaction(Transaction& transaction) const
{
    if (!m_identityManager) {
        return false;
    }
    transaction.signature = m_identityManager->signTransactionPayload(
        ZirovaBlockchain::TransactionSigning::administrativeText(transaction));
    return !transaction.signature.isEmpty();
}

QString GovernanceManager::scopeKey(Scope scope, const QString& communityId)
{
    return ZirovaGovernance::scopeKey(scope, communityId);
}

QString GovernanceManager::identityPublicKey(const QString& userId) const
{
    if (!m_identityManager) {
        return QString();
    }
    const std::optional<GlobalIdentity> identity = m_identityManager->resolveUserIdentity(userId);
    // An unknown, banned or keyless identity gives the same empty answer, judged by the identity
    // as it stands now, not as it stood at some ledger position.
    if (!identity || identity->isBanned || identity->publicKey.isEmpty()) {
        return QString();
    }
    return QString::fromUtf8(identity->publicKey);
}

QString GovernanceManager::currentUserId() const
{
    return m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
}

QString GovernanceManager::currentRules(Scope scope, const QString& communityId) const
{
    return m_state.currentRules(scope, communityId);
}

QString GovernanceManager::currentRevisionHash(Scope scope, const QString& communityId) const
{
    return m_state.currentRevisionHash(scope, communityId);
}

// Runs write once the clock reaches the start of the given second, and immediately, within this
// call, if it already has. The timer is bound to this object, so a write still waiting is lost
// when the object is destroyed.
void GovernanceManager::atSecond(qint64 second, std::function<void()> write)
{
    const qint64 waitMs = second * 1000 - m_clock->nowMs();
    if (waitMs <= 0) {
        write();
        return;
    }
    // Waits at most two seconds at a time and then reads the clock again, so a clock that is
    // changed meanwhile is noticed. For second 100 at 94500 ms the wait is 5500 ms, taken as about
    // 2000, 2000 and 1500. The cap also keeps the cast to int in range.
    QTimer::singleShot(int(qMin<qint64>(waitMs, 2000)), this, [this, second, write = std::move(write)]() mutable {
        atSecond(second, std::move(write));
    });
}

// Results are looked up by cacheKey alone and the envelope is not compared, so one key must stand
// for one envelope as long as the entry is kept.
QJsonObject GovernanceManager::openEnvelope(const QString& cacheKey, const QString& envelope) const
{
    const QString me = currentUserId();
    // The cache belongs to one user: what was opened, or failed to open, for the previous one is
    // dropped before the lookup.
    if (me != m_envelopeOwner) {
        m_openedEnvelopes.clear();
        m_envelopeOwner = me;
    }
    const auto known = m_openedEnvelopes.constFind(cacheKey);
    if (known != m_openedEnvelopes.constEnd()) {
        return known.value();
    }
    QJsonObject opened;
    if (m_identityManager && !envelope.isEmpty()) {
        const QByteArray bytes = m_identityManager->decryptForCurrentIdentity(envelope);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        // Failed decryption, broken JSON and a JSON array all leave the result an empty object,
        // which a caller can't tell from an envelope holding {}.
        if (!bytes.isEmpty() && error.error == QJsonParseError::NoError && document.isObject()) {
            opened = document.object();
        }
    }
    // Failures are kept too: most envelopes are addressed to someone else. A login or a newly
    // loaded key announces itself with identityChanged, which forgets them all.
    m_openedEnvelopes.insert(cacheKey, opened);
    return opened;
}
