// Chain synchronisation, as the store offers it: the protocol and fork choice live in
// ChainSync; the store starts and stops it and lets it reach the chain through SyncedChain
// (blockchainstorage_chain.cpp).

#include "ledger/blockchainstorage.h"

#include "ledger/chainsync.h"
#include "ledger/zirovablock.h"

#include <QDebug>

// Passes synchronisation calls and peer events on to m_chainSync, adding the store's own
// conditions. Requests and answers are dropped until m_initialized is set; the periodic pull
// depends on m_isSyncing, which startSynchronization and stopSynchronization switch together with
// the two timers. Blocks to announce are wrapped as messages and leave through the broadcast
// queue.
void BlockchainStorage::queueBroadcast(const QJsonObject& message)
{
    m_chainSync->queueBroadcast(message);
}

void BlockchainStorage::startSynchronization()
{
    if (!m_initialized) {
        qWarning() << "Cannot start synchronization: not initialized";
        return;
    }
    // A second start is ignored, so the timers are not restarted and the signal is not sent twice.
    if (m_isSyncing) {
        return;
    }
    // Has to be set before the performPeriodicSync call below, which returns at once while the
    // flag is false.
    m_isSyncing = true;
    m_syncTimer->start();
    m_cleanupTimer->start();
    qInfo() << "Blockchain synchronization started";
    Q_EMIT synchronizationStarted();
    // The first pull happens now rather than after the first timer interval.
    performPeriodicSync();
}

// Synchronisation can be started again afterwards. The signal sent here marks the stop; it does
// not say that the chain has caught up.
void BlockchainStorage::stopSynchronization()
{
    if (!m_isSyncing) {
        return;
    }
    m_syncTimer->stop();
    m_cleanupTimer->stop();
    m_isSyncing = false;
    qInfo() << "Blockchain synchronization stopped";
    Q_EMIT synchronizationCompleted();
}

void BlockchainStorage::performPeriodicSync()
{
    if (!m_networkManager || !m_isSyncing) {
        return;
    }
    m_chainSync->pullFromAll();
}

void BlockchainStorage::requestBlocksFromPeers(quint64 startBlock, quint64 count)
{
    if (!m_initialized) {
        return;
    }
    m_chainSync->requestBlocksFromPeers(startBlock, count);
}

void BlockchainStorage::setSyncAnswerRate(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_chainSync->setAnswerRate(bytesPerSecond, burstBytes);
}

void BlockchainStorage::setHeldSyncAnswerWait(int milliseconds)
{
    m_chainSync->setHeldAnswerWait(milliseconds);
}

void BlockchainStorage::requestBlocksFromPeer(
    const QString& peerId, quint64 startBlock, quint64 count, bool force)
{
    if (!m_initialized) {
        return;
    }
    m_chainSync->requestBlocksFromPeer(peerId, startBlock, count, force);
}

// Besides starting the exchange of blocks, a new peer is offered the transactions still waiting
// here.
void BlockchainStorage::onNetworkPeerConnected(const QString& peerId, const QString& username)
{
    Q_UNUSED(username);
    if (!m_initialized) {
        return;
    }
    m_chainSync->onPeerConnected(peerId);
    offerPendingTransactions(peerId);
}

void BlockchainStorage::onNetworkPeerDisconnected(const QString& peerId)
{
    forgetOfferedPeer(peerId);
}

void BlockchainStorage::requestBlockByHash(const QString& hash)
{
    if (!m_initialized) {
        return;
    }
    m_chainSync->requestBlockByHash(hash);
}

void BlockchainStorage::onSyncRequest(const QString& peerId, const QJsonObject& request)
{
    if (!m_initialized) {
        return;
    }
    m_chainSync->onSyncRequest(peerId, request);
}

void BlockchainStorage::onSyncResponse(const QString& peerId, const QJsonObject& response)
{
    if (!m_initialized) {
        qDebug() << "[BlockchainStorage] onSyncResponse: not initialized, ignoring";
        return;
    }
    m_chainSync->onSyncResponse(peerId, response);
}

// The block is only read for its JSON and hash; the caller keeps it. Without a network manager
// nothing is queued.
void BlockchainStorage::broadcastBlock(const ZirovaBlockchain::ZirovaBlock* block)
{
    if (!m_networkManager || !block) {
        return;
    }
    QJsonObject message;
    // These two keys are what the receiving router looks for: "type" selects onBlockReceived,
    // which then unwraps "block".
    message.insert(QStringLiteral("type"), QStringLiteral("block"));
    message.insert(QStringLiteral("block"), blockToJson(block));
    qDebug() << "[BlockchainStorage] Broadcasting new block" << block->hash();
    queueBroadcast(message);
}
