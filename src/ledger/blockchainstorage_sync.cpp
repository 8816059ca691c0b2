// Chain synchronisation: the node pulls the blocks it lacks from its peers (every 30 s, and
// from each peer as it connects), answers its peers' pulls from its own blocks and announces
// the blocks it stores. The answers it receives are taken in by blockchainstorage_forks.cpp.

#include "ledger/blockchainstorage.h"

#include "ledger/jsonfields.h"
#include "ledger/zirovablock.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace {

constexpr quint64 s_maxBlocksPerRequest = 100;
constexpr qint64 s_minRequestIntervalMs = 1000;
constexpr int s_maxRequestTimesKept = 50;
// Outstanding requests: a broadcast may be answered for this long; a bounded table.
constexpr qint64 s_outstandingLifetimeMs = 120000;
constexpr int s_maxOutstandingRequests = 256;
// What peers can make grow here is bounded; past these sizes the oldest knowledge goes.
constexpr int s_maxProcessedIds = 4096;
constexpr int s_maxAnsweredPeers = 1024;
constexpr int s_maxRequestIdLength = 128;

quint64 limitedCount(quint64 count)
{
    return count == 0 ? 1 : std::min(count, s_maxBlocksPerRequest);
}

} // namespace

bool BlockchainStorage::readSyncInteger(const QJsonValue& value, qint64 absentValue, qint64* out)
{
    if (value.isUndefined() || value.isNull()) {
        *out = absentValue;
        return true;
    }
    if (ZirovaBlockchain::JsonFields::readInteger(value, out)) {
        return true;
    }
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        if (ok) {
            *out = number;
            return true;
        }
    }
    return false;
}

QString BlockchainStorage::newSyncRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithBraces);
}

QString BlockchainStorage::shortHash(const QString& hash)
{
    return hash.isEmpty() ? QStringLiteral("<none>") : hash.left(12) + QStringLiteral("...");
}

QJsonObject BlockchainStorage::buildSyncRequest(
    quint64 startBlock, quint64 count, const QString& requestId) const
{
    QJsonObject request;
    request.insert(QStringLiteral("type"), QStringLiteral("sync_request"));
    request.insert(QStringLiteral("start_block"), static_cast<qint64>(startBlock));
    request.insert(QStringLiteral("count"), static_cast<qint64>(limitedCount(count)));
    request.insert(QStringLiteral("request_id"), requestId);
    return request;
}

void BlockchainStorage::rememberSyncRequest(const QString& requestId, const OutstandingSyncRequest& request)
{
    for (auto it = m_outstandingSyncRequests.begin(); it != m_outstandingSyncRequests.end();) {
        if (request.sentAtMs - it->sentAtMs > s_outstandingLifetimeMs) {
            it = m_outstandingSyncRequests.erase(it);
        } else {
            ++it;
        }
    }
    while (m_outstandingSyncRequests.size() >= s_maxOutstandingRequests) {
        auto oldest = std::min_element(m_outstandingSyncRequests.begin(), m_outstandingSyncRequests.end(),
            [](const OutstandingSyncRequest& first, const OutstandingSyncRequest& second) {
                return first.sentAtMs < second.sentAtMs;
            });
        m_outstandingSyncRequests.erase(oldest);
    }
    m_outstandingSyncRequests.insert(requestId, request);
}

bool BlockchainStorage::takeSyncRequest(
    const QString& peerId, const QString& requestId, OutstandingSyncRequest* request)
{
    auto it = m_outstandingSyncRequests.find(requestId);
    if (requestId.isEmpty() || it == m_outstandingSyncRequests.end()) {
        return false;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (nowMs - it->sentAtMs > s_outstandingLifetimeMs) {
        m_outstandingSyncRequests.erase(it);
        return false;
    }
    if (!it->peerId.isEmpty() && it->peerId != peerId) {
        return false;
    }
    *request = *it;
    // A request to one peer is answered once; a broadcast stays open for the other peers
    // (each peer's second answer is caught by the processed-response ids).
    if (!it->peerId.isEmpty()) {
        m_outstandingSyncRequests.erase(it);
    }
    return true;
}

void BlockchainStorage::queueBroadcast(const QJsonObject& message)
{
    // Queued, so the message leaves after the operation that made it has returned.
    QPointer<LedgerNetwork> network = m_networkManager;
    QMetaObject::invokeMethod(
        m_networkManager,
        [network, message]() {
            if (network) {
                network->broadcastUpdateMessage(message);
            }
        },
        Qt::QueuedConnection);
}

void BlockchainStorage::startSynchronization()
{
    if (!m_initialized) {
        qWarning() << "Cannot start synchronization: not initialized";
        return;
    }
    if (m_isSyncing) {
        return;
    }
    m_isSyncing = true;
    m_syncTimer->start();
    m_cleanupTimer->start();
    qInfo() << "Blockchain synchronization started";
    Q_EMIT synchronizationStarted();
    performPeriodicSync();
}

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
    const quint64 height = getBlockchainHeight();
    const QString latestHash = getLatestBlockHash();
    const quint64 firstMissing = findFirstMissingBlockNumber();

    const QString requestId = newSyncRequestId();
    QJsonObject request = buildSyncRequest(firstMissing, s_maxBlocksPerRequest, requestId);
    request.insert(QStringLiteral("my_height"), static_cast<qint64>(height));
    request.insert(QStringLiteral("my_latest_hash"), latestHash);

    OutstandingSyncRequest outstanding;
    outstanding.sentAtMs = QDateTime::currentMSecsSinceEpoch();
    rememberSyncRequest(requestId, outstanding);
    queueBroadcast(request);

    qDebug() << "[BlockchainStorage] Periodic sync: height=" << height << "hash=" << shortHash(latestHash);
}

void BlockchainStorage::requestBlocksFromPeers(quint64 startBlock, quint64 count)
{
    if (!m_initialized || !m_networkManager) {
        return;
    }
    const QString requestId = newSyncRequestId();
    const QJsonObject request = buildSyncRequest(startBlock, count, requestId);
    qDebug() << "[BlockchainStorage] Broadcasting sync_request start_block=" << startBlock
             << "count=" << limitedCount(count) << "request_id=" << requestId;

    OutstandingSyncRequest outstanding;
    outstanding.sentAtMs = QDateTime::currentMSecsSinceEpoch();
    rememberSyncRequest(requestId, outstanding);
    queueBroadcast(request);
}

void BlockchainStorage::requestBlocksFromPeer(
    const QString& peerId, quint64 startBlock, quint64 count, bool force)
{
    sendSyncRequest(peerId, startBlock, count, force, false);
}

bool BlockchainStorage::sendSyncRequest(
    const QString& peerId, quint64 startBlock, quint64 count, bool force, bool forkProbe)
{
    if (!m_initialized || !m_networkManager || peerId.isEmpty()) {
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!force) {
        const auto last = m_lastBlockRequestTime.constFind(peerId);
        if (last != m_lastBlockRequestTime.constEnd() && last->msecsTo(now) < s_minRequestIntervalMs) {
            qDebug() << "[BlockchainStorage] Throttling block request to peer" << peerId;
            return false;
        }
    }

    const QString requestId = newSyncRequestId();
    const QJsonObject request = buildSyncRequest(startBlock, count, requestId);
    qDebug() << "[BlockchainStorage] Sending sync_request to peer" << peerId << "start_block=" << startBlock
             << "count=" << limitedCount(count) << "request_id=" << requestId;

    // Known before the send: a transport that answers at once must find the request open.
    OutstandingSyncRequest outstanding;
    outstanding.peerId = peerId;
    outstanding.sentAtMs = now.toMSecsSinceEpoch();
    outstanding.forkProbe = forkProbe;
    rememberSyncRequest(requestId, outstanding);

    if (!m_networkManager->sendMessageToPeer(peerId, request)) {
        m_outstandingSyncRequests.remove(requestId);
        qWarning() << "[BlockchainStorage] Failed to send block sync request to peer" << peerId;
        return false;
    }

    m_lastBlockRequestTime.insert(peerId, now);
    if (m_lastBlockRequestTime.size() > s_maxRequestTimesKept) {
        // The earliest time goes; among equal times the last in peer-id order.
        auto oldest = m_lastBlockRequestTime.begin();
        for (auto it = m_lastBlockRequestTime.begin(); it != m_lastBlockRequestTime.end(); ++it) {
            if (it.value() <= oldest.value()) {
                oldest = it;
            }
        }
        m_lastBlockRequestTime.erase(oldest);
    }
    return true;
}

void BlockchainStorage::onNetworkPeerConnected(const QString& peerId, const QString& username)
{
    Q_UNUSED(username);
    if (!m_initialized) {
        return;
    }
    requestBlocksFromPeer(peerId, findFirstMissingBlockNumber(), s_maxBlocksPerRequest, false);
}

void BlockchainStorage::requestBlockByHash(const QString& hash)
{
    if (!m_initialized || !m_networkManager || hash.isEmpty() || hasBlock(hash, true)) {
        return;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    bool anySent = false;
    const QList<PeerInfo> peers = m_networkManager->getConnectedPeers();
    for (const PeerInfo& peer : peers) {
        const QString requestId = newSyncRequestId();
        QJsonObject request = buildSyncRequest(0, 1, requestId);
        request.remove(QStringLiteral("start_block"));
        request.insert(QStringLiteral("target_hash"), hash);
        OutstandingSyncRequest outstanding;
        outstanding.peerId = peer.peerId;
        outstanding.sentAtMs = nowMs;
        rememberSyncRequest(requestId, outstanding);
        if (m_networkManager->sendMessageToPeer(peer.peerId, request)) {
            anySent = true;
        } else {
            m_outstandingSyncRequests.remove(requestId);
        }
    }
    if (!anySent) {
        const QString requestId = newSyncRequestId();
        QJsonObject request = buildSyncRequest(0, 1, requestId);
        request.remove(QStringLiteral("start_block"));
        request.insert(QStringLiteral("target_hash"), hash);
        OutstandingSyncRequest outstanding;
        outstanding.sentAtMs = nowMs;
        rememberSyncRequest(requestId, outstanding);
        queueBroadcast(request);
    }
}

bool BlockchainStorage::isRepeatedSyncRequest(const QString& peerId, const QString& rangeKey, qint64 nowMs)
{
    // Only a repeat of the range answered less than a second ago is held back: a pull that
    // continues the last answer, or asks elsewhere to settle a fork, is answered at once.
    const auto last = m_lastAnsweredSyncRange.constFind(peerId);
    if (last != m_lastAnsweredSyncRange.constEnd() && last->first == rangeKey
        && nowMs - last->second < s_minRequestIntervalMs) {
        qDebug() << "[BlockchainStorage] Rate limiting sync response to" << peerId << "- last response"
                 << nowMs - last->second << "ms ago (min" << s_minRequestIntervalMs << "ms)";
        return true;
    }
    return false;
}

void BlockchainStorage::onSyncRequest(const QString& peerId, const QJsonObject& request)
{
    if (!m_initialized || !m_networkManager) {
        return;
    }
    // Raw-frame dumps stay the local user's choice; a peer's request never switches them on.

    const QJsonValue requestIdValue = request.value(QStringLiteral("request_id"));
    const QJsonValue targetValue = request.value(QStringLiteral("target_hash"));
    qint64 startBlock = 0;
    qint64 requestedCount = 0;
    const bool readable = (requestIdValue.isUndefined() || requestIdValue.isString())
        && (targetValue.isUndefined() || targetValue.isString())
        && readSyncInteger(request.value(QStringLiteral("start_block")), 0, &startBlock)
        && readSyncInteger(request.value(QStringLiteral("count")), static_cast<qint64>(s_maxBlocksPerRequest),
            &requestedCount)
        && startBlock >= 0 && requestIdValue.toString().size() <= s_maxRequestIdLength;
    if (!readable) {
        qWarning() << "[BlockchainStorage] Ignoring malformed sync_request from" << peerId;
        return;
    }
    const QString requestId = requestIdValue.toString();
    const QString targetHash = targetValue.toString();
    const quint64 count = requestedCount <= 0
        ? s_maxBlocksPerRequest
        : std::min(static_cast<quint64>(requestedCount), s_maxBlocksPerRequest);

    if (m_processedSyncRequests.contains(requestId)) {
        qDebug() << "[BlockchainStorage] Ignoring duplicate sync_request" << requestId << "from" << peerId
                 << "(already processed)";
        return;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const QString rangeKey = QStringLiteral("%1|%2|%3").arg(startBlock).arg(count).arg(targetHash);
    if (isRepeatedSyncRequest(peerId, rangeKey, nowMs)) {
        return;
    }

    if (m_processedSyncRequests.size() >= s_maxProcessedIds) {
        m_processedSyncRequests.clear();
    }
    m_processedSyncRequests.insert(requestId);
    if (m_lastAnsweredSyncRange.size() >= s_maxAnsweredPeers && !m_lastAnsweredSyncRange.contains(peerId)) {
        m_lastAnsweredSyncRange.clear();
    }
    m_lastAnsweredSyncRange.insert(peerId, qMakePair(rangeKey, nowMs));
    if (m_lastSyncResponseTime.size() >= s_maxAnsweredPeers && !m_lastSyncResponseTime.contains(peerId)) {
        m_lastSyncResponseTime.clear();
    }
    m_lastSyncResponseTime.insert(peerId, nowMs);

    const quint64 height = getBlockchainHeight();
    const QString latestHash = getLatestBlockHash();
    qDebug() << "[BlockchainStorage] sync_request from" << peerId << "request" << requestId << "start_block"
             << startBlock << "count" << count << "target_hash"
             << (targetHash.isEmpty() ? QStringLiteral("<none>") : shortHash(targetHash))
             << "current_height=" << height << "latest_hash=" << shortHash(latestHash);

    QJsonArray blocks;
    quint64 lastSent = startBlock > 0 ? static_cast<quint64>(startBlock) - 1 : 0;
    if (!targetHash.isEmpty()) {
        ZirovaBlockchain::ZirovaBlock* block = getBlock(targetHash);
        if (block) {
            blocks.append(blockToJson(block));
            lastSent = block->blockNumber();
            delete block;
        } else {
            qDebug() << "[BlockchainStorage] Target block hash requested but not found locally"
                     << shortHash(targetHash);
        }
    } else {
        blocks = storedBlocksJson(static_cast<quint64>(startBlock), count, &lastSent);
    }
    const bool hasMore = targetHash.isEmpty() && lastSent < height;

    QJsonObject response;
    response.insert(QStringLiteral("type"), QStringLiteral("sync_response"));
    response.insert(QStringLiteral("request_id"), requestId);
    response.insert(QStringLiteral("start_block"), startBlock);
    response.insert(QStringLiteral("latest_block_number"), static_cast<qint64>(height));
    response.insert(QStringLiteral("latest_block_hash"), latestHash);
    response.insert(QStringLiteral("block_count"), blocks.size());
    response.insert(QStringLiteral("has_more"), hasMore);
    response.insert(QStringLiteral("blocks"), blocks);
    if (blocks.isEmpty()) {
        qDebug() << "[BlockchainStorage] No blocks to include in sync_response for" << peerId << "request"
                 << requestId << "latest_block" << height;
    }

    // The validator's public key travels for the peer's information; receivers never take a
    // key from it.
    if (!m_localValidatorKeyPair.publicKey.isEmpty() && !m_localValidatorKeyPair.privateKey.isEmpty()) {
        const QString validatorId = resolveLocalValidatorId();
        if (!validatorId.isEmpty() && validatorId != QLatin1String("LOCAL_VALIDATOR")) {
            response.insert(QStringLiteral("validatorPublicKey"), m_localValidatorKeyPair.publicKey);
            response.insert(QStringLiteral("validatorUserId"), validatorId);
            qDebug() << "[BlockchainStorage] onSyncRequest: added validatorPublicKey for" << validatorId;
        } else {
            qDebug()
                << "[BlockchainStorage] onSyncRequest: skipping validatorPublicKey (validatorId empty or "
                   "LOCAL_VALIDATOR)";
        }
    } else {
        qDebug() << "[BlockchainStorage] onSyncRequest: no local validator keypair";
    }

    qDebug() << "[BlockchainStorage] Dispatching sync_response to" << peerId << "request" << requestId
             << "block_count" << blocks.size() << "has_more" << (hasMore ? "true" : "false");
    if (m_networkManager->sendMessageToPeer(peerId, response)) {
        qDebug() << "[BlockchainStorage] sync_response queued for" << peerId << "request" << requestId
                 << "block_count" << blocks.size();
    } else {
        qWarning() << "[BlockchainStorage] Failed to send sync response to peer" << peerId;
    }
}

void BlockchainStorage::broadcastBlock(const ZirovaBlockchain::ZirovaBlock* block)
{
    if (!m_networkManager || !block) {
        return;
    }
    QJsonObject message;
    message.insert(QStringLiteral("type"), QStringLiteral("block"));
    message.insert(QStringLiteral("block"), blockToJson(block));
    qDebug() << "[BlockchainStorage] Broadcasting new block" << block->hash();
    queueBroadcast(message);
}
