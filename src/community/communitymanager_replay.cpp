// The rebuild: every community transaction of the ledger, read and replayed in ledger order on a worker thread into a fresh state, which then replaces the caches on the GUI
// thread. Only what never reaches the ledger is carried over: pending join requests.

#include "community/communitymanager.h"

#include "community/communityledgerreplay.h"
#include "ledger/blockchainstorage.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>

using ZirovaBlockchain::Transaction;

void CommunityManager::loadFromBlockchain()
{
    if (!m_initialized) {
        qWarning().noquote() << "[CommunityManager] Cannot load from blockchain - not initialized";
        return;
    }
    qDebug().noquote() << "[CommunityManager] Loading communities and memberships from blockchain...";
    loadCommunitiesFromBlockchain();
}

bool CommunityManager::isRebuilding() const
{
    return m_rebuildAwaited;
}

void CommunityManager::loadCommunitiesFromBlockchain()
{
    if (!m_initialized || !m_storage) {
        return;
    }
    if (m_rebuildAwaited) {
        // Its answer is void; this one starts when it ends, so the ledger is read afresh.
        ++m_rebuildGeneration;
        m_resyncTimer->start();
        return;
    }
    QElapsedTimer guiThread;
    guiThread.start();
    const quint64 generation = ++m_rebuildGeneration;
    m_rebuildAwaited = true;
    m_appliedDuringRebuild.clear();
    BlockchainStorage* storage = m_storage.data();
    // The store serves reads from other threads on connections of their own; this manager
    // waits for the worker before it goes, and the store outlives it.
    m_rebuild.setFuture(QtConcurrent::run([storage, generation] {
        RebuildResult result;
        result.generation = generation;
        result.state = CommunityLedgerReplay::replayLedger(*storage, &result.skipped, &result.transactionIds);
        qDebug().noquote() << "[CommunityManager] Found" << result.transactionIds.size() << "community transactions";
        return result;
    }));
    m_rebuildStartMicroseconds = guiThread.nsecsElapsed() / 1000;
}

void CommunityManager::finishRebuild(const RebuildResult& result)
{
    m_rebuildAwaited = false;
    if (result.generation != m_rebuildGeneration) {
        m_appliedDuringRebuild.clear();
        return;
    }
    QElapsedTimer guiThread;
    guiThread.start();
    CommunityState rebuilt = result.state;
    // What this node applied while the worker read the ledger, if the worker missed it.
    for (const Transaction& transaction : std::as_const(m_appliedDuringRebuild)) {
        if (!result.transactionIds.contains(transaction.transactionId)
            && CommunityLedgerReplay::refusal(rebuilt, transaction, [this](const QString& userId) {
                   return isAdministrator(userId);
               }).isEmpty()) {
            CommunityLedgerReplay::apply(rebuilt, transaction);
        }
    }
    m_appliedDuringRebuild.clear();
    // Pending requests live in memory alone; one stays until the ledger decides on the user
    // (a later rejection, approval, ban or invitation takes its place).
    for (auto list = m_state.memberships().cbegin(); list != m_state.memberships().cend(); ++list) {
        for (const CommunityMembership& entry : *list) {
            if (entry.status != MembershipStatus::Pending || !rebuilt.hasCommunity(entry.communityId)) {
                continue;
            }
            const CommunityMembership* decided = rebuilt.entryOf(entry.communityId, entry.userId);
            if (!decided
                || (decided->status == MembershipStatus::Rejected
                    && decided->lastActivityTimestamp < entry.joinedTimestamp)) {
                rebuilt.setEntry(entry);
            }
        }
    }
    rebuilt.recountAll();
    m_state = rebuilt;
    qDebug().noquote() << "[CommunityManager] Membership loading complete:" << m_state.communities.size()
                       << "communities," << result.skipped << "transactions without the right skipped";
    const QStringList ids = m_state.communities.keys();
    for (const QString& communityId : ids) {
        revokeAccessIfNoLongerPermitted(communityId, QStringLiteral("access_denied"));
    }
    m_lastRebuildGuiMicroseconds = m_rebuildStartMicroseconds + guiThread.nsecsElapsed() / 1000;
    Q_EMIT rebuildFinished();
}
