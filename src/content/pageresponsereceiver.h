#pragma once

#include "content/pagemessagetransport.h"
#include "core/arrivalorder.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include <functional>
#include <QTimer>

// The asking side of the page messages: sends "page_list_request" and
// "page_content_request", and takes a response only when it answers a request this node
// sent to that peer and has not yet expired, so no peer can push lists or pages on it
// unasked. Received page HTML is bounded in size and sanitised before anybody sees it.
//
// Sanitising a long page costs more than receiving it, so long pages are sanitised on worker
// threads; the pages are still handed on from this object's thread, one by one, in the order
// their answers arrived. Whoever takes community pages may have its own work on each of them
// done on the same worker, right after sanitising, rather than send the page to a worker again.
//
// The names of a peer's pages are remembered per source and community, so a community list
// never replaces the names of the same peer's own pages, and content requests turn a page
// name into the id the list gave for it.
//
// Content requests go out to each peer a window at a time: a few wait for their answers while
// the rest queue here, and each answer (or expiry) lets the next one out. The link stays busy
// without either side holding a whole sync's pages in its buffers, and answers may come in any
// order: each is matched to its request by the page id it names.
class PageResponseReceiver : public QObject
{
    Q_OBJECT

public:
    // Received page content beyond this many bytes of UTF-8 is dropped.
    static constexpr qsizetype MaximumContentBytes = 5 * 1024 * 1024;
    // Outstanding requests expire after this long and are bounded in number.
    static constexpr qint64 RequestLifetimeMs = 60000;
    static constexpr int MaximumOutstandingRequests = 256;
    // Sources remembered, and names taken from one list.
    static constexpr int MaximumRememberedSources = 1024;
    static constexpr int MaximumListEntries = 10000;
    // A page at most this long (UTF-16 code units) is sanitised at once when no page waits for
    // a worker: handing it over would cost more than sanitising it.
    static constexpr qsizetype InlineSanitizeLength = 16 * 1024;
    // Content requests waiting for their answers from one peer at a time, unless the setting
    // says otherwise (1 to MaximumContentRequestWindow).
    static constexpr int DefaultContentRequestWindow = 16;
    static constexpr int MaximumContentRequestWindow = 64;
    static constexpr const char* ContentRequestWindowSetting = "pages/contentRequestWindow";
    // Content requests queued for one peer beyond its window.
    static constexpr int MaximumQueuedContentRequests = 10000;

    // A received page with what is known about where it came from.
    struct ReceivedPage
    {
        QString peerId; // the answering connection's user id (this node's own for its own page re-hosted)
        QString pageName;
        QString pageId;
        QString content; // sanitised
        // The edit metadata comment that was set aside before sanitising and put back after a
        // line feed at the end of content; empty when the page carried none.
        QString editMetadata;
        QString communityId;
        QString lastModified;
        QJsonArray attachments;
        QString visibility; // as the answer says: "public" or "private" ("private" when unsaid)
        bool rehosted = false;
        QString ownerId; // the page's owner as the asking side knows it
        // What the community page work gave for this page on its worker; empty when it did
        // not run (no work set, or a short page sanitised on this object's thread).
        QVariant prepared;
    };
    // Work on a sanitised community page, run on the worker that sanitised it.
    using CommunityPageWork = std::function<QVariant(const ReceivedPage& page)>;

    explicit PageResponseReceiver(PageMessageTransport* transport, QObject* parent = nullptr);
    ~PageResponseReceiver() override;

    void requestPeerPageList(const QString& peerKey);
    void requestCommunityPageList(const QString& peerKey, const QString& communityId);
    void requestPeerPageContent(const QString& peerKey, const QString& pageName);
    // Asks for one of the peer's own pages by the id a share code names; pageName is sent
    // along for older peers and logs.
    void requestPeerPageContentById(const QString& peerKey, const QString& pageId, const QString& pageName);
    void requestCommunityPageContent(
        const QString& peerKey, const QString& communityId, const QString& pageId);
    // Ask a peer for the copies it keeps of another user's pages (while that user is away):
    // the list of its public copies, or one copy.
    void requestPageListVia(const QString& viaPeerKey, const QString& ownerUserId);
    void requestPageContentVia(const QString& viaPeerKey, const QString& ownerUserId, const QString& pageId,
        const QString& pageName);

    void handlePageListResponse(const PageMessagePeer& peer, const QJsonObject& message);
    void handlePageContentResponse(const PageMessagePeer& peer, const QJsonObject& message);

    // Name -> id of the pages the source's last list of that community ("" for its own
    // pages) gave; the source of a re-hosted list is the re-hosting node.
    QMap<QString, QString> peerPageIds(const QString& source, const QString& communityId = QString()) const;
    QMap<QString, QDateTime> peerPageModifiedTimes(
        const QString& source, const QString& communityId = QString()) const;
    // Every source's own-page names, as the pages and peers windows read them.
    QMap<QString, QMap<QString, QString>> getPeerPageIds() const;

    // How long a request waits for its answer (RequestLifetimeMs unless set).
    void setRequestLifetimeMs(qint64 milliseconds);
    // Content requests in flight to one peer at a time (clamped to 1..MaximumContentRequestWindow).
    void setContentRequestWindow(int requests);
    int contentRequestWindow() const;
    // Content requests queued behind the window of this peer (a user id or peer key).
    int queuedContentRequestCount(const QString& peerKey) const;
    // Drops outstanding requests that have expired (done on every send and receipt too).
    void expireRequests();
    int outstandingRequestCount() const;
    // Runs until every page received so far has been handed on (or dropped).
    void waitForPages();
    // Sets the work done with every long community page on its worker; clearing it waits until
    // no work runs any more.
    void setCommunityPageWork(const CommunityPageWork& work);

Q_SIGNALS:
    void peerPageListReceived(const QString& sourceKey, const QList<QString>& pageNames);
    void communityPageListReceived(QString peerId, QString communityId, QList<QString> pageNames);
    void communityPageContentReceived(QString peerId, QString communityId, QString pageName, QString pageId,
        QString content, QString lastModified);
    void peerPageContentWithAttachments(
        QString peerId, QString pageName, QString pageId, QString content, QJsonArray attachments);
    void peerPageContentReceived(const QString& peerId, const QString& pageName, const QString& content);
    // Every accepted page, with what the cache needs to know of it.
    void pageReceived(const PageResponseReceiver::ReceivedPage& page);

private:
    // A received page on its way to being handed on.
    struct Arrival
    {
        ReceivedPage page;
        QString username; // as the answer names its sender, for the log
        qsizetype oversizedBytes = 0; // the UTF-8 size of content over the limit; 0 when within it
    };
    // Bounds and sanitises the content, then does the work on it when given (from any thread).
    static Arrival sanitized(Arrival arrival, const QString& content, const CommunityPageWork& work = {});
    void handOn(const Arrival& arrival);

    enum class RequestKind { List, Content };
    struct OutstandingRequest
    {
        RequestKind kind = RequestKind::List;
        QString peerKey; // the peer the request went to, as the caller named it
        QString connectionKey; // the key of the peer it was sent to, as the network knows it
        QString targetUserId; // its user id as this node knew it
        QString communityId;
        QString pageId;
        QString pageName;
        QString ownerUserId; // set when another node is asked for this owner's page
        qint64 expiresAtMs = 0;
        int answersTaken = 0;
        quint64 serial = 0; // tells two requests for the same page apart
    };
    using SourceKey = QPair<QString, QString>; // source, community id

    QString resolveAndLog(const QString& peerKey, const char* what) const;
    void remember(const OutstandingRequest& request);
    // The outstanding request the answer belongs to, or -1.
    int findRequest(const PageMessagePeer& peer, RequestKind kind, const QJsonObject& message) const;
    int findRequest(const PageMessagePeer& peer, RequestKind kind, const QJsonObject& message,
        const QString& communityId, const QString& pageId, const QString& pageName, bool sameId) const;
    static bool answersPeer(const OutstandingRequest& request, const PageMessagePeer& peer);
    static QString sourceOf(const OutstandingRequest& request, const PageMessagePeer& peer);
    void storeNames(const SourceKey& key, const QMap<QString, QString>& ids,
        const QMap<QString, QDateTime>& times, bool merge);

    static OutstandingRequest newRequest(
        RequestKind kind, const QString& peerKey, const QString& targetUserId);
    // Adds who asks, remembers the request as outstanding and sends it; a content request
    // waits in its peer's queue while that peer's window is full.
    void sendRequest(const QString& target, QJsonObject request, OutstandingRequest outstanding);
    void transmit(const QString& target, QJsonObject request, OutstandingRequest outstanding);
    int contentRequestsInFlight(const QString& target) const;
    // Lets queued content requests out as far as their windows allow, and keeps the expiry
    // timer running while any wait.
    void sendQueued();
    void scheduleExpiry();

    // A content request held back by its peer's window.
    struct QueuedRequest
    {
        QJsonObject request;
        OutstandingRequest outstanding;
    };

    PageMessageTransport* m_transport;
    qint64 m_requestLifetimeMs = RequestLifetimeMs;
    int m_contentRequestWindow = DefaultContentRequestWindow;
    QList<OutstandingRequest> m_outstanding;
    QHash<QString, QList<QueuedRequest>> m_queued; // by target user id, oldest first
    bool m_sendingQueued = false;
    quint64 m_nextSerial = 0;
    QTimer* m_expiryTimer = nullptr;
    QMap<SourceKey, QMap<QString, QString>> m_peerPageIds;
    QMap<SourceKey, QMap<QString, QDateTime>> m_peerPageModifiedTimes;
    QList<SourceKey> m_sourceOrder; // oldest first, for the bound

    CommunityPageWork m_communityPageWork;
    QThreadPool m_sanitizers;
    ArrivalOrder<Arrival> m_arrivals;
};

Q_DECLARE_METATYPE(PageResponseReceiver::ReceivedPage)
