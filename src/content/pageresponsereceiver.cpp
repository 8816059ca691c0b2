/*
 * Asks peers for page lists and page contents, matches what comes back to the requests still held,
 * and passes accepted answers on through signals. A public request call builds an
 * OutstandingRequest and goes through sendRequest to transmit, or into a queue for that peer when
 * its window is full. The two handlers look the answer up with findRequest, which ties it to the
 * list of outstanding requests that the window count and the expiry timer also work from. Lists
 * fill the name-to-id maps that later content requests read, so asking by name works best after a
 * list has arrived. Content goes through sanitized, inline or on a worker, and then through
 * handOn, which emits the signals; the request state and the maps are touched outside the worker
 * code.
 */
#include "content/pageresponsereceiver.h"

#include "content/editmetadatacomment.h"
#include "core/loggingutils.h"

#include "content/htmlsanitizer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>

namespace {

const QString s_listRequestType = QStringLiteral("page_list_request");
const QString s_contentRequestType = QStringLiteral("page_content_request");
const QString s_receivedPublic = QStringLiteral("public");
const QString s_receivedPrivate = QStringLiteral("private");
// Names and ids in a list are short; a longer one is not taken.
constexpr qsizetype s_maximumNameLength = 1024;

// A missing field and a field of another JSON type both come out as an empty string, so callers
// test a single case. A number sent as "pageId", for example, is treated as no id at all.
QString responseText(const QJsonObject& message, const char* key)
{
    const QJsonValue value = message.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

qint64 receiverNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Bytes of responseText as UTF-8, without making them.
qsizetype utf8Size(QStringView responseText)
{
    qsizetype bytes = 0;
    // Counts by code unit: "a" adds 1, U+00E9 adds 2, U+20AC adds 3, and a surrogate pair such as
    // U+1F600 adds 4 for its two units.
    for (qsizetype index = 0; index < responseText.size(); ++index) {
        const char16_t code = responseText[index].unicode();
        if (QChar::isHighSurrogate(code) && index + 1 < responseText.size() && QChar::isLowSurrogate(responseText[index + 1].unicode())) {
            bytes += 4;
            // Steps over the low half of the pair, which would otherwise be counted again as a
            // lone surrogate of three bytes.
            ++index;
        } else {
            // A lone surrogate becomes the three bytes of the replacement character.
            bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
        }
    }
    return bytes;
}

} // namespace

PageResponseReceiver::PageResponseReceiver(PageMessageTransport* transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
    , m_expiryTimer(new QTimer(this))
{
    // Registers the type with Qt's meta-object system so that pageReceived can also be delivered
    // over queued connections.
    qRegisterMetaType<PageResponseReceiver::ReceivedPage>();
    bool ok = false;
    const int configured = QSettings().value(QLatin1String(ContentRequestWindowSetting)).toInt(&ok);
    // An absent, non-numeric or non-positive setting gives the default of 16, and the setter
    // clamps the rest, so 500 becomes 64. The setter also reaches scheduleExpiry, which uses the
    // timer, so the timer has to exist by now.
    setContentRequestWindow(ok && configured > 0 ? configured : DefaultContentRequestWindow);
    // A peer that never answers holds its window only until its requests expire.
    m_expiryTimer->setSingleShot(true);
    // A timeout frees the places of expired requests and fills them from the queues. The timer is
    // single-shot, and sendQueued arms it again through scheduleExpiry if requests still wait.
    connect(m_expiryTimer, &QTimer::timeout, this, [this] {
        expireRequests();
        sendQueued();
    });
}

PageResponseReceiver::~PageResponseReceiver()
{
    // The workers hold nothing of this object; their results are dropped with it.
    m_sanitizers.waitForDone();
}

// ---- requests ----

QString PageResponseReceiver::resolveAndLog(const QString& peerKey, const char* what) const
{
    const QString target = m_transport->resolveUserId(peerKey);
    qCDebug(lcPeerInput).noquote()
        << QStringLiteral("[NetworkManager] Requesting %1 from peer").arg(QLatin1String(what)) << target;
    return target;
}

// Expired requests go first so that they don't push out a live one. If 256 are still held, the
// oldest is given up: its answer will then match nothing, and a content request given up this way
// also frees its place in the window.
void PageResponseReceiver::remember(const OutstandingRequest& request)
{
    expireRequests();
    if (m_outstanding.size() >= MaximumOutstandingRequests) {
        m_outstanding.removeFirst();
    }
    m_outstanding.append(request);
}

// Called before answers are matched and before windows are counted, so a late answer finds no
// request and an expired request holds no place.
void PageResponseReceiver::expireRequests()
{
    const qint64 now = receiverNowMs();
    m_outstanding.removeIf([now](const OutstandingRequest& request) { return request.expiresAtMs <= now; });
}

int PageResponseReceiver::outstandingRequestCount() const
{
    return int(m_outstanding.size());
}

void PageResponseReceiver::setRequestLifetimeMs(qint64 milliseconds)
{
    // Takes effect for requests transmitted from now on; those already outstanding keep the expiry
    // time they were given.
    m_requestLifetimeMs = milliseconds;
}

void PageResponseReceiver::setContentRequestWindow(int requests)
{
    // A wider window lets queued requests out at once. A narrower one recalls nothing: going from
    // 16 to 4 with 16 in flight, the next request leaves when fewer than 4 remain.
    m_contentRequestWindow = qBound(1, requests, MaximumContentRequestWindow);
    sendQueued();
}

int PageResponseReceiver::contentRequestWindow() const
{
    return m_contentRequestWindow;
}

int PageResponseReceiver::queuedContentRequestCount(const QString& peerKey) const
{
    // Queues are keyed by user id, so a peer key is resolved first. The const lookup avoids
    // creating an empty queue for a peer that has none.
    const auto queue = m_queued.constFind(m_transport->resolveUserId(peerKey));
    return queue == m_queued.constEnd() ? 0 : int(queue->size());
}

int PageResponseReceiver::contentRequestsInFlight(const QString& target) const
{
    // Counted afresh from the outstanding list instead of kept in a counter, so an answer, an
    // expiry, an eviction or a failed send frees the place without further bookkeeping. List
    // requests take no place in the window.
    return int(std::count_if(m_outstanding.cbegin(), m_outstanding.cend(), [&target](const OutstandingRequest& request) {
        return request.kind == RequestKind::Content && request.targetUserId == target;
    }));
}

// Fills in what is known when the caller asks. The expiry time, serial and connection key are left
// to transmit, because a content request may wait in a queue before it is sent.
PageResponseReceiver::OutstandingRequest PageResponseReceiver::newRequest(
    RequestKind kind, const QString& peerKey, const QString& targetUserId)
{
    OutstandingRequest request;
    request.kind = kind;
    request.peerKey = peerKey;
    request.targetUserId = targetUserId;
    return request;
}

// List requests skip the window and are sent at once. With a window of 16 and 16 content requests
// in flight, the 17th is queued. Later ones join it for as long as anything waits, even if a place
// has come free, so that a new request can't overtake older ones.
void PageResponseReceiver::sendRequest(
    const QString& target, QJsonObject request, OutstandingRequest outstanding)
{
    if (outstanding.kind == RequestKind::Content) {
        expireRequests();
        const auto queue = m_queued.find(target);
        const bool waiting = queue != m_queued.end() && !queue->isEmpty();
        if (waiting || contentRequestsInFlight(target) >= m_contentRequestWindow) {
            if (waiting && queue->size() >= MaximumQueuedContentRequests) {
                qWarning() << "[NetworkManager] Not asking" << target << "for page" << outstanding.pageId << "-"
                           << MaximumQueuedContentRequests << "requests already wait for that peer";
                // The request is given up here with nothing but the warning: no signal tells the
                // caller.
                return;
            }
            m_queued[target].append(QueuedRequest { request, outstanding });
            // The peer may never answer what is in flight, so the timer must run for the queued
            // request to get its turn.
            scheduleExpiry();
            return;
        }
    }
    transmit(target, request, outstanding);
}

void PageResponseReceiver::transmit(const QString& target, QJsonObject request, OutstandingRequest outstanding)
{
    request.insert(QStringLiteral("peerId"), m_transport->localUserId());
    request.insert(QStringLiteral("username"), m_transport->localUsername());
    // The lifetime starts at sending, so time spent in the queue doesn't use it up.
    outstanding.expiresAtMs = receiverNowMs() + m_requestLifetimeMs;
    outstanding.serial = m_nextSerial++;
    // A caller may name the peer by its bare user id; its answer comes under the full key.
    outstanding.connectionKey = m_transport->resolvePeerKey(target);
    // Must come before the send: a synchronous transport can deliver the answer from within
    // sendToPeer, and the handler has to find the request by then.
    remember(outstanding);
    // A list request stays outstanding even when the send reports failure, and leaves the list by
    // expiry at the latest. The code below handles failed content requests.
    if (m_transport->sendToPeer(target, request) || outstanding.kind != RequestKind::Content) {
        return;
    }
    // The peer cannot be reached: neither this request nor those queued behind it will be
    // answered, and none of them may hold a window.
    const quint64 serial = outstanding.serial;
    // Removed by serial and not by position, since handlers that ran during the send may have
    // changed the list.
    m_outstanding.removeIf([serial](const OutstandingRequest& held) { return held.serial == serial; });
    const qsizetype dropped = m_queued.take(target).size();
    qWarning() << "[NetworkManager] Could not ask" << target << "for page" << outstanding.pageId
               << "- dropped" << dropped << "queued page request(s) for that peer";
}

void PageResponseReceiver::sendQueued()
{
    // Answers that come back while a request is being sent (a synchronous transport) let the
    // loop below go on rather than start another.
    if (m_sendingQueued) {
        return;
    }
    m_sendingQueued = true;
    expireRequests();
    bool sent = true;
    while (sent) {
        sent = false;
        // Each pass sends one request and then starts over until a pass finds nothing to send.
        // With a window of 16, 14 in flight and 5 queued for a single peer, two passes send one
        // each, and the third finds the window full and ends the loop with 3 still queued.
        for (auto queue = m_queued.begin(); queue != m_queued.end();) {
            if (queue->isEmpty()) {
                queue = m_queued.erase(queue);
                continue;
            }
            if (contentRequestsInFlight(queue.key()) >= m_contentRequestWindow) {
                ++queue;
                continue;
            }
            const QString target = queue.key();
            // Taken out as a copy before sending, because transmit can drop this peer's whole
            // queue. Taking from the front keeps the order in which the requests were made.
            const QueuedRequest next = queue->takeFirst();
            // An emptied queue is removed so that scheduleExpiry can read a non-empty m_queued as
            // a sign that something waits.
            if (queue->isEmpty()) {
                m_queued.erase(queue);
            }
            // Sending may change the queues: start over afterwards.
            transmit(target, next.request, next.outstanding);
            sent = true;
            break;
        }
    }
    m_sendingQueued = false;
    scheduleExpiry();
}

void PageResponseReceiver::scheduleExpiry()
{
    qint64 earliest = -1;
    // With nothing queued no timer is needed: expired requests are then cleared by the next send
    // or receipt. List requests are left out because they hold no place that a queued request
    // could take.
    if (!m_queued.isEmpty()) {
        for (const OutstandingRequest& request : std::as_const(m_outstanding)) {
            if (request.kind == RequestKind::Content && (earliest < 0 || request.expiresAtMs < earliest)) {
                earliest = request.expiresAtMs;
            }
        }
    }
    if (earliest < 0) {
        m_expiryTimer->stop();
        return;
    }
    // The extra millisecond makes the request surely due when the timer fires: one that expires in
    // 5000 ms gives 5001. A time already past gives 0. The upper bound keeps the value within int;
    // with a longer lifetime set, the timer may fire early, expire nothing and be armed again.
    m_expiryTimer->start(int(qBound<qint64>(0, earliest - receiverNowMs() + 1, RequestLifetimeMs)));
}

void PageResponseReceiver::requestPeerPageList(const QString& peerKey)
{
    requestCommunityPageList(peerKey, QString());
}

void PageResponseReceiver::requestCommunityPageList(const QString& peerKey, const QString& communityId)
{
    const QString target
        = resolveAndLog(peerKey, communityId.isEmpty() ? "page list" : "community page list");
    QJsonObject request { { QStringLiteral("type"), s_listRequestType },
        { QStringLiteral("targetPeer"), target } };
    // For the peer's own list the field is left out. An answer without it reads as an empty
    // community id, which equals the one remembered here, so the two still match.
    if (!communityId.isEmpty()) {
        request.insert(QStringLiteral("communityId"), communityId);
    }
    OutstandingRequest outstanding = newRequest(RequestKind::List, peerKey, target);
    outstanding.communityId = communityId;
    sendRequest(target, request, outstanding);
}

void PageResponseReceiver::requestPageListVia(const QString& viaPeerKey, const QString& ownerUserId)
{
    const QString target = resolveAndLog(viaPeerKey, "copies of another user's page list");
    OutstandingRequest outstanding = newRequest(RequestKind::List, viaPeerKey, target);
    // The message goes to one peer but names the owner as targetPeer. Remembering the owner makes
    // findRequest refuse the asked peer's own list as an answer.
    outstanding.ownerUserId = ownerUserId;
    sendRequest(target,
        QJsonObject {
            { QStringLiteral("type"), s_listRequestType }, { QStringLiteral("targetPeer"), ownerUserId } },
        outstanding);
}

void PageResponseReceiver::requestPeerPageContent(const QString& peerKey, const QString& pageName)
{
    // Without a known list entry the name itself is sent as the id. If the peer's list gave "Home"
    // the id "42", the request carries id "42" and name "Home"; otherwise both are "Home".
    QString pageId = pageName;
    const QMap<QString, QString> names
        = m_peerPageIds.value(SourceKey(m_transport->resolveUserId(peerKey), QString()));
    if (names.contains(pageName)) {
        pageId = names.value(pageName);
        qCDebug(lcPeerInput) << "[NetworkManager] Mapped page name" << pageName << "to page ID" << pageId;
    }
    requestPeerPageContentById(peerKey, pageId, pageName);
}

void PageResponseReceiver::requestPeerPageContentById(
    const QString& peerKey, const QString& pageId, const QString& pageName)
{
    const QString target = resolveAndLog(peerKey, "page content");
    OutstandingRequest outstanding = newRequest(RequestKind::Content, peerKey, target);
    outstanding.pageId = pageId;
    outstanding.pageName = pageName;
    sendRequest(target,
        QJsonObject { { QStringLiteral("type"), s_contentRequestType }, { QStringLiteral("targetPeer"), target },
            { QStringLiteral("pageName"), pageName }, { QStringLiteral("pageId"), pageId } },
        outstanding);
}

void PageResponseReceiver::requestCommunityPageContent(
    const QString& peerKey, const QString& communityId, const QString& pageId)
{
    const QString target = resolveAndLog(peerKey, "community page content");
    QString pageName = pageId;
    const QMap<QString, QString> names = m_peerPageIds.value(SourceKey(target, communityId));
    // The map runs from name to id, so finding the name for an id means searching its values. If
    // two names share the id, the first in key order is taken; if none has it, the id stands in
    // for the name.
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value() == pageId) {
            pageName = it.key();
            break;
        }
    }
    OutstandingRequest outstanding = newRequest(RequestKind::Content, peerKey, target);
    outstanding.communityId = communityId;
    outstanding.pageId = pageId;
    outstanding.pageName = pageName;
    sendRequest(target,
        QJsonObject { { QStringLiteral("type"), s_contentRequestType }, { QStringLiteral("targetPeer"), target },
            { QStringLiteral("communityId"), communityId }, { QStringLiteral("pageName"), pageName },
            { QStringLiteral("pageId"), pageId } },
        outstanding);
}

void PageResponseReceiver::requestPageContentVia(
    const QString& viaPeerKey, const QString& ownerUserId, const QString& pageId, const QString& pageName)
{
    const QString target = resolveAndLog(viaPeerKey, "a copy of another user's page");
    OutstandingRequest outstanding = newRequest(RequestKind::Content, viaPeerKey, target);
    outstanding.pageId = pageId;
    outstanding.pageName = pageName;
    outstanding.ownerUserId = ownerUserId;
    sendRequest(target,
        QJsonObject { { QStringLiteral("type"), s_contentRequestType },
            { QStringLiteral("targetPeer"), ownerUserId }, { QStringLiteral("pageName"), pageName },
            { QStringLiteral("pageId"), pageId } },
        outstanding);
}

// ---- matching answers to requests ----

bool PageResponseReceiver::answersPeer(const OutstandingRequest& request, const PageMessagePeer& peer)
{
    // With a verified user id, an answer over another connection of the same user still matches,
    // since the id alone is enough. Without one, just the keys can be compared: the one the caller
    // used, the bare user id, or the full key noted at sending.
    if (!peer.verifiedUserId.isEmpty()) {
        return peer.verifiedUserId == request.targetUserId || peer.peerKey == request.peerKey;
    }
    return peer.peerKey == request.peerKey || peer.peerKey == request.targetUserId
        || (!request.connectionKey.isEmpty() && peer.peerKey == request.connectionKey);
}

QString PageResponseReceiver::sourceOf(const OutstandingRequest& request, const PageMessagePeer& peer)
{
    // This id becomes the key for stored names and the peer id in the signals, so both follow the
    // verified user whenever there is one.
    return peer.verifiedUserId.isEmpty() ? request.targetUserId : peer.verifiedUserId;
}

int PageResponseReceiver::findRequest(
    const PageMessagePeer& peer, RequestKind kind, const QJsonObject& message) const
{
    const QString communityId = responseText(message, "communityId");
    const QString pageId = responseText(message, "pageId");
    const QString pageName = responseText(message, "pageName");
    // Answers come in any order: the request for the very page the answer names goes first,
    // and only then one that named the page the way an older peer answers (by its name).
    for (const bool sameId : { true, false }) {
        // The exact pass needs an id to compare, so lists and answers without a page id go
        // straight to the looser pass.
        if (sameId && (kind != RequestKind::Content || pageId.isEmpty())) {
            continue;
        }
        const int index = findRequest(peer, kind, message, communityId, pageId, pageName, sameId);
        if (index >= 0) {
            return index;
        }
    }
    return -1;
}

int PageResponseReceiver::findRequest(const PageMessagePeer& peer, RequestKind kind, const QJsonObject& message,
    const QString& communityId, const QString& pageId, const QString& pageName, bool sameId) const
{
    for (int i = 0; i < m_outstanding.size(); ++i) {
        const OutstandingRequest& request = m_outstanding.at(i);
        if (request.kind != kind || request.communityId != communityId || !answersPeer(request, peer)) {
            continue;
        }
        // Suppose requests for ids "7" and "9" are both out under the name "Home", and an answer
        // names id "9". The looser test alone would take the first one by its name; the exact pass
        // has already picked the second.
        if (kind == RequestKind::Content
            && (sameId ? pageId != request.pageId : pageId != request.pageId && pageName != request.pageName)) {
            continue;
        }
        // Asked for another user's page: only a copy of that user's page answers.
        if (!request.ownerUserId.isEmpty()) {
            // The asked peer's own pages would pass the peer check above, so the answer must also
            // be marked as a copy. For content it must name the wanted owner as well.
            const bool copyOfOwnersPage = kind == RequestKind::List
                ? !responseText(message, "rehostedBy").isEmpty()
                : message.value(QStringLiteral("rehosted")).toBool()
                    && responseText(message, "ownerId") == request.ownerUserId;
            if (!copyOfOwnersPage) {
                continue;
            }
        }
        // Requests are held in the order they were sent, so among equal matches the oldest is
        // answered first.
        return i;
    }
    return -1;
}

// ---- page lists ----

void PageResponseReceiver::storeNames(const SourceKey& key, const QMap<QString, QString>& ids,
    const QMap<QString, QDateTime>& times, bool merge)
{
    // A source is entered in the order list once, when first stored, and later lists don't move
    // it. At 1024 sources the one first stored longest ago is dropped from both maps together,
    // which keeps the maps and the order list on the same keys.
    if (!m_peerPageIds.contains(key)) {
        if (m_sourceOrder.size() >= MaximumRememberedSources) {
            const SourceKey oldest = m_sourceOrder.takeFirst();
            m_peerPageIds.remove(oldest);
            m_peerPageModifiedTimes.remove(oldest);
        }
        m_sourceOrder.append(key);
    }
    QMap<QString, QString>& stored = m_peerPageIds[key];
    if (merge) {
        // Earlier names stay, and a name that occurs in both takes the new id.
        stored.insert(ids);
    } else {
        stored = ids;
    }
    m_peerPageModifiedTimes.insert(key, times);
}

void PageResponseReceiver::handlePageListResponse(const PageMessagePeer& peer, const QJsonObject& message)
{
    qCDebug(lcPeerInput) << "[NetworkManager] Processing page list response";
    expireRequests();
    const int index = findRequest(peer, RequestKind::List, message);
    if (index < 0) {
        qCDebug(lcPeerInput)
            << "[NetworkManager] Dropped a page list response that answers no request of this node";
        return;
    }
    OutstandingRequest& request = m_outstanding[index];
    // The source and community are copied out before the request may be removed below, as removal
    // leaves the reference dangling.
    const QString source = sourceOf(request, peer);
    const QString communityId = request.communityId;
    const bool rehosted = !responseText(message, "rehostedBy").isEmpty();
    // A request is answered by the peer's own list and at most one list of copies it keeps.
    if (!rehosted || !request.ownerUserId.isEmpty() || ++request.answersTaken >= 2) {
        m_outstanding.removeAt(index);
    }

    QList<QString> names;
    QMap<QString, QString> ids;
    QMap<QString, QDateTime> times;
    // A missing pageList, or one that is no array, counts as an empty list, which is stored and
    // announced like any other.
    const QJsonArray list = message.value(QStringLiteral("pageList")).toArray();
    for (const QJsonValue& element : list) {
        if (names.size() >= MaximumListEntries) {
            break;
        }
        QString name;
        QString id;
        if (element.isObject()) {
            const QJsonObject entry = element.toObject();
            name = responseText(entry, "name");
            id = responseText(entry, "id");
            const QDateTime modified = QDateTime::fromString(responseText(entry, "lastModified"), Qt::ISODate);
            // A missing or unreadable time leaves the page without an entry in the times map; the
            // page itself is still listed.
            if (modified.isValid()) {
                times.insert(name, modified);
            }
        } else {
            // An entry may also be a plain string, which then serves as both name and id.
            name = element.isString() ? element.toString() : QString();
            id = name;
        }
        if (name.size() > s_maximumNameLength || id.size() > s_maximumNameLength) {
            continue;
        }
        names.append(name);
        ids.insert(name, id);
    }
    // Copies a peer keeps share the key of its own pages, so they are added to its names instead
    // of replacing them. Storing comes before the signals so that a directly connected slot can
    // already ask for a page by its name.
    storeNames(SourceKey(source, communityId), ids, times, rehosted && communityId.isEmpty());

    if (!communityId.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] Received community page list from"
                             << responseText(message, "username") << "(" << source << ") community"
                             << communityId << "with" << names.size() << "pages";
        Q_EMIT communityPageListReceived(source, communityId, names);
        return;
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Received page list from" << responseText(message, "username")
                         << "(" << source << ")" << (rehosted ? "[re-hosted]" : "") << "with" << names.size()
                         << "pages";
    Q_EMIT peerPageListReceived(source, names);
}

QMap<QString, QString> PageResponseReceiver::peerPageIds(
    const QString& source, const QString& communityId) const
{
    return m_peerPageIds.value(SourceKey(source, communityId));
}

QMap<QString, QDateTime> PageResponseReceiver::peerPageModifiedTimes(
    const QString& source, const QString& communityId) const
{
    return m_peerPageModifiedTimes.value(SourceKey(source, communityId));
}

QMap<QString, QMap<QString, QString>> PageResponseReceiver::getPeerPageIds() const
{
    QMap<QString, QMap<QString, QString>> own;
    for (auto it = m_peerPageIds.cbegin(); it != m_peerPageIds.cend(); ++it) {
        // The second half of the key is the community id; it is empty for a source's own pages,
        // and lists of communities are left out.
        if (it.key().second.isEmpty()) {
            own.insert(it.key().first, it.value());
        }
    }
    return own;
}

// ---- page content ----

void PageResponseReceiver::handlePageContentResponse(const PageMessagePeer& peer, const QJsonObject& message)
{
    qCDebug(lcPeerInput) << "[NetworkManager] Processing page content response";
    expireRequests();
    const int index = findRequest(peer, RequestKind::Content, message);
    if (index < 0) {
        qCDebug(lcPeerInput)
            << "[NetworkManager] Dropped a page content response that answers no request of this node";
        return;
    }
    // Taken out of the list before anything else happens, so the same answer sent twice can't use
    // this request twice, and its place is free when sendQueued runs below.
    const OutstandingRequest request = m_outstanding.takeAt(index);

    ReceivedPage page;
    page.peerId = sourceOf(request, peer);
    page.pageName = responseText(message, "pageName");
    page.pageId = responseText(message, "pageId");
    page.communityId = request.communityId;
    page.lastModified = responseText(message, "lastModified");
    page.attachments = message.value(QStringLiteral("attachments")).toArray();
    page.rehosted = message.value(QStringLiteral("rehosted")).toBool(false);
    // Just the exact text "public" makes a page public; a missing, misspelt or differently cased
    // value counts as private.
    page.visibility = responseText(message, "visibility") == s_receivedPublic ? s_receivedPublic : s_receivedPrivate;
    // A copy's owner is whoever the answer names; for any other page it is the user who was asked.
    page.ownerId = page.rehosted ? responseText(message, "ownerId") : request.targetUserId;
    const QString ownId = m_transport->localUserId();
    // This node's own page, come back from a node that keeps a copy, is filed under this node's id
    // and not under that of the peer that sent it.
    if (page.rehosted && !page.ownerId.isEmpty() && page.ownerId == ownId) {
        page.peerId = ownId;
    }

    Arrival arrival;
    arrival.page = page;
    arrival.username = responseText(message, "username");
    // Asked before this page takes its number, so that it tells of the pages ahead and not of this
    // one.
    const bool idle = m_arrivals.isIdle();
    const quint64 number = m_arrivals.arrive();
    const auto handOnReady = [this](const Arrival& ready) { handOn(ready); };
    // While pages wait for workers anyway, even the content is taken out of the message there.
    const QString content = idle ? responseText(message, "content") : QString();
    // A page of 10000 code units that arrives while nothing waits is sanitised here. The same page
    // behind others, or one of 20000 units, goes to the pool; the limit is 16384.
    if (idle && content.size() <= InlineSanitizeLength) {
        m_arrivals.finish(number, sanitized(arrival, content), handOnReady);
    } else {
        // The worker gets copies of all it needs and reads no member of this object. The community
        // work is chosen here, on arrival, so setting another one later doesn't change what this
        // page gets.
        m_arrivals.finishOnPool(
            m_sanitizers, this, number,
            [arrival, content, message, idle,
                work = page.communityId.isEmpty() ? CommunityPageWork() : m_communityPageWork] {
                return sanitized(arrival, idle ? content : responseText(message, "content"), work);
            },
            handOnReady);
    }
    // The request's place in the window goes to the next one for that peer.
    sendQueued();
}

PageResponseReceiver::Arrival PageResponseReceiver::sanitized(
    Arrival arrival, const QString& content, const CommunityPageWork& work)
{
    // Three bytes of UTF-8 at most for each UTF-16 code unit: only long texts are counted.
    const qsizetype bytes = content.size() * 3 <= MaximumContentBytes ? 0 : utf8Size(content);
    if (bytes > MaximumContentBytes) {
        arrival.oversizedBytes = bytes;
        // An oversized page is still returned, without content, so that its arrival number is
        // finished and the pages behind it can be handed on; handOn then drops it.
        return arrival;
    }
    // The authorship comment of community pages survives the sanitiser by standing aside, with
    // the line feed before it, which goes back with it: the page comes out laid out as its
    // editor's node keeps it.
    QString body = content;
    const EditMetadataComment::Span meta = EditMetadataComment::find(body);
    if (meta.found()) {
        arrival.page.editMetadata = body.mid(meta.start, meta.length);
        // If the comment starts at 101 with length 40 and a line feed stands at 100, 41 units are
        // removed from 100 on. A comment at the very start has nothing before it to look at.
        const bool afterLineFeed = meta.start > 0 && body.at(meta.start - 1) == QLatin1Char('\n');
        body.remove(meta.start - (afterLineFeed ? 1 : 0), meta.length + (afterLineFeed ? 1 : 0));
    }
    body = HtmlSanitizer::sanitize(body);
    // The line feed and the comment always go to the end, even when the comment stood elsewhere in
    // the page.
    if (!arrival.page.editMetadata.isEmpty()) {
        body += QLatin1Char('\n') + arrival.page.editMetadata;
    }
    arrival.page.content = body;
    if (work) {
        // Runs last so that the work sees the finished content, with the metadata comment back in
        // place.
        arrival.page.prepared = work(arrival.page);
    }
    return arrival;
}

void PageResponseReceiver::setCommunityPageWork(const CommunityPageWork& work)
{
    if (!work) {
        // Work under way holds a copy of the old one; what its owner gave it must outlive it.
        m_communityPageWork = CommunityPageWork();
        m_sanitizers.waitForDone();
        return;
    }
    // Replacing one work with another doesn't wait. Pages already given to the pool finish with
    // the old one, so whatever that uses must stay alive until they are done.
    m_communityPageWork = work;
}

void PageResponseReceiver::waitForPages()
{
    // Idle workers aren't enough: their results still have to be delivered as events to this
    // object, so both steps repeat until nothing is left. Call it from this object's thread, where
    // its posted events may be sent.
    while (!m_arrivals.isDrained()) {
        m_sanitizers.waitForDone();
        QCoreApplication::sendPostedEvents(this);
    }
}

void PageResponseReceiver::handOn(const Arrival& arrival)
{
    const ReceivedPage& page = arrival.page;
    if (arrival.oversizedBytes > 0) {
        qWarning() << "[NetworkManager] Rejected oversized page content from" << page.peerId << "("
                   << arrival.oversizedBytes << "bytes, limit" << MaximumContentBytes << ")";
        return;
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Received content for page" << page.pageName << "from"
                         << arrival.username << "(" << page.peerId << ")"
                         << "with" << page.attachments.size() << "attachment(s)"
                         << (page.communityId.isEmpty() ? QString()
                                                        : QStringLiteral(" community=") + page.communityId);
    // A page leads to one signal for its kind and then to pageReceived. The community signal
    // carries no attachments, and the plain one for a peer's page carries no page id, so receivers
    // that need those take them from pageReceived.
    if (!page.communityId.isEmpty()) {
        Q_EMIT communityPageContentReceived(
            page.peerId, page.communityId, page.pageName, page.pageId, page.content, page.lastModified);
    } else if (page.attachments.isEmpty()) {
        Q_EMIT peerPageContentReceived(page.peerId, page.pageName, page.content);
    } else {
        Q_EMIT peerPageContentWithAttachments(
            page.peerId, page.pageName, page.pageId, page.content, page.attachments);
    }
    Q_EMIT pageReceived(page);
}
