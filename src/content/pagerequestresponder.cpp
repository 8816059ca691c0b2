/*
 * Answers other nodes' requests for page lists and page content, from this node's own pages and
 * from the cached copies it may pass on. Access is judged by the user id the connection proved;
 * the "peerId" in a message is mainly echoed back. A content request passes its checks first and
 * is then answered at once by answerWithPage() or, for a large community page, prepared by
 * readStoredPage() on a pool thread and finished through the caller's reply. Both ways build the
 * answer with pageAnswer() and add the page's files with addAttachments(), which may also put
 * local pictures into the attachment store.
 */
#include "content/pagerequestresponder.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageattachmentmanager.h"
#include "core/datapathmanager.h"
#include "content/jsonobjectfile.h"
#include "network/jsonobjectscan.h"
#include "core/loggingutils.h"
#include "network/compactjson.h"
#include "platform/filestamp.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <string.h>

// One or more lines per page request answered and per page received; their own category, so
// that a node serving many pages formats none of them unless they are asked for.

namespace {

const QString s_listResponseType = QStringLiteral("page_list_response");
const QString s_contentResponseType = QStringLiteral("page_content_response");
const QString s_servedPublic = QStringLiteral("public");
const QString s_servedPrivate = QStringLiteral("private");

// Qt's search for needles this short walks a long page byte by byte; glibc's memmem scans
// it many bytes at a time.
bool holds(QByteArrayView memberText, QByteArrayView needle)
{
    // Both lengths are passed, so neither view has to end in a null byte.
    return memmem(memberText.data(), size_t(memberText.size()), needle.data(), size_t(needle.size())) != nullptr;
}

QString memberText(const QJsonObject& message, const char* key)
{
    const QJsonValue value = message.value(QLatin1String(key));
    // A member of another type counts as missing: a "pageName" of 5 reads as empty and is turned
    // down like an absent one.
    return value.isString() ? value.toString() : QString();
}

// Every src attribute value of a page, as pictures are named in it.
const QRegularExpression& sourcePattern()
{
    // Capture 1 is the bare value, capture 0 the whole attribute with its quotes, which is what
    // withLocalImagesAsAttachments() replaces. For src='a.png' they are a.png and src='a.png'. An
    // empty value does not match.
    static const QRegularExpression pattern(QStringLiteral("src=[\"']([^\"']+)[\"']"));
    return pattern;
}

QString defaultImagesFolder()
{
    DataPathManager* paths = DataPathManager::instance();
    // With an empty folder isInsideImagesFolder() accepts no path, so no local picture is sent.
    return paths ? paths->path(DataPathManager::Images) : QString();
}

} // namespace

PageRequestResponder::PageRequestResponder(ContentManager* contentManager, ContentCacheManager* cacheManager,
    AttachmentTransferManager* transferManager, PageMessageTransport* transport)
    : m_contentManager(contentManager)
    , m_cacheManager(cacheManager)
    , m_transferManager(transferManager)
    , m_transport(transport)
    , m_imagesFolder(defaultImagesFolder())
{ }

void PageRequestResponder::setContentManager(ContentManager* contentManager)
{
    m_contentManager = contentManager;
}

void PageRequestResponder::setCacheManager(ContentCacheManager* cacheManager)
{
    m_cacheManager = cacheManager;
}

void PageRequestResponder::setTransferManager(AttachmentTransferManager* transferManager)
{
    m_transferManager = transferManager;
}

void PageRequestResponder::setCommunityAccessCheck(const CommunityAccessCheck& check)
{
    // Until a check is set, community lists, pages and files are all refused: each place that asks
    // it treats an empty function as a no.
    m_communityAccess = check;
}

void PageRequestResponder::setImagesFolder(const QString& folder)
{
    m_imagesFolder = folder;
}

// ---- page lists ----

QList<QJsonObject> PageRequestResponder::answerPageListRequest(
    const PageMessagePeer& peer, const QJsonObject& request)
{
    qCDebug(lcPeerInput) << "[NetworkManager] Processing page list request";
    const QString requesterId = memberText(request, "peerId");
    if (requesterId.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] Invalid page list request - missing peerId";
        return {};
    }
    const QString targetPeer = memberText(request, "targetPeer");
    const QString communityId = memberText(request, "communityId");
    const QString ownId = m_transport->localUserId();
    QList<QJsonObject> answers;

    if (targetPeer.isEmpty() || targetPeer == ownId) {
        // A community list needs a proven user id and the check's consent, and a refusal ends the
        // whole request. The user's own list needs no such gate, since ownList() judges each page
        // by itself.
        if (!communityId.isEmpty()
            && (peer.verifiedUserId.isEmpty() || !m_communityAccess
                || !m_communityAccess(peer.verifiedUserId, communityId))) {
            qWarning() << "[NetworkManager] Denied community page list for" << loggableText(communityId)
                       << "to unauthorized peer"
                       << loggableText(peer.verifiedUserId.isEmpty() ? peer.peerKey : peer.verifiedUserId);
            return {};
        }
        answers.append(ownList(requesterId, peer.verifiedUserId, communityId));
    }
    // A request without a target can get two answers, this node's own list and the re-hosted one.
    // A target equal to the own id gets only the own list, and another target only the re-hosted
    // pages of that owner.
    const bool askedThisNode = !targetPeer.isEmpty() && targetPeer == ownId;
    if (communityId.isEmpty() && !askedThisNode && m_cacheManager) {
        // The proven id is preferred for leaving out the requester's own pages; the claimed one
        // serves only where nothing was proven.
        const QString requester = peer.verifiedUserId.isEmpty() ? requesterId : peer.verifiedUserId;
        const QJsonObject rehosted = rehostedList(requester, targetPeer);
        // rehostedList() builds a message even when it has no pages; such a message is not sent.
        if (!rehosted.value(QStringLiteral("pageList")).toArray().isEmpty()) {
            answers.append(rehosted);
        }
    }
    return answers;
}

QJsonObject PageRequestResponder::ownList(
    const QString& requesterId, const QString& viewerId, const QString& communityId)
{
    // Keyed by name, so the list goes out in name order.
    QMap<QString, QString> pages;
    // A community's names and times come from the store's summaries, which read a page file
    // again only when it changed: peers ask for lists far more often than pages change.
    QHash<QString, QString> communityTimes;
    if (m_contentManager) {
        if (!communityId.isEmpty()) {
            for (const ContentManager::CommunityPageEntry& entry : m_contentManager->getCommunityPageEntries(communityId)) {
                pages.insert(entry.name, entry.pageId);
                communityTimes.insert(entry.pageId, entry.lastModified);
            }
        } else {
            const QMap<QString, QString> all = m_contentManager->getUserPageNamesAndIds();
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                // Asked with the proven id, which is empty for an unverified peer, and never with
                // the id the message claims.
                if (m_contentManager->canUserViewPage(it.value(), viewerId)) {
                    pages.insert(it.key(), it.value());
                }
            }
        }
    }
    QJsonArray list;
    for (auto it = pages.cbegin(); it != pages.cend(); ++it) {
        QJsonObject entry { { QStringLiteral("name"), it.key() }, { QStringLiteral("id"), it.value() } };
        // m_contentManager needs no null check here: without it pages is empty and the loop does
        // not run.
        const QString lastModified = communityId.isEmpty()
            ? m_contentManager->loadUserPageData(it.value()).value(QStringLiteral("lastModified")).toString()
            : communityTimes.value(it.value());
        if (!lastModified.isEmpty()) {
            entry.insert(QStringLiteral("lastModified"), lastModified);
        }
        list.append(entry);
    }
    QJsonObject response {
        { QStringLiteral("type"), s_listResponseType },
        { QStringLiteral("peerId"), m_transport->localUserId() },
        { QStringLiteral("username"), m_transport->localUsername() },
        { QStringLiteral("requesterId"), requesterId },
        { QStringLiteral("pageList"), list },
    };
    if (!communityId.isEmpty()) {
        response.insert(QStringLiteral("communityId"), communityId);
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Sent own" << (communityId.isEmpty() ? "user" : "community")
                         << "page list with" << list.size() << "pages to peer" << loggableText(requesterId);
    return response;
}

QJsonObject PageRequestResponder::rehostedList(const QString& requesterId, const QString& targetPeer)
{
    const QString ownId = m_transport->localUserId();
    QJsonArray list;
    for (const ContentCacheManager::CachedPageEntry& page : m_cacheManager->getRehostablePageList()) {
        // This node's own pages belong in ownList(), and the requester has no use for copies of
        // its own. With a target named, only that owner's pages remain.
        if (page.ownerId == ownId || page.ownerId == requesterId
            || (!targetPeer.isEmpty() && page.ownerId != targetPeer)) {
            continue;
        }
        list.append(QJsonObject { { QStringLiteral("name"), page.pageTitle },
            { QStringLiteral("id"), page.pageId }, { QStringLiteral("originalOwnerId"), page.ownerId } });
    }
    if (!list.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] Advertised" << list.size() << "re-hosted page(s) to peer"
                             << loggableText(requesterId);
    }
    return QJsonObject {
        { QStringLiteral("type"), s_listResponseType },
        { QStringLiteral("peerId"), ownId },
        { QStringLiteral("rehostedBy"), ownId },
        { QStringLiteral("pageList"), list },
    };
}

// ---- page content ----

QList<QJsonObject> PageRequestResponder::answerPageContentRequest(
    const PageMessagePeer& peer, const QJsonObject& request, const Reply& later)
{
    qCDebug(lcPeerInput) << "[NetworkManager] Processing page content request";
    const QString requesterId = memberText(request, "peerId");
    const QString pageName = memberText(request, "pageName");
    if (requesterId.isEmpty() || pageName.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] Invalid page content request - missing peerId or pageName";
        return {};
    }
    const QString pageId = memberText(request, "pageId");
    const QString lookupId = pageId.isEmpty() ? pageName : pageId;
    // lookupId is checked before any store sees it, whether it came as "pageId" or, when that is
    // missing, as "pageName".
    if (!HtmlSanitizer::isSafePathComponent(lookupId)) {
        qWarning() << "[NetworkManager] Refused page content request for an unsafe page id from"
                   << loggableText(peer.peerKey);
        return {};
    }
    const QString communityId = memberText(request, "communityId");
    const QString targetPeer = memberText(request, "targetPeer");
    const QString ownId = m_transport->localUserId();
    const QString viewerId = peer.verifiedUserId;
    const QString shownViewer = loggableText(viewerId.isEmpty() ? peer.peerKey : viewerId);

    // Ends here either way: a request for another user's page must not fall through to a page of
    // this node that has the same id.
    if (!targetPeer.isEmpty() && targetPeer != ownId) {
        // Another user's page: only a copy that came public is passed on.
        const QJsonObject copy = rehostedContent(request, lookupId, targetPeer);
        if (copy.isEmpty()) {
            return {};
        }
        qCDebug(lcPeerInput) << "[NetworkManager] Re-hosted cached page" << lookupId << "for owner"
                             << loggableText(targetPeer) << "to peer" << shownViewer;
        return { copy };
    }

    if (communityId.isEmpty()) {
        // This check has to come before any reading below, as answerWithPage() does not ask again.
        // A refusal returns nothing, just as a page that is not found does.
        if (!m_contentManager || !m_contentManager->canUserViewPage(lookupId, viewerId)) {
            qWarning() << "[NetworkManager] Denied page" << lookupId << "to unauthorized peer" << shownViewer;
            return {};
        }
    } else if (viewerId.isEmpty() || !m_communityAccess || !m_communityAccess(viewerId, communityId)) {
        qWarning() << "[NetworkManager] Denied community page" << lookupId << "in community"
                   << loggableText(communityId) << "to unauthorized peer" << shownViewer;
        return {};
    }

    // Only a caller that can take a late answer gets this path. Without later, or for a file of at
    // most InlineReadBytes, the page is read before this call returns.
    if (later && m_contentManager && !communityId.isEmpty()) {
        const QString path = m_contentManager->getCommunityPageFilePath(communityId, lookupId);
        if (FileStamp::of(path).size > InlineReadBytes) {
            // Holds its own copies of the peer, the request and the reply, because the references
            // passed in may be gone by the time the reading is done.
            Reading reading;
            reading.peer = peer;
            reading.request = request;
            reading.lookupId = lookupId;
            reading.later = later;
            // The first function runs on a pool thread, so it does not capture this. It gets a
            // Sender taken here and its own Reading, and touches neither the transport nor the
            // managers. The second function uses both and must run where they may be used.
            m_readings.finishOnPool(
                m_readers, &m_readingsContext, m_readings.arrive(),
                [reading, path, sender = sender()]() mutable {
                    readStoredPage(sender, path, &reading);
                    return reading;
                },
                [this](const Reading& read) {
                    // Empty text means there is nothing to serve: the file is missing, could not
                    // be read or holds no HTML. Only the unreadable case leaves an error to log.
                    if (read.contentText.isEmpty()) {
                        if (!read.error.isEmpty()) {
                            qWarning().noquote() << "[NetworkManager] Not serving the stored copy of page"
                                                 << loggableText(read.lookupId) << "- it could not be read:"
                                                 << read.error;
                        }
                        // Nothing here after all: perhaps a re-hosted copy.
                        for (const QJsonObject& answer : answerWithPage(read.peer, read.request, read.lookupId, read.stored)) {
                            read.later(Answer { answer, {}, {} });
                        }
                        return;
                    }
                    qCDebug(lcPeerInput) << "[NetworkManager] Sent content for page" << read.lookupId
                                         << "to peer" << loggableText(read.peer.verifiedUserId);
                    // Only a page with files (or pictures named by paths) needs its answer as an
                    // object here, to add them.
                    const bool mayHaveFiles = m_transferManager && m_transferManager->attachmentManager()
                        && (read.namesImages || !attachmentSummaries(read.lookupId).isEmpty());
                    if (mayHaveFiles) {
                        // The worker leaves html empty when the page names no source, so it is
                        // decoded only now that files make it necessary.
                        const QString html = read.html.isEmpty() ? JsonObjectScan::decoded(read.contentText) : read.html;
                        QJsonObject answer = pageAnswer(sender(), read.request, read.lookupId, read.stored, html);
                        // False means that the files changed nothing, and then the text prepared
                        // on the pool is still the right answer.
                        if (addAttachments(&answer, html, read.lookupId, read.namesImages)) {
                            read.later(Answer { answer, {}, {} });
                            return;
                        }
                    }
                    // An Answer carries either an object or finished text with its message type;
                    // here it is the text.
                    read.later(Answer { {}, read.answerText, s_contentResponseType });
                });
            // Nothing to send yet: the answer comes through later.
            return {};
        }
    }
    // A community page is read once: its content, name and time come from the same copy.
    const QJsonObject stored = m_contentManager && !communityId.isEmpty()
        ? m_contentManager->loadCommunityPageData(communityId, lookupId)
        : QJsonObject();
    return answerWithPage(peer, request, lookupId, stored);
}

PageRequestResponder::Sender PageRequestResponder::sender() const
{
    // Plain copies of both values, so that pageAnswer() can run on the pool without the transport.
    return Sender { m_transport->localUserId(), m_transport->localUsername() };
}

QList<QJsonObject> PageRequestResponder::answerWithPage(
    const PageMessagePeer& peer, const QJsonObject& request, const QString& lookupId, const QJsonObject& stored)
{
    const QString pageName = memberText(request, "pageName");
    const QString communityId = memberText(request, "communityId");
    const QString shownViewer = loggableText(peer.verifiedUserId.isEmpty() ? peer.peerKey : peer.verifiedUserId);
    const QJsonValue storedContent = stored.value(QStringLiteral("content"));
    // A user page is loaded here, while a community page comes in through stored, which the caller
    // has read already. Content that is not a string counts as no page.
    const QString html = !m_contentManager ? QString()
        : communityId.isEmpty()            ? m_contentManager->loadUserPage(lookupId)
                                : (storedContent.isString() ? storedContent.toString() : QString());
    if (html.isEmpty()) {
        // No owner is given, so a copy from any owner with this page id will do.
        const QJsonObject copy = rehostedContent(request, lookupId, QString());
        if (copy.isEmpty()) {
            qCDebug(lcPeerInput) << "[NetworkManager] No content for page" << lookupId << "- not responding";
            return {};
        }
        qCDebug(lcPeerInput) << "[NetworkManager] Served re-hosted cached page" << lookupId << "to peer"
                             << shownViewer;
        return { copy };
    }

    QJsonObject response = pageAnswer(sender(), request, lookupId, stored, html);
    if (communityId.isEmpty()) {
        // Tells the receiver whether it may pass its copy on.
        const bool isPublic = m_contentManager->getPageVisibility(lookupId) == s_servedPublic;
        response.insert(QStringLiteral("visibility"), isPublic ? s_servedPublic : s_servedPrivate);
    }
    // Whether the HTML names local pictures has not been looked into on this path, so the search
    // is always asked for.
    addAttachments(&response, html, lookupId, true);
    qCDebug(lcPeerInput) << "[NetworkManager] Sent content for page" << pageName << "(ID:" << lookupId
                         << ") to peer" << shownViewer;
    return { response };
}

// Uses nothing but its arguments, because readStoredPage() reaches it from a pool thread. Every
// member it sets is a string, and pageAnswerText() depends on that.
QJsonObject PageRequestResponder::pageAnswer(const Sender& sender, const QJsonObject& request,
    const QString& lookupId, const QJsonObject& stored, const QString& html)
{
    QJsonObject response {
        { QStringLiteral("type"), s_contentResponseType },
        { QStringLiteral("peerId"), sender.userId },
        { QStringLiteral("username"), sender.username },
        { QStringLiteral("requesterId"), memberText(request, "peerId") },
        { QStringLiteral("pageName"), memberText(request, "pageName") },
        { QStringLiteral("pageId"), lookupId },
        { QStringLiteral("content"), html },
    };
    const QString communityId = memberText(request, "communityId");
    if (!communityId.isEmpty()) {
        response.insert(QStringLiteral("communityId"), communityId);
        // The stored name replaces the one the requester sent: asked for as "old" and stored as
        // "new", a community page goes out as "new". Without a stored name the requester's stays.
        const QString storedName = stored.value(QStringLiteral("name")).toString();
        if (!storedName.isEmpty()) {
            response.insert(QStringLiteral("pageName"), storedName);
        }
        const QString lastModified = stored.value(QStringLiteral("lastModified")).toString();
        if (!lastModified.isEmpty()) {
            response.insert(QStringLiteral("lastModified"), lastModified);
        }
    }
    return response;
}

// Fills reading for the second half of answerPageContentRequest(). contentText stays empty
// whenever there is nothing to serve, and error tells a failure from a page that is absent or
// empty.
void PageRequestResponder::readStoredPage(const Sender& sender, const QString& path, Reading* reading)
{
    QByteArray bytes;
    const JsonObjectFile::ReadStatus status = JsonObjectFile::readBytes(path, &bytes, &reading->error);
    if (status != JsonObjectFile::ReadStatus::Ok) {
        if (status == JsonObjectFile::ReadStatus::Missing) {
            // A page that is not here is no failure, so it must not be logged as one.
            reading->error.clear();
        }
        return;
    }
    // A stored page whose memberText is well-formed JSON throughout, UTF-8 included, holds its HTML
    // as a JSON string already: that memberText goes into the answer as it is. A "\u" escape (which
    // the store writes for control characters only) could stand for half a character, which
    // the answer's own writing would not pass on as it is: such a page is read whole.
    JsonObjectScan scan;
    const QByteArrayView contentText = scan.scan(bytes) ? scan.stringText(QLatin1StringView("content")) : QByteArrayView();
    // The text includes its quotes, so an empty page is two bytes long and takes the other branch,
    // which ends without content. The search also hits an escaped backslash followed by a "u";
    // that page merely takes the slower way.
    if (contentText.size() > 2 && !holds(contentText, "\\u")) {
        // These are the two members pageAnswer() reads from stored. A missing one is left out, and
        // the answer then has the requested name or no time.
        for (const char* key : { "name", "lastModified" }) {
            const QByteArrayView value = scan.stringText(QLatin1StringView(key));
            if (!value.isEmpty()) {
                reading->stored.insert(QLatin1StringView(key), JsonObjectScan::decoded(value));
            }
        }
        // Copied, because the view must not be used after this function has returned.
        reading->contentText = contentText.toByteArray();
        // Only memberText that names a source can name a picture by its path.
        if (holds(contentText, "src=")) {
            // Decoded only for pages with a source; for others html stays empty, and the follow-up
            // decodes contentText if it needs the HTML after all.
            reading->html = JsonObjectScan::decoded(contentText);
            reading->namesImages = namesLocalImages(reading->html);
        }
    } else {
        // A parse failure leaves its error for the log, while a page whose content is empty or no
        // string leaves none. Both return before contentText is filled.
        if (JsonObjectFile::parse(bytes, &reading->stored, &reading->error) != JsonObjectFile::ReadStatus::Ok) {
            return;
        }
        const QJsonValue content = reading->stored.value(QStringLiteral("content"));
        reading->html = content.isString() ? content.toString() : QString();
        if (reading->html.isEmpty()) {
            return;
        }
        reading->namesImages = namesLocalImages(reading->html);
        // Written back as a JSON string, so that contentText has the same form whichever branch
        // filled it.
        CompactJson::appendString(reading->contentText, reading->html);
    }
    // Writing a long page's memberText costs more than sealing and sending it.
    reading->answerText = pageAnswerText(sender, reading->request, reading->lookupId, reading->stored, reading->contentText);
}

// Gives the members of pageAnswer() as finished JSON, with contentText put in as it stands instead
// of being decoded and escaped again. contentText must therefore be a complete JSON string, quotes
// included.
QByteArray PageRequestResponder::pageAnswerText(const Sender& sender, const QJsonObject& request,
    const QString& lookupId, const QJsonObject& stored, QByteArrayView contentText)
{
    // The answer without its HTML is short: its members are written in their order, with the
    // HTML where its key sorts among them.
    const QString contentKey = QStringLiteral("content");
    // Built with empty HTML: its "content" member only marks the place and is skipped in the loop.
    const QJsonObject rest = pageAnswer(sender, request, lookupId, stored, QString());
    QByteArray memberText;
    memberText.reserve(contentText.size() + 1024);
    bool contentWritten = false;
    // The first member opens the object and each later one gets a comma, which works because the
    // text is empty only before the first.
    const auto append = [&memberText](QStringView key) {
        memberText.append(memberText.isEmpty() ? '{' : ',');
        CompactJson::appendString(memberText, key);
        memberText.append(':');
    };
    for (auto member = rest.constBegin(); member != rest.constEnd(); ++member) {
        if (!contentWritten && member.key() >= contentKey) {
            append(contentKey);
            memberText.append(contentText);
            contentWritten = true;
        }
        if (member.key() != contentKey) {
            append(member.key());
            // toString() turns a value that is not a string into empty text, so a number, array or
            // object added to pageAnswer() would be lost here.
            CompactJson::appendString(memberText, member.value().toString());
        }
    }
    if (!contentWritten) {
        append(contentKey);
        memberText.append(contentText);
    }
    memberText.append('}');
    return memberText;
}

bool PageRequestResponder::addAttachments(
    QJsonObject* answer, const QString& html, const QString& lookupId, bool namesImages)
{
    if (!m_transferManager || !m_transferManager->attachmentManager()) {
        qCDebug(lcPeerInput)
            << "[NetworkManager] AttachmentTransferManager or PageAttachmentManager not available";
        return false;
    }
    // Tells the caller whether the answer now differs from what pageAnswer() made, and so whether
    // text written earlier can still be sent.
    bool changed = false;
    // Must come before the summaries are read: it may add pictures to the store, and the HTML then
    // refers to file ids that the receiver has to find in the list below.
    if (namesImages) {
        const QString content = withLocalImagesAsAttachments(html, lookupId);
        if (content != html) {
            answer->insert(QStringLiteral("content"), content);
            changed = true;
        }
    }
    const QJsonArray attachments = attachmentSummaries(lookupId);
    if (attachments.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] No attachments found for page" << lookupId;
    } else {
        answer->insert(QStringLiteral("attachments"), attachments);
        changed = true;
        qCDebug(lcPeerInput) << "[NetworkManager] Including" << attachments.size()
                             << "attachment metadata entries for page" << lookupId;
    }
    return changed;
}

QJsonObject PageRequestResponder::rehostedContent(
    const QJsonObject& request, const QString& lookupId, const QString& ownerId)
{
    if (!m_cacheManager) {
        return QJsonObject();
    }
    // With an owner the copy must be that owner's; without one the page id alone decides.
    const QString content = ownerId.isEmpty() ? m_cacheManager->getRehostableContentById(lookupId)
                                              : m_cacheManager->getRehostableContent(lookupId, ownerId);
    if (content.isEmpty()) {
        return QJsonObject();
    }
    QJsonObject response {
        { QStringLiteral("type"), s_contentResponseType },
        { QStringLiteral("peerId"), m_transport->localUserId() },
        { QStringLiteral("username"), m_transport->localUsername() },
        { QStringLiteral("requesterId"), memberText(request, "peerId") },
        { QStringLiteral("pageName"), memberText(request, "pageName") },
        { QStringLiteral("pageId"), lookupId },
        { QStringLiteral("rehosted"), true },
        { QStringLiteral("visibility"), s_servedPublic },
        { QStringLiteral("content"), content },
    };
    if (!ownerId.isEmpty()) {
        response.insert(QStringLiteral("ownerId"), ownerId);
    }
    QString owner = ownerId;
    // The request named no owner, so one is looked up among the re-hostable pages, but only to
    // find the files: the answer gets no "ownerId" from it.
    if (owner.isEmpty()) {
        for (const ContentCacheManager::CachedPageEntry& entry : m_cacheManager->getRehostablePageList()) {
            if (entry.pageId == lookupId) {
                owner = entry.ownerId;
                break;
            }
        }
    }
    if (m_transferManager && m_transferManager->attachmentManager() && !owner.isEmpty()) {
        const QJsonArray attachments
            = attachmentSummaries(m_transferManager->storeKeyFor(owner, lookupId));
        if (!attachments.isEmpty()) {
            response.insert(QStringLiteral("attachments"), attachments);
        }
    }
    return response;
}

// Returns the key under which the page's files are stored, or an empty string when the viewer gets
// none. It tries the named community, then this node's own pages, then the re-hostable copies, and
// the first that applies decides.
QString PageRequestResponder::attachmentStoreKeyFor(
    const QString& pageId, const QString& viewerUserId, const QString& communityId) const
{
    if (!m_transferManager) {
        return QString();
    }
    if (!communityId.isEmpty()) {
        const bool admitted = !viewerUserId.isEmpty() && m_communityAccess && m_communityAccess(viewerUserId, communityId);
        const QString file = m_contentManager ? m_contentManager->getCommunityPageFilePath(communityId, pageId) : QString();
        // Being admitted to the community is not enough; the page must be stored in it. Otherwise
        // a member could name the community together with the id of a page from elsewhere and get
        // that page's files.
        const bool held = !file.isEmpty() && QFileInfo(file).isFile();
        return admitted && held ? pageId : QString();
    }
    // Once this node has a page of this id, its own access rule is final: a refusal does not go on
    // to the cached copies.
    if (m_contentManager && !m_contentManager->loadUserPage(pageId).isEmpty()) {
        return m_contentManager->canUserViewPage(pageId, viewerUserId) ? pageId : QString();
    }
    if (m_cacheManager) {
        for (const ContentCacheManager::CachedPageEntry& entry : m_cacheManager->getRehostablePageList()) {
            if (entry.pageId == pageId) {
                return m_transferManager->storeKeyFor(entry.ownerId, pageId);
            }
        }
    }
    return QString();
}

// Needs a transfer manager with an attachment store; callers check for both first.
QJsonArray PageRequestResponder::attachmentSummaries(const QString& pageId) const
{
    // Only these members leave the node. "destFile" and "addedAt", which describe the local copy,
    // are held back, and a member that an entry lacks is not made up.
    static const QStringList sentKeys = { QStringLiteral("fileId"), QStringLiteral("fileName"),
        QStringLiteral("mimeType"), QStringLiteral("sizeBytes"), QStringLiteral("type"),
        QStringLiteral("sha256"), QStringLiteral("chunkSha256") };
    QJsonArray summaries;
    for (const QJsonValue& value : m_transferManager->attachmentManager()->getAttachments(pageId)) {
        const QJsonObject entry = value.toObject();
        QJsonObject summary;
        for (const QString& key : sentKeys) {
            if (entry.contains(key)) {
                summary.insert(key, entry.value(key));
            }
        }
        summaries.append(summary);
    }
    return summaries;
}

bool PageRequestResponder::isInsideImagesFolder(const QString& path) const
{
    // Canonical paths have links and ".." resolved, so a path that starts in the folder but leads
    // out of it does not pass. They are empty for a file that does not exist.
    const QString root = QFileInfo(m_imagesFolder).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    // The slash keeps out neighbours whose names merely begin alike: with the root /data/images,
    // /data/images2/a.png is not inside.
    return !m_imagesFolder.isEmpty() && !root.isEmpty() && !file.isEmpty()
        && file.startsWith(root + QLatin1Char('/'));
}

// Looks at the text alone, never at the disk or the store, so it can run on the pool. True means
// only that some source has no "://"; whether it is a picture that may be sent is settled in
// withLocalImagesAsAttachments().
bool PageRequestResponder::namesLocalImages(const QString& html)
{
    for (QRegularExpressionMatchIterator matches = sourcePattern().globalMatch(html); matches.hasNext();) {
        if (!matches.next().capturedView(1).contains(QLatin1String("://"))) {
            return true;
        }
    }
    return false;
}

QString PageRequestResponder::withLocalImagesAsAttachments(const QString& html, const QString& pageId)
{
    const QRegularExpression& imgSrcPattern = sourcePattern();
    static const QSet<QString> imageSuffixes = { QStringLiteral("png"), QStringLiteral("jpg"),
        QStringLiteral("jpeg"), QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp") };
    PageAttachmentManager* store = m_transferManager->attachmentManager();

    // Finds pictures that were attached earlier, so that serving the same page again reuses their
    // ids instead of storing another copy each time.
    QMap<QString, QString> idByFileName;
    for (const QJsonValue& value : store->getAttachments(pageId)) {
        const QJsonObject entry = value.toObject();
        const QString fileName = entry.value(QStringLiteral("fileName")).toString();
        if (!fileName.isEmpty()) {
            idByFileName.insert(fileName, entry.value(QStringLiteral("fileId")).toString());
        }
    }
    QList<QPair<QString, QString>> replacements;
    QRegularExpressionMatchIterator matches = imgSrcPattern.globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString source = match.captured(1);
        // Sources with a scheme, including those rewritten earlier, are not local paths and stay
        // as they are.
        if (source.contains(QLatin1String("://"))) {
            continue;
        }
        const QFileInfo file(source);
        // Only pictures the user put into the application's own images folder leave this
        // machine; a path that page HTML names anywhere else is never read.
        if (!file.isFile() || !imageSuffixes.contains(file.suffix().toLower())
            || !isInsideImagesFolder(source)) {
            continue;
        }
        QString fileId = idByFileName.value(file.fileName());
        if (fileId.isEmpty()) {
            // Serving a page can thus write to the store, the first time a picture is met. When
            // that fails, the attribute is left unchanged.
            fileId = store->addAttachment(pageId, source);
            if (fileId.isEmpty()) {
                continue;
            }
            // Remembered at once, so that a second tag with the same picture gets this id too.
            idByFileName.insert(file.fileName(), fileId);
            qCDebug(lcPeerInput) << "[NetworkManager] Registered local image as attachment:"
                                 << file.fileName() << fileId;
        }
        // The whole attribute is recorded, not just the path, so the same path in the page's
        // visible text is not touched. The new attribute has double quotes whatever the old one
        // had.
        replacements.append({ match.captured(0), QStringLiteral("src=\"zirova-image://%1\"").arg(fileId) });
    }
    QString rewritten = html;
    for (const auto& replacement : std::as_const(replacements)) {
        // Replaces every occurrence, so for a picture used twice the second, equal entry finds
        // nothing left to change. The work is done on a copy because addAttachments() compares the
        // result with the HTML it passed in.
        rewritten.replace(replacement.first, replacement.second);
    }
    return rewritten;
}
