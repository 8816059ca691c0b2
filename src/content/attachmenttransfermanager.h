#pragma once

#include "content/latetickfilter.h"
#include "content/pagefilesnotice.h"
#include "content/pagemessagetransport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class NetworkManager;
class QCryptographicHash;
class PageAttachmentManager;
class QFile;
class QTimer;
struct PeerMessage;

// One attachment as the page's owner announced it with the page.
struct RemoteAttachmentInfo
{
    QString fileId;
    QString fileName;
    QString mimeType;
    qint64 sizeBytes = 0;
    QString type;
    // SHA-256 of the whole file and of each 262144-byte chunk, lower-case hex.
    QString sha256;
    QStringList chunkSha256;

    static RemoteAttachmentInfo fromJson(const QJsonObject& entry);
    static QList<RemoteAttachmentInfo> listFromJson(const QJsonArray& entries);
};

// One file being fetched.
struct AttachmentDownload
{
    QString peerId;
    QString pageId;
    QString storeKey; // the page's key in the attachment store (owner-qualified for remote pages)
    QString ownerId; // whose page it is (empty for a community's page)
    QString communityId; // the community whose page it is; empty for a user's page
    QString fileId;
    QString fileName;
    qint64 totalSize = 0;
    qint64 requestId = 0;
    qint64 totalChunks = 0;
    qint64 nextChunk = 0;
    int inFlight = 0;
    QSet<qint64> receivedChunks;
    QSet<qint64> retryChunks; // refused chunks to ask for again before new ones
    QString tempPath;
    std::shared_ptr<QFile> file;
    qint64 bytesReceived = 0;
    QString sha256;
    QStringList chunkSha256;
    int failedChunks = 0;
    int idleTicks = 0;
    // Stall checks in a row that found bytes from the peer waiting to be read.
    int deferredTicks = 0;
    // Chunks are not asked for until the connection to the peer carries this node's
    // introduction; asked for again once it does.
    bool waitingForIntroduction = false;
    // Since the last chunk came (or the first was asked for), and the link's pace: the
    // running average of the time between chunks. A stall is silence well beyond that pace,
    // so a slow link is not taken for a broken one. In milliseconds of the manager's clock;
    // -1 until the first request.
    qint64 lastProgressAt = -1;
    double chunkIntervalMs = 0;
    // SHA-256 of the file's first hashedChunks chunks, fed as they are written, so that the
    // whole file is checked at the end without reading it again.
    std::shared_ptr<QCryptographicHash> fileHash;
    qint64 hashedChunks = 0;
};

// Moves page attachments between nodes in 262144-byte chunks: it asks the page's owner for
// the files a received page announces and serves the files of this node's pages to peers.
//
// Nothing from a peer is trusted: requests are answered only to the connection that sent
// them, only for pages the serving check lets that connection's verified user see, at most
// MaxChunksPerRequest distinct chunks per request and a bounded rate per connection. Chunks
// beyond the rate wait their turn, a bounded number per connection and in all, so that a
// fast link is paced rather than left to stall until the requester asks again.
// Responses count only from the peer a download asks; every chunk must decode to exactly
// its length and match its announced SHA-256 before it is written, and the whole file its
// SHA-256 before it is imported. Downloads under way when the node stops go on after its
// restart, from the chunks on disk, once their peer is connected again. Ids from peers must
// be safe path components; files of
// another user's page live in the store under a key of owner and page, so they never meet
// the user's own pages. Announced sizes are capped and free space is checked first. A
// download that stops moving ends with attachmentError after a bounded time.
class AttachmentTransferManager : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 ChunkSize = 262144;
    static constexpr int MaxChunksPerRequest = 8;
    static constexpr int StallIntervalMs = 15000;
    // Stall ticks in a row without a written chunk before a download is given up.
    static constexpr int MaxIdleTicks = 8;
    // Stall checks in a row excused because the node itself was kept from running, or because
    // bytes from the peer waited to be read, before silence is judged all the same.
    static constexpr int MaxExcusedTicks = 3;
    // Chunks that fail their check before the file is given up.
    static constexpr int MaxChunkFailures = 3;
    static constexpr qint64 DefaultMaxDownloadBytes = qint64(1) << 30;
    static constexpr const char* MaxDownloadBytesSetting = "attachments/maxDownloadBytes";
    // Chunks each connection may be served: a burst, then this many per second.
    static constexpr int DefaultServeBurst = 256;
    static constexpr int DefaultServeChunksPerSecond = 128;
    static constexpr int MaxFilesNotices = 256;
    // Chunks asked for beyond the rate that wait to be served, per connection and in all;
    // beyond these they are not served (the requester asks again).
    static constexpr int MaxWaitingChunksPerConnection = 64;
    static constexpr int MaxWaitingChunks = 1024;

    // The key in the attachment store under which the files of pageId may be served to a
    // viewer (by verified user id, empty when unverified); empty refuses the request. A
    // request names the community when the page is a community's (empty otherwise).
    using ServingCheck = std::function<QString(
        const QString& pageId, const QString& viewerUserId, const QString& communityId)>;

    // Whether the files of another user's page (owner, page id) must wait for the user's
    // consent to keep that page: while it says so, nothing of them is fetched.
    using ConsentCheck = std::function<bool(const QString& ownerId, const QString& pageId)>;

    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    explicit AttachmentTransferManager(QObject* parent = nullptr);
    ~AttachmentTransferManager() override;

    // Neither is owned; both may be set in any order, and again. Setting the network manager
    // also registers the two chunk messages with it.
    void setNetworkManager(NetworkManager* networkManager);
    void setAttachmentManager(PageAttachmentManager* attachmentManager);
    NetworkManager* networkManager() const;
    // The store set with setAttachmentManager, or null (also once the store is gone).
    PageAttachmentManager* attachmentManager() const;
    // Sends through this transport in place of the network manager's (tests).
    void setTransport(PageMessageTransport* transport);
    // Without a check nothing is served.
    void setServingCheck(const ServingCheck& check);
    // Without a check every page's files are fetched when asked for.
    void setConsentCheck(const ConsentCheck& check);
    void setStallInterval(int milliseconds);
    // Measures stall checks and the pace of chunks by clock in place of the steady clock (tests).
    void setClock(const Clock& clock);
    // What the stall timer runs at each tick; tests run it by hand.
    void onStallTimer();
    void setServeRate(int burst, int chunksPerSecond);
    void setTransferDirectory(const QString& directory);
    // Where unfinished downloads are written, one folder per page.
    QString transferFolder() const;

    // The store key of a page: the page id itself for the node's own pages (no owner, or the
    // node's own user), else a key derived from owner and page id.
    QString storeKeyFor(const QString& ownerId, const QString& pageId) const;
    static QString remoteStoreKey(const QString& ownerId, const QString& pageId);

    // Fetches every announced file not yet in the store from peerId. ownerId names whose page
    // it is; empty means the user behind peerId. A user's page whose files wait for consent
    // (see setConsentCheck) has nothing fetched: downloadsAwaitConsent tells so, as does the
    // page's files notice unless the cache gave one, and the files are asked for again once
    // the page is kept. communityId names the community whose page it is: its files are asked
    // for as that community's and kept under the page id, where this node keeps the files of
    // the community's pages.
    void startDownloads(const QString& peerId, const QString& pageId,
        const QList<RemoteAttachmentInfo>& attachments, const QString& ownerId = QString(),
        const QString& communityId = QString());
    void cancelDownloads(const QString& pageId);
    bool isDownloading(const QString& pageId, const QString& fileId) const;
    // The file's chunk percentage while it downloads, else -1.
    int downloadProgress(const QString& pageId, const QString& fileId) const;
    // The announced sizes of the files of the page under storeKey that are still coming.
    qint64 bytesUnderWay(const QString& storeKey) const;
    // What the windows showing page pageId say of its files (see PageFilesNotice); the content
    // cache sets it as it decides on the page. Only the most recent MaxFilesNotices are kept.
    void setFilesNotice(const QString& pageId, const PageFilesNotice& notice);
    PageFilesNotice filesNotice(const QString& pageId) const;
    // Every download under way taken together, chunks already on disk included.
    struct Summary
    {
        int files = 0;
        qint64 bytesReceived = 0;
        qint64 totalBytes = 0;
        QString fileName; // of one of them, when files is 1
    };
    Summary summary() const;
    bool isAttachmentAvailable(const QString& pageId, const QString& fileId) const;
    // The chunks of the file on disk so far, ascending; empty when it is not downloading.
    QList<qint64> receivedChunks(const QString& pageId, const QString& fileId) const;
    // Goes on with the downloads that an earlier run left unfinished, each once its peer is
    // connected, and asks for the chunks of downloads that waited for their peer's
    // connection; runs by itself whenever a peer connects.
    void resumeInterruptedDownloads();

    void handleChunkRequest(const PeerMessage& message);
    void handleChunkResponse(const PeerMessage& message);

Q_SIGNALS:
    void downloadProgress(const QString& pageId, int overallPercent);
    void attachmentProgress(
        const QString& pageId, const QString& fileId, int percent, qint64 bytesReceived, qint64 totalBytes);
    void attachmentPlayable(const QString& pageId, const QString& fileId, const QString& filePath);
    void attachmentComplete(const QString& pageId, const QString& fileId, const QString& filePath);
    void attachmentError(const QString& pageId, const QString& fileId, const QString& error);
    void allDownloadsComplete(const QString& pageId);
    // The page's files are not fetched until the user agrees to keep the page.
    void downloadsAwaitConsent(const QString& pageId);
    void filesNoticeChanged(const QString& pageId);
    // The chunks just sent to a peer (for diagnostics and tests).
    void chunksServed(const QString& peerId, const QString& pageId, const QString& fileId, const QList<qint64>& indices);

private:
    using DownloadKey = QPair<QString, QString>; // store key, file id

    struct ServeBucket
    {
        double tokens = 0;
        QElapsedTimer refilled;
    };

    // A chunk asked for by peerKey, to be read and sent to it.
    struct ChunkOrder
    {
        QString peerKey;
        QString viewerUserId; // the connection's verified user, for the serving check
        QString communityId;
        QString pageId;
        QString fileId;
        qint64 requestId = 0;
        qint64 index = 0;
        QString recipientId; // the requester's user id, named in the answer
    };

    PageMessageTransport* transport() const;
    // How many of count chunks the connection may be served now (taken from its allowance).
    int takeServeTokens(const QString& peerKey, int count);
    // Reads the chunk from file (open on its path) and sends it; false when it cannot be read.
    bool serveChunk(QFile& file, const ChunkOrder& order);
    // Keeps chunks the allowance did not cover until it does; the number kept.
    int keepWaiting(const QList<ChunkOrder>& orders);
    // Serves the waiting chunks the allowances now cover, and waits again for the rest.
    void serveWaiting();
    void requestNextChunks(AttachmentDownload& download);
    bool writeChunkToDisk(AttachmentDownload& download, qint64 chunkIndex, const QByteArray& bytes);
    // Feeds the running file hash with the chunk just written and any written ones after it.
    void advanceFileHash(AttachmentDownload& download, qint64 chunkIndex, const QByteArray& bytes);
    bool verifyTempFile(AttachmentDownload& download);
    void finaliseDownload(AttachmentDownload& download);
    void finishDownload(const DownloadKey& key);
    void failDownload(const DownloadKey& key, const QString& error);
    void refuseChunk(const DownloadKey& key, qint64 chunkIndex, const QString& why);
    void dropDownload(const DownloadKey& key, bool removeTempFile);
    void checkPageCompletion(const QString& storeKey, const QString& pageId);
    // Keeps the note of the page's unfinished downloads on disk in step with the table.
    void noteUnfinished(const QString& storeKey);
    // Asks for the chunks of the downloads that waited for their connection, where it is ready.
    void askWaitingDownloads();
    DownloadKey findDownload(const QString& pageId, const QString& fileId, const PeerMessage& sender) const;
    int percentOf(const AttachmentDownload& download) const;

    NetworkManager* m_networkManager = nullptr;
    QMetaObject::Connection m_peerConnected;
    QPointer<PageAttachmentManager> m_attachmentManager;
    std::unique_ptr<PageMessageTransport> m_networkTransport;
    PageMessageTransport* m_transport = nullptr;
    ServingCheck m_servingCheck;
    ConsentCheck m_consentCheck;
    QString m_transferDirectory;
    int m_serveBurst = DefaultServeBurst;
    int m_serveChunksPerSecond = DefaultServeChunksPerSecond;
    QHash<QString, ServeBucket> m_serveBuckets;
    QHash<QString, QList<ChunkOrder>> m_waitingChunks; // by connection, in the order asked
    int m_waitingChunkCount = 0;
    QTimer* m_waitingTimer = nullptr;

    QHash<DownloadKey, AttachmentDownload> m_downloads;
    QHash<QString, QSet<QString>> m_pageDownloads; // store key -> file ids
    QSet<DownloadKey> m_playableSent;
    QHash<QString, PageFilesNotice> m_filesNotices; // by page id
    QList<QString> m_filesNoticeOrder; // oldest first
    // Re-asks for chunks that did not come; runs only while downloads are under way.
    QTimer* m_stallTimer = nullptr;
    Clock m_clock;
    LateTickFilter m_stallTicks { MaxExcusedTicks };
};
