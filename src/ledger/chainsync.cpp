#include "ledger/chainsync.h"

#include "core/loggingutils.h"
#include "ledger/jsonfields.h"
#include "ledger/parallelwork.h"
#include "ledger/syncedchain.h"
#include "ledger/zirovablock.h"
#include "network/compactjson.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>

using ZirovaBlockchain::ZirovaBlock;

namespace {

constexpr qint64 s_minRequestIntervalMs = 1000;
constexpr int s_maxRequestTimesKept = 50;
// Outstanding requests: a broadcast may be answered for this long; a bounded table.
constexpr qint64 s_outstandingLifetimeMs = 120000;
constexpr int s_maxOutstandingRequests = 256;
// What peers can make grow here is bounded; past these sizes the oldest knowledge goes.
constexpr int s_maxProcessedIds = 4096;
constexpr int s_maxAnsweredPeers = 1024;
constexpr int s_maxRequestIdLength = 128;
constexpr qint64 s_answerIdleLimitMs = 600000;

quint64 limitedCount(quint64 count)
{
    return count == 0 ? 1 : std::min(count, ChainSync::maxBlocksPerRequest);
}

// Numbered one after the other, each naming the one before it as its parent.
bool isConsecutiveRun(const SyncedChain::OwnedBlocks& blocks)
{
    for (size_t index = 1; index < blocks.size(); ++index) {
        if (blocks[index]->blockNumber() != blocks[index - 1]->blockNumber() + 1
            || blocks[index]->header().previousHash != blocks[index - 1]->hash()) {
            return false;
        }
    }
    return true;
}

QList<const ZirovaBlock*> pointersOf(const SyncedChain::OwnedBlocks& blocks, size_t from = 0)
{
    QList<const ZirovaBlock*> pointers;
    for (size_t index = from; index < blocks.size(); ++index) {
        pointers.append(blocks[index].get());
    }
    return pointers;
}

} // namespace

ChainSync::ChainSync(SyncedChain& chain, QObject* context)
    : m_chain(chain)
    , m_context(context)
{ }

ChainSync::~ChainSync() = default;

bool ChainSync::readSyncInteger(const QJsonValue& value, qint64 absentValue, qint64* out)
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

bool ChainSync::peerChainWins(
    quint64 peerHeight, const QString& peerTipHash, quint64 localHeight, const QString& localTipHash)
{
    if (peerHeight != localHeight) {
        return peerHeight > localHeight;
    }
    return peerTipHash < localTipHash;
}

QString ChainSync::newRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithBraces);
}

QString ChainSync::shortHash(const QString& hash)
{
    return hash.isEmpty() ? QStringLiteral("<none>") : hash.left(12) + QStringLiteral("...");
}

QJsonObject ChainSync::buildRequest(quint64 startBlock, quint64 count, const QString& requestId) const
{
    QJsonObject request;
    request.insert(QStringLiteral("type"), QStringLiteral("sync_request"));
    request.insert(QStringLiteral("start_block"), static_cast<qint64>(startBlock));
    request.insert(QStringLiteral("count"), static_cast<qint64>(limitedCount(count)));
    request.insert(QStringLiteral("request_id"), requestId);
    return request;
}

void ChainSync::rememberRequest(const QString& requestId, const OutstandingRequest& request)
{
    for (auto it = m_outstandingRequests.begin(); it != m_outstandingRequests.end();) {
        if (request.sentAtMs - it->sentAtMs > s_outstandingLifetimeMs) {
            it = m_outstandingRequests.erase(it);
        } else {
            ++it;
        }
    }
    while (m_outstandingRequests.size() >= s_maxOutstandingRequests) {
        auto oldest = std::min_element(m_outstandingRequests.begin(), m_outstandingRequests.end(),
            [](const OutstandingRequest& first, const OutstandingRequest& second) {
                return first.sentAtMs < second.sentAtMs;
            });
        m_outstandingRequests.erase(oldest);
    }
    m_outstandingRequests.insert(requestId, request);
}

bool ChainSync::takeRequest(const QString& peerId, const QString& requestId, OutstandingRequest* request)
{
    auto it = m_outstandingRequests.find(requestId);
    if (requestId.isEmpty() || it == m_outstandingRequests.end()) {
        return false;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (nowMs - it->sentAtMs > s_outstandingLifetimeMs) {
        m_outstandingRequests.erase(it);
        return false;
    }
    if (!it->peerId.isEmpty() && it->peerId != peerId) {
        return false;
    }
    *request = *it;
    // A request to one peer is answered once; a broadcast stays open for the other peers
    // (each peer's second answer is caught by the processed-response ids).
    if (!it->peerId.isEmpty()) {
        m_outstandingRequests.erase(it);
    }
    return true;
}

void ChainSync::queueBroadcast(const QJsonObject& message)
{
    // Queued, so the message leaves after the operation that made it has returned.
    QPointer<LedgerNetwork> network = m_network;
    QMetaObject::invokeMethod(
        m_network,
        [network, message]() {
            if (network) {
                network->broadcastUpdateMessage(message);
            }
        },
        Qt::QueuedConnection);
}

void ChainSync::pullFromAll()
{
    if (!m_network) {
        return;
    }
    // Asked from the chain as this node will hold it: not again for a held answer's blocks.
    storeHeldAnswer();
    const quint64 height = m_chain.height();
    const QString latestHash = m_chain.tipHash();
    const quint64 firstMissing = m_chain.firstMissingNumber();

    const QString requestId = newRequestId();
    QJsonObject request = buildRequest(firstMissing, maxBlocksPerRequest, requestId);
    request.insert(QStringLiteral("my_height"), static_cast<qint64>(height));
    request.insert(QStringLiteral("my_latest_hash"), latestHash);

    OutstandingRequest outstanding;
    outstanding.sentAtMs = QDateTime::currentMSecsSinceEpoch();
    rememberRequest(requestId, outstanding);
    queueBroadcast(request);

    qDebug() << "[BlockchainStorage] Periodic sync: height=" << height << "hash=" << shortHash(latestHash);
}

void ChainSync::requestBlocksFromPeers(quint64 startBlock, quint64 count)
{
    if (!m_network) {
        return;
    }
    const QString requestId = newRequestId();
    const QJsonObject request = buildRequest(startBlock, count, requestId);
    qDebug() << "[BlockchainStorage] Broadcasting sync_request start_block=" << startBlock
             << "count=" << limitedCount(count) << "request_id=" << requestId;

    OutstandingRequest outstanding;
    outstanding.sentAtMs = QDateTime::currentMSecsSinceEpoch();
    rememberRequest(requestId, outstanding);
    queueBroadcast(request);
}

bool ChainSync::requestBlocksFromPeer(const QString& peerId, quint64 startBlock, quint64 count, bool force)
{
    return sendRequest(peerId, startBlock, count, force, false);
}

bool ChainSync::sendRequest(
    const QString& peerId, quint64 startBlock, quint64 count, bool force, bool forkProbe)
{
    if (!m_network || peerId.isEmpty()) {
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!force && isThrottled(peerId, now)) {
        qDebug() << "[BlockchainStorage] Throttling block request to peer" << peerId;
        return false;
    }

    const QString requestId = newRequestId();
    const QJsonObject request = buildRequest(startBlock, count, requestId);
    qDebug() << "[BlockchainStorage] Sending sync_request to peer" << peerId << "start_block=" << startBlock
             << "count=" << limitedCount(count) << "request_id=" << requestId;

    // Known before the send: a transport that answers at once must find the request open.
    OutstandingRequest outstanding;
    outstanding.peerId = peerId;
    outstanding.startBlock = startBlock;
    outstanding.sentAtMs = now.toMSecsSinceEpoch();
    outstanding.forkProbe = forkProbe;
    rememberRequest(requestId, outstanding);

    if (!m_network->sendMessageToPeer(peerId, request)) {
        m_outstandingRequests.remove(requestId);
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

bool ChainSync::isThrottled(const QString& peerId, const QDateTime& now) const
{
    const auto last = m_lastBlockRequestTime.constFind(peerId);
    return last != m_lastBlockRequestTime.constEnd() && last->msecsTo(now) < s_minRequestIntervalMs;
}

bool ChainSync::requestMissingBlocksFrom(const QString& peerId)
{
    // Throttled first: finding the first missing block reads the store, and a peer can send
    // announcements faster than any pull it could warrant.
    if (!m_network || peerId.isEmpty() || isThrottled(peerId, QDateTime::currentDateTimeUtc())) {
        return false;
    }
    storeHeldAnswer();
    return sendRequest(peerId, m_chain.firstMissingNumber(), maxBlocksPerRequest, false, false);
}

void ChainSync::onPeerConnected(const QString& peerId)
{
    requestBlocksFromPeer(peerId, m_chain.firstMissingNumber(), maxBlocksPerRequest, false);
}

void ChainSync::requestBlockByHash(const QString& hash)
{
    if (!m_network || hash.isEmpty() || m_chain.holdsBlock(hash)) {
        return;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const auto targetedRequest = [this, &hash](const QString& requestId) {
        QJsonObject request = buildRequest(0, 1, requestId);
        request.remove(QStringLiteral("start_block"));
        request.insert(QStringLiteral("target_hash"), hash);
        return request;
    };
    bool anySent = false;
    const QList<PeerInfo> peers = m_network->getConnectedPeers();
    for (const PeerInfo& peer : peers) {
        const QString requestId = newRequestId();
        OutstandingRequest outstanding;
        outstanding.peerId = peer.peerId;
        outstanding.sentAtMs = nowMs;
        rememberRequest(requestId, outstanding);
        if (m_network->sendMessageToPeer(peer.peerId, targetedRequest(requestId))) {
            anySent = true;
        } else {
            m_outstandingRequests.remove(requestId);
        }
    }
    if (!anySent) {
        const QString requestId = newRequestId();
        OutstandingRequest outstanding;
        outstanding.sentAtMs = nowMs;
        rememberRequest(requestId, outstanding);
        queueBroadcast(targetedRequest(requestId));
    }
}

bool ChainSync::isRepeatedRequest(const QString& peerId, const QString& rangeKey, qint64 nowMs)
{
    // Only a repeat of the range answered less than a second ago is held back: a pull that
    // continues the last answer, or asks elsewhere to settle a fork, is answered at once.
    const auto last = m_lastAnsweredRange.constFind(peerId);
    if (last != m_lastAnsweredRange.constEnd() && last->first == rangeKey
        && nowMs - last->second < s_minRequestIntervalMs) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Rate limiting sync response to" << peerId
                             << "- last response" << nowMs - last->second << "ms ago (min"
                             << s_minRequestIntervalMs << "ms)";
        return true;
    }
    return false;
}

void ChainSync::onSyncRequest(const QString& peerId, const QJsonObject& request)
{
    if (!m_network) {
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
        && readSyncInteger(
            request.value(QStringLiteral("count")), static_cast<qint64>(maxBlocksPerRequest), &requestedCount)
        && startBlock >= 0 && requestIdValue.toString().size() <= s_maxRequestIdLength;
    if (!readable) {
        qWarning() << "[BlockchainStorage] Ignoring malformed sync_request from" << peerId;
        return;
    }
    const QString requestId = requestIdValue.toString();
    if (requestId.isEmpty()) {
        // Answers are matched to requests by this id, and repeats are told by it: a request
        // without one is refused before it is counted or remembered.
        qWarning() << "[BlockchainStorage] Refusing a sync_request from" << peerId
                   << ": it carries no request_id, so its answer could not be matched to it.";
        return;
    }
    const QString targetHash = targetValue.toString();
    const quint64 count = requestedCount <= 0
        ? maxBlocksPerRequest
        : std::min(static_cast<quint64>(requestedCount), maxBlocksPerRequest);

    if (m_processedRequests.contains(requestId)) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Ignoring duplicate sync_request" << requestId << "from"
                             << peerId << "(already processed)";
        return;
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const QString rangeKey = QStringLiteral("%1|%2|%3").arg(startBlock).arg(count).arg(targetHash);
    if (isRepeatedRequest(peerId, rangeKey, nowMs)) {
        return;
    }
    // Distinct ranges are no cheaper to serve than repeats: what a peer draws is bounded in
    // bytes, and blocks it was sent a moment ago draw on a small share of their own.
    const quint64 height = m_chain.height();
    // A block asked for by its hash is known by number only once read (below).
    const bool byRange = targetHash.isEmpty();
    const quint64 firstAsked = byRange ? static_cast<quint64>(startBlock) : 1;
    const quint64 lastAsked = byRange ? std::min(firstAsked + count - 1, height) : 0;
    if (!m_answerBudget.mayAnswer(peerId, firstAsked, lastAsked, nowMs)) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Holding back sync answers to" << peerId
                             << "- it has drawn its share of answer bytes for now";
        return;
    }

    if (m_processedRequests.size() >= s_maxProcessedIds) {
        m_processedRequests.clear();
    }
    m_processedRequests.insert(requestId);
    if (m_lastAnsweredRange.size() >= s_maxAnsweredPeers && !m_lastAnsweredRange.contains(peerId)) {
        m_lastAnsweredRange.clear();
    }
    m_lastAnsweredRange.insert(peerId, qMakePair(rangeKey, nowMs));
    if (m_lastResponseTime.size() >= s_maxAnsweredPeers && !m_lastResponseTime.contains(peerId)) {
        m_lastResponseTime.clear();
    }
    m_lastResponseTime.insert(peerId, nowMs);

    const QString latestHash = m_chain.tipHash();
    qCDebug(lcPeerInput) << "[BlockchainStorage] sync_request from" << peerId << "request" << requestId
                         << "start_block" << startBlock << "count" << count << "target_hash"
                         << (targetHash.isEmpty() ? QStringLiteral("<none>") : shortHash(targetHash))
                         << "current_height=" << height << "latest_hash=" << shortHash(latestHash);

    QList<QByteArray> blocks;
    quint64 lastSent = startBlock > 0 ? static_cast<quint64>(startBlock) - 1 : 0;
    if (!targetHash.isEmpty()) {
        quint64 number = 0;
        const QByteArray block = m_chain.storedBlockText(targetHash, &number);
        if (!block.isEmpty()) {
            if (!m_answerBudget.mayAnswer(peerId, number, number, nowMs)) {
                qCDebug(lcPeerInput) << "[BlockchainStorage] Holding back block" << number << "from" << peerId
                                     << "- it was sent the block a moment ago";
                return;
            }
            blocks.append(block);
            lastSent = number;
        } else {
            qCDebug(lcPeerInput) << "[BlockchainStorage] Target block hash requested but not found locally"
                                 << shortHash(targetHash);
        }
    } else {
        blocks = m_chain.storedBlockTexts(static_cast<quint64>(startBlock), count, &lastSent);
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
    if (blocks.isEmpty()) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] No blocks to include in sync_response for" << peerId
                             << "request" << requestId << "latest_block" << height;
    }
    const QJsonObject advert = m_chain.validatorAdvert();
    for (auto it = advert.constBegin(); it != advert.constEnd(); ++it) {
        response.insert(it.key(), it.value());
    }
    // The blocks' texts are put into the answer's text as they are, never parsed here.
    const QByteArray text = CompactJson::writeWithTextArray(response, QStringLiteral("blocks"), blocks);
    m_answerBudget.charge(peerId, lastSent + 1 - quint64(blocks.size()), blocks, text.size(), nowMs);

    qCDebug(lcPeerInput) << "[BlockchainStorage] Dispatching sync_response to" << peerId << "request"
                         << requestId << "block_count" << blocks.size() << "has_more"
                         << (hasMore ? "true" : "false");
    if (m_network->sendMessageTextToPeer(peerId, text, QStringLiteral("sync_response"))) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] sync_response queued for" << peerId << "request"
                             << requestId << "block_count" << blocks.size();
    } else {
        qWarning() << "[BlockchainStorage] Failed to send sync response to peer" << peerId;
    }
}

void ChainSync::requestForkProbe(const QString& peerId)
{
    // The blocks from maxReorgDepth below the tip on: enough to find a fork point within
    // reach, and to see the peer's branch reach past the local tip when it is longer.
    const quint64 height = m_chain.height();
    const quint64 start = height >= maxReorgDepth ? height - maxReorgDepth + 1 : 1;
    qDebug() << "[BlockchainStorage] Requesting blocks from" << start << "to find common ancestor";
    sendRequest(peerId, start, maxBlocksPerRequest, true, true);
}

void ChainSync::onSyncResponse(const QString& peerId, const QJsonObject& response)
{
    qCDebug(lcPeerInput) << "[BlockchainStorage] onSyncResponse called! peerId =" << peerId;

    const QJsonValue requestIdValue = response.value(QStringLiteral("request_id"));
    const QJsonValue latestHashValue = response.value(QStringLiteral("latest_block_hash"));
    const QJsonValue blocksValue = response.value(QStringLiteral("blocks"));
    const QJsonValue hasMoreValue = response.value(QStringLiteral("has_more"));
    qint64 startBlock = 0;
    qint64 peerHeight = 0;
    const bool readable = requestIdValue.isString()
        && (latestHashValue.isUndefined() || latestHashValue.isString())
        && (blocksValue.isUndefined() || blocksValue.isArray())
        && (hasMoreValue.isUndefined() || hasMoreValue.isBool())
        && readSyncInteger(response.value(QStringLiteral("start_block")), 0, &startBlock)
        && readSyncInteger(response.value(QStringLiteral("latest_block_number")), 0, &peerHeight)
        && peerHeight >= 0 && blocksValue.toArray().size() <= static_cast<qsizetype>(maxBlocksPerRequest)
        && requestIdValue.toString().size() <= s_maxRequestIdLength;
    if (!readable) {
        qWarning() << "[BlockchainStorage] Ignoring malformed sync_response from" << peerId;
        return;
    }
    const QString requestId = requestIdValue.toString();
    const QString peerTipHash = latestHashValue.toString();
    const QJsonArray blocks = blocksValue.toArray();
    const bool hasMore = hasMoreValue.toBool();

    const QString responseKey = peerId + QLatin1Char('|') + requestId;
    if (m_processedResponses.contains(responseKey)) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Ignoring duplicate sync_response" << requestId << "from"
                             << peerId << "(already processed)";
        return;
    }
    OutstandingRequest request;
    if (!takeRequest(peerId, requestId, &request)) {
        qWarning() << "[BlockchainStorage] Ignoring unsolicited sync_response from" << peerId
                   << "- no request" << requestId.left(40) << "is outstanding for it";
        return;
    }
    if (m_processedResponses.size() >= s_maxProcessedIds) {
        m_processedResponses.clear();
    }
    m_processedResponses.insert(responseKey);
    // This answer ends the wait on that peer: a follow-up may go out at once.
    m_lastBlockRequestTime.remove(peerId);

    const quint64 localHeight = m_chain.height();
    const QString localTipHash = m_chain.tipHash();
    qDebug() << "[BlockchainStorage] onSyncResponse: block_count =" << blocks.size()
             << "request=" << requestId << "start_block=" << startBlock << "peer_height=" << peerHeight
             << "peer_hash=" << shortHash(peerTipHash) << "my_height=" << localHeight
             << "my_hash=" << shortHash(localTipHash);

    // The validator key an answer may carry is for information only: a peer's word replaces
    // no stored key (block keys come from the validators table).
    if (response.contains(QStringLiteral("validatorPublicKey"))) {
        qDebug() << "[BlockchainStorage] onSyncResponse: syncValidatorId="
                 << response.value(QStringLiteral("validatorUserId")).toString().left(64)
                 << "syncValidatorKeyPresent= true (not used)";
    }

    if (request.forkProbe) {
        // A fork is judged on the chain as this node will hold it.
        storeHeldAnswer();
        settleFork(peerId, blocks, hasMore);
        return;
    }

    if (localHeight > 0 && static_cast<quint64>(peerHeight) == localHeight && !peerTipHash.isEmpty()
        && !localTipHash.isEmpty() && peerTipHash != localTipHash) {
        qWarning() << "[BlockchainStorage] DIVERGENCE DETECTED! Same height" << localHeight
                   << "but different hashes: mine=" << localTipHash.left(12)
                   << "... peer=" << peerTipHash.left(12) << "...";
        requestForkProbe(peerId);
        return;
    }

    if (blocks.isEmpty()) {
        qDebug() << "[BlockchainStorage] Received empty sync response from" << peerId;
    }
    storeAnswerBlocks(peerId, blocks, hasMore, static_cast<quint64>(peerHeight), request.sentAtMs);
}

bool ChainSync::linksToLocalChain(const ZirovaBlock& first)
{
    const quint64 number = first.blockNumber();
    const quint64 height = m_chain.height();
    if (number == 0 || number > height + 1) {
        return false;
    }
    const QString parentHash = number - 1 == height ? m_chain.tipHash() : m_chain.hashAt(number - 1);
    return !parentHash.isEmpty() && first.header().previousHash == parentHash;
}

bool ChainSync::askAhead(const QString& peerId, quint64 lastReceived, quint64 peerHeight, qint64 askedAtMs)
{
    QSet<quint64> asked;
    for (const OutstandingRequest& request : std::as_const(m_outstandingRequests)) {
        if (request.peerId == peerId && !request.forkProbe && request.sentAtMs >= askedAtMs) {
            asked.insert(request.startBlock);
        }
    }
    bool nextAsked = false;
    quint64 start = lastReceived + 1;
    for (int range = 0; range < rangesAhead; ++range, start += maxBlocksPerRequest) {
        if (range > 0 && start > peerHeight) {
            break;
        }
        if (!asked.contains(start)) {
            // Only the first follow-up of an answer waits out the throttle; the ranges after it
            // belong to the same pull. Each answer brings at most rangesAhead requests, and only
            // while fewer are outstanding.
            if (!sendRequest(peerId, start, maxBlocksPerRequest, range > 0, false)) {
                break;
            }
        }
        nextAsked = nextAsked || range == 0;
    }
    return nextAsked;
}

void ChainSync::storeAnswerBlocks(
    const QString& peerId, const QJsonArray& blocks, bool hasMore, quint64 peerHeight, qint64 askedAtMs, bool mayProbe)
{
    // Reading a block from its JSON needs nothing but the JSON: an answer's blocks are read
    // on all cores, and kept in the answer's order.
    SyncedChain::OwnedBlocks read(static_cast<size_t>(blocks.size()));
    QThread* const ownThread = QThread::currentThread();
    ParallelWork::forEachIndex(blocks.size(), [this, &blocks, &read, ownThread](qsizetype index) {
        const QJsonValue entry = blocks.at(index);
        if (entry.isObject()) {
            read[size_t(index)] = m_chain.readBlock(entry.toObject());
            if (read[size_t(index)]) {
                read[size_t(index)]->moveToThread(ownThread);
            }
        }
    });
    SyncedChain::OwnedBlocks received;
    for (qsizetype index = 0; index < blocks.size(); ++index) {
        if (!blocks.at(index).isObject()) {
            continue;
        }
        if (!read[size_t(index)]) {
            qWarning() << "[BlockchainStorage] Failed to parse block from sync response";
            continue;
        }
        received.push_back(std::move(read[size_t(index)]));
    }
    const bool consecutive = !received.empty() && isConsecutiveRun(received);
    const bool followsHeld = m_heldAnswer && mayProbe && consecutive && m_heldAnswer->peerId == peerId
        && received.front()->blockNumber() == m_heldAnswer->blocks.back()->blockNumber() + 1
        && received.front()->header().previousHash == m_heldAnswer->blocks.back()->hash();
    if (m_heldAnswer && !followsHeld) {
        storeHeldAnswer();
    }
    // The next ranges are asked for before this one is stored, so the peer prepares and sends
    // them while this node checks and writes: the two overlap instead of taking turns. Only an
    // answer of consecutive blocks that links to the local chain (or to the answer held before
    // it) and reaches past its tip warrants it; if storing it then fails, the answers after it
    // no longer link, ask for nothing more and are refused, which ends the pull.
    bool askedAhead = false;
    if (hasMore && mayProbe && consecutive
        && (followsHeld
            || (received.back()->blockNumber() > m_chain.height() && linksToLocalChain(*received.front())))) {
        askedAhead = askAhead(peerId, received.back()->blockNumber(), peerHeight, askedAtMs);
    }
    bool mayHold = askedAhead;
    if (followsHeld) {
        const SyncedChain::RunResult held = storeHeldAnswer(&received);
        mayHold = mayHold && held.complete && !held.forked;
    }
    if (mayHold && !m_heldAnswer) {
        auto hold = std::make_unique<HeldAnswer>();
        hold->peerId = peerId;
        hold->blocks = std::move(received);
        hold->hasMore = hasMore;
        hold->askedAhead = askedAhead;
        hold->serial = ++m_heldAnswers;
        m_heldAnswer = std::move(hold);
        // The next answer is usually here already, still being opened off this thread.
        QTimer::singleShot(m_heldAnswerWaitMs, m_context, [this, serial = m_heldAnswers] {
            if (m_heldAnswer && m_heldAnswer->serial == serial) {
                storeHeldAnswer();
            }
        });
        return;
    }
    storeRun(peerId, received, hasMore, askedAhead, mayProbe, nullptr);
}

SyncedChain::RunResult ChainSync::storeHeldAnswer(const SyncedChain::OwnedBlocks* following)
{
    if (!m_heldAnswer) {
        return SyncedChain::RunResult();
    }
    // Taken out first: whatever storing it sets off finds nothing held.
    const std::unique_ptr<HeldAnswer> held = std::move(m_heldAnswer);
    return storeRun(held->peerId, held->blocks, held->hasMore, held->askedAhead, true, following);
}

SyncedChain::RunResult ChainSync::storeRun(const QString& peerId, SyncedChain::OwnedBlocks& received,
    bool hasMore, bool askedAhead, bool mayProbe, const SyncedChain::OwnedBlocks* following)
{
    const SyncedChain::RunResult result = m_chain.extendWith(peerId, received, following);
    if (result.forked) {
        if (mayProbe) {
            requestForkProbe(peerId);
        }
        return result;
    }

    if (result.stored > 0) {
        qDebug() << "[BlockchainStorage] Sync from" << peerId << ": stored" << result.stored
                 << "blocks, latestNumber=" << result.highestHeld;
    } else {
        qDebug() << "[BlockchainStorage] No new blocks from peer" << peerId
                 << "highestNumberSeen=" << result.highestHeld;
    }
    m_syncHeight = result.heightAfter;
    m_storedInPull += result.stored;
    // A refused block ends the pull from this peer; the next periodic pass starts again
    // from the first block this node lacks.
    const bool pullGoesOn = result.complete && hasMore && result.highestHeld > 0;
    if (pullGoesOn && !askedAhead) {
        requestBlocksFromPeer(peerId, result.highestHeld + 1, maxBlocksPerRequest, false);
    }
    if (!pullGoesOn && m_storedInPull > 0) {
        m_storedInPull = 0;
        m_chain.pullEnded();
    }
    return result;
}

void ChainSync::settleFork(const QString& peerId, const QJsonArray& blocks, bool hasMore)
{
    // A fork is settled on whole, readable, ascending answers only.
    SyncedChain::OwnedBlocks received;
    for (const QJsonValue& entry : blocks) {
        std::unique_ptr<ZirovaBlock> block = entry.isObject() ? m_chain.readBlock(entry.toObject()) : nullptr;
        if (!block) {
            qWarning() << "[BlockchainStorage] Refusing fork answer from" << peerId << "- unreadable block";
            return;
        }
        received.push_back(std::move(block));
    }

    const quint64 localHeight = m_chain.height();
    const QString localTipHash = m_chain.tipHash();
    size_t forkIndex = received.size();
    for (size_t index = 0; index < received.size(); ++index) {
        const QString localHash = m_chain.hashAt(received[index]->blockNumber());
        if (localHash.isEmpty()) {
            break;
        }
        if (localHash != received[index]->hash()) {
            forkIndex = index;
            break;
        }
    }
    if (forkIndex == received.size()) {
        // No block differs: the peer's answer agrees with (or extends) this chain. Blocks
        // that then fail to link are refused, not probed again, so a peer cannot keep the
        // two nodes asking each other in a circle.
        storeAnswerBlocks(peerId, blocks, hasMore, 0, 0, false);
        return;
    }

    const quint64 forkHeight = received[forkIndex]->blockNumber();
    if (forkHeight == 0 || localHeight - forkHeight + 1 > maxReorgDepth) {
        qWarning() << "[BlockchainStorage] Fork at block" << forkHeight << "with peer" << peerId
                   << "is out of reach (deeper than" << maxReorgDepth << "blocks); keeping the local chain";
        return;
    }
    const QString forkParentHash = m_chain.hashAt(forkHeight - 1);
    const QList<const ZirovaBlock*> branch = pointersOf(received, forkIndex);
    const QString refusal = forkParentHash.isEmpty() ? QStringLiteral("the fork parent is not stored")
                                                     : m_chain.branchRefusal(branch, forkParentHash);
    if (!refusal.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing fork from peer" << peerId << "at block" << forkHeight
                   << "-" << refusal << "; nothing reverted";
        return;
    }

    // Only blocks checked above count: the tip the peer claims decides nothing.
    const ZirovaBlock* peerTip = branch.last();
    const bool peerWins = peerChainWins(peerTip->blockNumber(), peerTip->hash(), localHeight, localTipHash);
    qWarning() << "[BlockchainStorage] Fork at block" << forkHeight
               << "- peer_hash=" << peerTip->hash().left(12) << "..."
               << "my_hash=" << localTipHash.left(12) << "..."
               << "winner=" << (peerWins ? "PEER" : "LOCAL");

    if (!peerWins) {
        // The peer will adopt this chain from its own pulls; its transactions that this
        // chain lacks wait here for a block, validated like any other.
        const int merged = m_chain.adoptTransactionsOf(branch);
        qInfo() << "[BlockchainStorage] Our chain wins fork - merged" << merged
                << "unique peer transactions to pending pool";
        return;
    }

    if (!m_chain.reorganiseTo(forkHeight, branch)) {
        qWarning() << "[BlockchainStorage] Reorganisation from block" << forkHeight
                   << "failed - the local chain is unchanged";
        return;
    }
    m_syncHeight = m_chain.height();
    if (hasMore) {
        requestBlocksFromPeer(peerId, m_syncHeight + 1, maxBlocksPerRequest, false);
    }
}

void ChainSync::forgetOldAnswers()
{
    if (!m_processedRequests.isEmpty()) {
        qDebug() << "[BlockchainStorage] Cleanup: Clearing" << m_processedRequests.size()
                 << "processed sync requests";
        m_processedRequests.clear();
    }
    if (!m_processedResponses.isEmpty()) {
        qDebug() << "[BlockchainStorage] Cleanup: Clearing" << m_processedResponses.size()
                 << "processed sync responses";
        m_processedResponses.clear();
    }
    const qint64 responseCutoff = QDateTime::currentMSecsSinceEpoch() - s_answerIdleLimitMs;
    for (auto it = m_lastResponseTime.begin(); it != m_lastResponseTime.end();) {
        if (it.value() < responseCutoff) {
            it = m_lastResponseTime.erase(it);
        } else {
            ++it;
        }
    }
}
