/*
 * Sets up the exchange of attachment chunks with peers and answers questions about the downloads
 * under way. Setting a network manager builds a transport over it, registers handlers that pass
 * chunk requests and responses on, and arranges for interrupted downloads to resume when a peer
 * connects. The queries read m_downloads, whose key is store key and file id; those given only a
 * page id have to walk the table. Files notices are kept apart from the downloads, in a map and an
 * order list that must name the same pages.
 */
#include "content/attachmenttransfermanager.h"

#include "content/attachmentdigest.h"
#include "content/networkpagetransport.h"
#include "content/pageattachmentmanager.h"
#include "network/networkmanager.h"
#include "network/peermessage.h"

#include <QDebug>
#include <QFile>
#include <QTimer>

#include <chrono>

namespace {

const QString s_chunkRequest = QStringLiteral("attachment_chunk_request");
const QString s_chunkResponse = QStringLiteral("attachment_chunk_response");

} // namespace

RemoteAttachmentInfo RemoteAttachmentInfo::fromJson(const QJsonObject& entry)
{
    RemoteAttachmentInfo info;
    info.fileId = entry.value(QStringLiteral("fileId")).toString();
    info.fileName = entry.value(QStringLiteral("fileName")).toString();
    info.mimeType = entry.value(QStringLiteral("mimeType")).toString();
    // A missing or non-numeric size becomes -1, which keeps it apart from the 0 of an empty file.
    info.sizeBytes = qint64(entry.value(QStringLiteral("sizeBytes")).toDouble(-1));
    info.type = entry.value(QStringLiteral("type")).toString();
    info.sha256 = entry.value(QStringLiteral("sha256")).toString();
    // An entry that is not a string is added as an empty one, so that each hash keeps the index of
    // its chunk.
    for (const QJsonValue& hash : entry.value(QStringLiteral("chunkSha256")).toArray()) {
        info.chunkSha256.append(hash.toString());
    }
    return info;
}

QList<RemoteAttachmentInfo> RemoteAttachmentInfo::listFromJson(const QJsonArray& entries)
{
    QList<RemoteAttachmentInfo> list;
    for (const QJsonValue& entry : entries) {
        list.append(fromJson(entry.toObject()));
    }
    return list;
}

AttachmentTransferManager::AttachmentTransferManager(QObject* parent)
    : QObject(parent)
    , m_stallTimer(new QTimer(this))
    , m_clock([] {
        // The steady clock does not jump when the system time is set, so such a change cannot pass
        // for a stall.
        return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    })
{
    m_stallTimer->setInterval(StallIntervalMs);
    m_stallTimer->setSingleShot(false);
    connect(m_stallTimer, &QTimer::timeout, this, &AttachmentTransferManager::onStallTimer);
    m_waitingTimer = new QTimer(this);
    // Fires once per start, so serveWaiting runs again only if the timer is started again.
    m_waitingTimer->setSingleShot(true);
    connect(m_waitingTimer, &QTimer::timeout, this, &AttachmentTransferManager::serveWaiting);
}

AttachmentTransferManager::~AttachmentTransferManager()
{
    m_stallTimer->stop();
}

void AttachmentTransferManager::setNetworkManager(NetworkManager* networkManager)
{
    // Setting the same manager again must not connect the signal or register the handlers a second
    // time.
    if (m_networkManager == networkManager) {
        return;
    }
    // On the first call the connection is still empty and disconnecting it does nothing.
    disconnect(m_peerConnected);
    m_networkManager = networkManager;
    // The old transport was built on the previous manager, so it goes even when no new one
    // follows.
    m_networkTransport.reset();
    if (!networkManager) {
        return;
    }
    // Queued: a resumed download sends at once, which must not happen inside the network
    // manager's own signal.
    m_peerConnected = connect(networkManager, &LedgerNetwork::peerConnected, this,
        &AttachmentTransferManager::resumeInterruptedDownloads, Qt::QueuedConnection);
    m_networkTransport = std::make_unique<NetworkPageTransport>(networkManager);
    // The sender is the connection the message came on; "senderId" in the body is only
    // checked for presence, as older peers expect.
    const auto handle = [this](const PeerMessage& message, bool request) {
        const QString& type = request ? s_chunkRequest : s_chunkResponse;
        if (message.body.value(QStringLiteral("senderId")).toString().isEmpty()) {
            qWarning().noquote() << QStringLiteral("[NetworkManager] %1 missing senderId").arg(type);
            return;
        }
        if (request) {
            handleChunkRequest(message);
        } else {
            handleChunkResponse(message);
        }
    };
    // Each handler holds its own copy of handle, since the local one ends with this method.
    networkManager->registerMessageHandler(
        s_chunkRequest, this, [handle](const PeerMessage& message) { handle(message, true); });
    networkManager->registerMessageHandler(
        s_chunkResponse, this, [handle](const PeerMessage& message) { handle(message, false); });
}

void AttachmentTransferManager::setAttachmentManager(PageAttachmentManager* attachmentManager)
{
    m_attachmentManager = attachmentManager;
}

NetworkManager* AttachmentTransferManager::networkManager() const
{
    return m_networkManager;
}

PageAttachmentManager* AttachmentTransferManager::attachmentManager() const
{
    return m_attachmentManager.data();
}

void AttachmentTransferManager::setTransport(PageMessageTransport* transport)
{
    m_transport = transport;
}

PageMessageTransport* AttachmentTransferManager::transport() const
{
    // A transport set by hand wins over the network manager's; the result is null when there is
    // neither, so callers have to check it.
    return m_transport ? m_transport : m_networkTransport.get();
}

void AttachmentTransferManager::setServingCheck(const ServingCheck& check)
{
    m_servingCheck = check;
}

void AttachmentTransferManager::setConsentCheck(const ConsentCheck& check)
{
    m_consentCheck = check;
}

void AttachmentTransferManager::setStallInterval(int milliseconds)
{
    // Raised to at least 10 ms, as a timer with interval 0 would fire on every pass of the event
    // loop.
    m_stallTimer->setInterval(qMax(10, milliseconds));
}

void AttachmentTransferManager::setClock(const Clock& clock)
{
    m_clock = clock;
}

void AttachmentTransferManager::setServeRate(int burst, int chunksPerSecond)
{
    m_serveBurst = qMax(1, burst);
    m_serveChunksPerSecond = qMax(1, chunksPerSecond);
    // Allowances counted under the old limits are dropped, so every connection starts afresh under
    // the new ones.
    m_serveBuckets.clear();
}

void AttachmentTransferManager::setTransferDirectory(const QString& directory)
{
    m_transferDirectory = directory;
}

QString AttachmentTransferManager::remoteStoreKey(const QString& ownerId, const QString& pageId)
{
    // Length-prefixed, so that no two (owner, page) pairs share a key.
    const QString pair = QString::number(ownerId.size()) + QLatin1Char(':') + ownerId + pageId;
    // Owner "ab" with page "c" hashes "2:abc", owner "a" with page "bc" hashes "1:abc". The key is
    // 47 characters long whatever the ids are. Files already stored are found by it, so another
    // formula would lose sight of them.
    return QStringLiteral("remote_") + AttachmentDigest::sha256Hex(pair.toUtf8()).left(40);
}

QString AttachmentTransferManager::storeKeyFor(const QString& ownerId, const QString& pageId) const
{
    PageMessageTransport* sender = transport();
    // The node's own user id comes from the transport. While there is none, only an empty owner
    // yields the plain page id.
    if (ownerId.isEmpty() || (sender && ownerId == sender->localUserId())) {
        return pageId;
    }
    return remoteStoreKey(ownerId, pageId);
}

// Compares the page id and not the store key, so a download for any owner's page with that id
// counts.
bool AttachmentTransferManager::isDownloading(const QString& pageId, const QString& fileId) const
{
    return std::any_of(m_downloads.cbegin(), m_downloads.cend(), [&](const AttachmentDownload& download) {
        return download.pageId == pageId && download.fileId == fileId;
    });
}

int AttachmentTransferManager::downloadProgress(const QString& pageId, const QString& fileId) const
{
    for (const AttachmentDownload& download : m_downloads) {
        if (download.pageId == pageId && download.fileId == fileId) {
            return percentOf(download);
        }
    }
    // Distinct from 0, which means a download without a chunk so far.
    return -1;
}

AttachmentTransferManager::Summary AttachmentTransferManager::summary() const
{
    Summary summary;
    for (const AttachmentDownload& download : m_downloads) {
        ++summary.files;
        summary.bytesReceived += download.bytesReceived;
        summary.totalBytes += download.totalSize;
        summary.fileName = download.fileName;
    }
    // The loop overwrites the name for each file, so it only means something when there was
    // exactly one.
    if (summary.files != 1) {
        summary.fileName.clear();
    }
    return summary;
}

qint64 AttachmentTransferManager::bytesUnderWay(const QString& storeKey) const
{
    qint64 bytes = 0;
    for (const QString& fileId : m_pageDownloads.value(storeKey)) {
        const auto found = m_downloads.constFind(DownloadKey(storeKey, fileId));
        if (found != m_downloads.cend()) {
            // Adds the full announced size, not what is left to fetch.
            bytes += found->totalSize;
        }
    }
    return bytes;
}

void AttachmentTransferManager::setFilesNotice(const QString& pageId, const PageFilesNotice& notice)
{
    const auto found = m_filesNotices.constFind(pageId);
    // Clearing a notice that was never set changes nothing, so no signal is sent.
    if (found == m_filesNotices.cend() && notice.kind == PageFilesNotice::None) {
        return;
    }
    // Taking the page out first keeps it in the list once and moves it to the newest end when it
    // is added again.
    m_filesNoticeOrder.removeOne(pageId);
    if (notice.kind == PageFilesNotice::None) {
        m_filesNotices.remove(pageId);
    } else {
        m_filesNotices.insert(pageId, notice);
        m_filesNoticeOrder.append(pageId);
        // With 256 notices held, one for another page drops the page whose notice was set longest
        // ago.
        while (m_filesNoticeOrder.size() > MaxFilesNotices) {
            m_filesNotices.remove(m_filesNoticeOrder.takeFirst());
        }
    }
    // Sent after map and list agree again, so a slot that calls filesNotice gets the new state.
    Q_EMIT filesNoticeChanged(pageId);
}

PageFilesNotice AttachmentTransferManager::filesNotice(const QString& pageId) const
{
    return m_filesNotices.value(pageId);
}

QList<qint64> AttachmentTransferManager::receivedChunks(const QString& pageId, const QString& fileId) const
{
    for (const AttachmentDownload& download : m_downloads) {
        if (download.pageId == pageId && download.fileId == fileId) {
            QList<qint64> chunks(download.receivedChunks.cbegin(), download.receivedChunks.cend());
            // A QSet has no order of its own, and callers are promised ascending indices.
            std::sort(chunks.begin(), chunks.end());
            return chunks;
        }
    }
    return {};
}

int AttachmentTransferManager::percentOf(const AttachmentDownload& download) const
{
    // Counts chunks, not bytes, and multiplies before dividing: 3 of 8 chunks give 300 / 8 = 37,
    // where dividing first would give 0. The test also avoids dividing by zero for a file without
    // chunks.
    return download.totalChunks < 1 ? 0 : int((download.receivedChunks.size() * 100) / download.totalChunks);
}

bool AttachmentTransferManager::isAttachmentAvailable(const QString& pageId, const QString& fileId) const
{
    // The guarded pointer turns null when the store is destroyed, and the answer is then false.
    return m_attachmentManager && m_attachmentManager->attachmentExists(pageId, fileId);
}
