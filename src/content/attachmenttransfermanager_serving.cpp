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

#include <set>

namespace {

constexpr int s_maxServeBuckets = 256;

} // namespace

int AttachmentTransferManager::takeServeTokens(const QString& peerKey, int count)
{
    if (!m_serveBuckets.contains(peerKey) && m_serveBuckets.size() >= s_maxServeBuckets) {
        // Forget connections whose allowance has filled up again; they lose nothing.
        for (auto it = m_serveBuckets.begin(); it != m_serveBuckets.end();) {
            const double refill = it->refilled.elapsed() / 1000.0 * m_serveChunksPerSecond;
            it = it->tokens + refill >= m_serveBurst ? m_serveBuckets.erase(it) : std::next(it);
        }
        if (m_serveBuckets.size() >= s_maxServeBuckets) {
            return 0;
        }
    }
    auto found = m_serveBuckets.find(peerKey);
    if (found == m_serveBuckets.end()) {
        found = m_serveBuckets.insert(peerKey, ServeBucket { double(m_serveBurst), {} });
        found->refilled.start();
    }
    ServeBucket& bucket = found.value();
    bucket.tokens = qMin<double>(
        m_serveBurst, bucket.tokens + bucket.refilled.restart() / 1000.0 * m_serveChunksPerSecond);
    const int granted = qMin(count, int(bucket.tokens));
    bucket.tokens -= granted;
    return granted;
}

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
    for (const QJsonValue& element : indices) {
        const double number = element.toDouble(-1);
        if (!element.isDouble() || number < 0 || number >= double(chunks) || number != qint64(number)) {
            continue;
        }
        if (seen.insert(qint64(number)).second) {
            wanted.append(qint64(number));
        }
    }
    // What the connection's allowance does not cover is not served; its requester asks again.
    const int granted = wanted.isEmpty() ? 0 : takeServeTokens(message.peerKey, int(wanted.size()));
    if (granted < wanted.size()) {
        qDebug() << "[AttachmentTransfer] Rate limit: not serving" << wanted.size() - granted << "chunk(s) to"
                 << message.peerKey;
        wanted = wanted.mid(0, granted);
    }
    QList<qint64> served;
    for (const qint64 index : wanted) {
        if (!file.seek(index * ChunkSize)) {
            break;
        }
        const QByteArray bytes = file.read(ChunkSize);
        if (bytes.size() != AttachmentDigest::chunkLength(size, index)) {
            qWarning() << "[AttachmentTransfer] Short read of chunk" << index << "of" << path;
            break;
        }
        // The chunk's bytes go as "data": raw where the connection carries bytes, else Base64.
        const QJsonObject response {
            { QStringLiteral("type"), QStringLiteral("attachment_chunk_response") },
            { QStringLiteral("pageId"), pageId },
            { QStringLiteral("fileId"), fileId },
            { QStringLiteral("chunkIndex"), index },
            { QStringLiteral("requestId"), requestId },
            { QStringLiteral("size"), qint64(bytes.size()) },
            { QStringLiteral("senderId"), sender->localUserId() },
            { QStringLiteral("targetPeerId"), sender->resolveUserId(message.peerKey) },
        };
        sender->sendToPeerWithData(message.peerKey, response, bytes);
        served.append(index);
    }
    qDebug() << "[AttachmentTransfer] Served" << indices.size() << "chunk(s) of" << fileId << "to peer"
             << message.peerKey;
    if (!served.isEmpty()) {
        Q_EMIT chunksServed(message.peerKey, pageId, fileId, served);
    }
}
