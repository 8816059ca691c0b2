// Serving chunks of this node's attachments to peers.
#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageattachmentmanager.h"
#include "core/loggingutils.h"
#include "network/peermessage.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <set>

namespace {

constexpr int s_maxServeBuckets = 256;

} // namespace

// Token bucket for one connection: returns how many of count chunks may go out now, from 0 to
// count, and takes them off the allowance. With a burst of 8 and 4 chunks per second, a bucket at
// 0.5 tokens asked 500 ms later for 5 holds 2.5, grants 2 and keeps 0.5.
int AttachmentTransferManager::takeServeTokens(const QString& peerKey, int count)
{
    if (!m_serveBuckets.contains(peerKey) && m_serveBuckets.size() >= s_maxServeBuckets) {
        // Forget connections whose allowance has filled up again; they lose nothing.
        for (auto it = m_serveBuckets.begin(); it != m_serveBuckets.end();) {
            // elapsed() leaves the clock running, so a bucket that stays loses none of its refill
            // time.
            const double refill = it->refilled.elapsed() / 1000.0 * m_serveChunksPerSecond;
            it = it->tokens + refill >= m_serveBurst ? m_serveBuckets.erase(it) : std::next(it);
        }
        // The table is full of connections still refilling: a newcomer gets nothing now, and its
        // chunks go to the waiting queue.
        if (m_serveBuckets.size() >= s_maxServeBuckets) {
            return 0;
        }
    }
    auto found = m_serveBuckets.find(peerKey);
    if (found == m_serveBuckets.end()) {
        // A new connection starts with the whole burst. Its clock must run before restart() below,
        // which needs a started timer.
        found = m_serveBuckets.insert(peerKey, ServeBucket { double(m_serveBurst), {} });
        found->refilled.start();
    }
    ServeBucket& bucket = found.value();
    // restart() returns the time since the last call and begins again, so no millisecond is
    // credited twice; the cap keeps a long idle time from saving up more than one burst.
    bucket.tokens = qMin<double>(
        m_serveBurst, bucket.tokens + bucket.refilled.restart() / 1000.0 * m_serveChunksPerSecond);
    const int granted = qMin(count, int(bucket.tokens));
    bucket.tokens -= granted;
    return granted;
}

// Reads one chunk and hands it to the transport. The file must be open already. False means
// nothing was sent; true does not say that the chunk arrived.
bool AttachmentTransferManager::serveChunk(QFile& file, const ChunkOrder& order)
{
    PageMessageTransport* sender = transport();
    const qint64 size = file.size();
    // The size is read anew because an order may have waited: an index in range when it was asked
    // for can lie past the end by now.
    if (!sender || order.index * ChunkSize >= size || !file.seek(order.index * ChunkSize)) {
        return false;
    }
    const QByteArray bytes = file.read(ChunkSize);
    // The last chunk may be shorter than ChunkSize, so the length is compared with the one due for
    // this index; a partial chunk is not sent.
    if (bytes.size() != AttachmentDigest::chunkLength(size, order.index)) {
        qWarning() << "[AttachmentTransfer] Short read of chunk" << order.index << "of" << file.fileName();
        return false;
    }
    // The chunk's bytes go as "data": raw where the connection carries bytes, else Base64.
    const QJsonObject response {
        { QStringLiteral("type"), QStringLiteral("attachment_chunk_response") },
        { QStringLiteral("pageId"), order.pageId },
        { QStringLiteral("fileId"), order.fileId },
        { QStringLiteral("chunkIndex"), order.index },
        { QStringLiteral("requestId"), order.requestId },
        { QStringLiteral("size"), qint64(bytes.size()) },
        { QStringLiteral("senderId"), sender->localUserId() },
        { QStringLiteral("targetPeerId"), order.recipientId },
    };
    sender->sendToPeerWithData(order.peerKey, response, bytes);
    return true;
}

// Queues the orders the allowance did not cover and returns how many of them are in the queue now,
// those already there included. The list must not be empty and must be for one connection, since
// the first order's peerKey picks the queue.
int AttachmentTransferManager::keepWaiting(const QList<ChunkOrder>& orders)
{
    QList<ChunkOrder>& waiting = m_waitingChunks[orders.first().peerKey];
    int kept = 0;
    for (const ChunkOrder& order : orders) {
        // requestId is part of the match because the reply carries it: the same chunk under a new
        // request is an order of its own.
        const bool known = std::any_of(waiting.cbegin(), waiting.cend(), [&order](const ChunkOrder& other) {
            return other.index == order.index && other.fileId == order.fileId && other.pageId == order.pageId
                && other.requestId == order.requestId;
        });
        if (known) {
            ++kept; // asked again while waiting: it is served once
            continue;
        }
        // The first order without room ends the loop, so those kept are the earliest asked.
        if (waiting.size() >= MaxWaitingChunksPerConnection || m_waitingChunkCount >= MaxWaitingChunks) {
            break;
        }
        waiting.append(order);
        ++m_waitingChunkCount;
        ++kept;
    }
    // The lookup above creates a missing queue. An empty one must not stay: handleChunkRequest
    // takes the mere presence of the key as chunks waiting and would grant this connection nothing
    // at once.
    if (waiting.isEmpty()) {
        m_waitingChunks.remove(orders.first().peerKey);
    }
    // A running timer is left alone, or frequent requests would keep pushing it back. At 50 chunks
    // per second the wait is 20 ms; above 1000 the division gives 0, which is raised to 1.
    if (m_waitingChunkCount > 0 && !m_waitingTimer->isActive()) {
        // About when the next chunk's allowance comes back.
        m_waitingTimer->start(qMax(1, 1000 / m_serveChunksPerSecond));
    }
    return kept;
}

// Sends from each queue what its connection's allowance covers by now, in the order asked, and
// starts the timer again while something is left.
void AttachmentTransferManager::serveWaiting()
{
    if (!transport() || !m_attachmentManager) {
        m_waitingChunks.clear();
        m_waitingChunkCount = 0;
        return;
    }
    // A copy of the keys, because the loop takes queues out of the map and puts them back.
    const QStringList peers = m_waitingChunks.keys();
    for (const QString& peerKey : peers) {
        // The queue leaves the map together with its share of the count. With 5 waiting and 2
        // granted, the count falls by 5 here and rises by 3 below.
        QList<ChunkOrder> waiting = m_waitingChunks.take(peerKey);
        m_waitingChunkCount -= int(waiting.size());
        const int granted = takeServeTokens(peerKey, int(waiting.size()));
        QFile file;
        for (int position = 0; position < granted; ++position) {
            const ChunkOrder& order = waiting.at(position);
            // Asked again for each file, as for a new request: the page may have been made
            // private, or its file removed, while its chunks waited.
            if (position == 0 || order.pageId != waiting.at(position - 1).pageId
                || order.fileId != waiting.at(position - 1).fileId) {
                // QFile must be closed before it gets another name. If the check then refuses, the
                // file stays closed and its further chunks are skipped without asking again.
                file.close();
                const QString storeKey = m_servingCheck
                    ? m_servingCheck(order.pageId, order.viewerUserId, order.communityId)
                    : QString();
                file.setFileName(storeKey.isEmpty() ? QString()
                                                    : m_attachmentManager->getAttachmentPath(storeKey, order.fileId));
                if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) {
                    qDebug() << "[AttachmentTransfer] Not serving a waiting chunk of" << order.fileId
                             << "- the file may no longer be served to" << peerKey;
                }
            }
            if (file.isOpen() && serveChunk(file, order)) {
                Q_EMIT chunksServed(peerKey, order.pageId, order.fileId, { order.index });
            }
        }
        // Granted orders leave the queue whether they were sent or not, so a file that is gone
        // cannot hold up those behind it.
        waiting.remove(0, granted);
        if (!waiting.isEmpty()) {
            m_waitingChunkCount += int(waiting.size());
            m_waitingChunks.insert(peerKey, waiting);
        }
    }
    if (m_waitingChunkCount > 0) {
        m_waitingTimer->start(qMax(1, 1000 / m_serveChunksPerSecond));
    }
}

// Checks the ids, the connection and the number of chunks first, then the right to view, and only
// then touches the file. What the allowance covers is sent before this returns; the rest goes to
// keepWaiting.
void AttachmentTransferManager::handleChunkRequest(const PeerMessage& message)
{
    PageMessageTransport* sender = transport();
    if (!sender || !m_attachmentManager) {
        return;
    }
    const QJsonObject& request = message.body;
    const QString pageId = request.value(QStringLiteral("pageId")).toString();
    const QString fileId = request.value(QStringLiteral("fileId")).toString();
    const QString communityId = request.value(QStringLiteral("communityId")).toString();
    const qint64 requestId = qint64(request.value(QStringLiteral("requestId")).toDouble());
    const QJsonArray indices = request.value(QStringLiteral("chunkIndices")).toArray();
    if (pageId.isEmpty() || fileId.isEmpty()) {
        qWarning() << "[AttachmentTransfer] Invalid chunk request — missing pageId/fileId";
        return;
    }
    if (message.peerKey.isEmpty()) {
        qWarning() << "[AttachmentTransfer] Refusing a chunk request from a connection that has not introduced itself";
        return;
    }
    if (!HtmlSanitizer::isSafePathComponent(pageId) || !HtmlSanitizer::isSafePathComponent(fileId)
        || (!communityId.isEmpty() && !HtmlSanitizer::isSafePathComponent(communityId))) {
        qWarning().noquote() << QStringLiteral("[AttachmentTransfer] Refusing a chunk request with an unsafe id from %1")
                                    .arg(loggableText(message.peerKey, 40));
        return;
    }
    if (indices.size() > MaxChunksPerRequest) {
        qWarning() << "[AttachmentTransfer] Refusing a chunk request for" << indices.size() << "chunks from"
                   << message.peerKey << "- at most" << MaxChunksPerRequest << "are served at once";
        return;
    }
    // The viewer is the message's verifiedUserId, not something the request body claims. An empty
    // key means refused, which is also the result when no check is set.
    const QString storeKey
        = m_servingCheck ? m_servingCheck(pageId, message.verifiedUserId, communityId) : QString();
    if (storeKey.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[AttachmentTransfer] Refusing chunks of page %1%2 to %3 - that viewer may not see the page")
                                    .arg(pageId,
                                        communityId.isEmpty() ? QString() : QStringLiteral(" of community ") + communityId,
                                        loggableText(message.peerKey, 40));
        return;
    }
    const QString path = m_attachmentManager->getAttachmentPath(storeKey, fileId);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        qWarning() << "[AttachmentTransfer] Chunk request for missing attachment" << fileId << "page" << pageId;
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "[AttachmentTransfer] Cannot open attachment file" << path;
        return;
    }
    // Distinct, in-range indices only, in the order asked; the range is checked before any
    // multiplication so that no index can overflow an offset.
    const qint64 size = file.size();
    const qint64 chunks = AttachmentDigest::chunkCount(size);
    std::set<qint64> seen;
    QList<qint64> wanted;
    // A file of 3 chunks asked for [2, 0, 2, 3, 1.5] yields 2 and 0: the second 2 is a repeat, 3
    // is out of range and 1.5 is not whole.
    for (const QJsonValue& element : indices) {
        const double number = element.toDouble(-1);
        if (!element.isDouble() || number < 0 || number >= double(chunks) || number != qint64(number)) {
            continue;
        }
        if (seen.insert(qint64(number)).second) {
            wanted.append(qint64(number));
        }
    }
    // What the connection's allowance does not cover now waits for it, as far as there is room,
    // behind what waits already.
    const int granted = wanted.isEmpty() || m_waitingChunks.contains(message.peerKey)
        ? 0
        : takeServeTokens(message.peerKey, int(wanted.size()));
    // One order is reused with just its index changing. It carries the viewer and the community so
    // that serveWaiting can repeat the permission check later.
    ChunkOrder order { message.peerKey, message.verifiedUserId, communityId, pageId, fileId, requestId, 0,
        sender->resolveUserId(message.peerKey) };
    QList<ChunkOrder> later;
    for (qsizetype position = granted; position < wanted.size(); ++position) {
        order.index = wanted.at(position);
        later.append(order);
    }
    if (!later.isEmpty()) {
        const int kept = keepWaiting(later);
        qDebug() << "[AttachmentTransfer] Rate limit:" << kept << "chunk(s) to" << message.peerKey
                 << "wait their turn," << later.size() - kept << "not served";
    }
    QList<qint64> served;
    for (qsizetype position = 0; position < granted; ++position) {
        order.index = wanted.at(position);
        if (!serveChunk(file, order)) {
            break;
        }
        served.append(order.index);
    }
    qDebug() << "[AttachmentTransfer] Served" << indices.size() << "chunk(s) of" << fileId << "to peer"
             << message.peerKey;
    if (!served.isEmpty()) {
        Q_EMIT chunksServed(message.peerKey, pageId, fileId, served);
    }
}
