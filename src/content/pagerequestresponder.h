#pragma once

#include "content/pagemessagetransport.h"
#include "core/arrivalorder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

class AttachmentTransferManager;
class ContentCacheManager;
class ContentManager;

// Answers the page requests of peers ("page_list_request", "page_content_request") from
// the page store, and passes on public copies of other users' pages from the content cache.
//
// Who asks is the connection's verified user id, never an id written in the message: an
// unverified peer sees public pages only, a private page reaches only the users its
// "allowedUsers" name, and a community's pages only those the community-access check
// admits (nobody while no check is set). Copies are passed on only when they came public.
//
// Reading and parsing a long community page costs more than sending it, so where an answer
// may be sent later such pages are read on worker threads, which also write the answer's
// text; their answers then go out from this object's thread in the order the requests came.
class PageRequestResponder
{
public:
    using CommunityAccessCheck = std::function<bool(const QString& userId, const QString& communityId)>;
    // An answer found later: the message, or its compact JSON text already written (then
    // message is empty and type names it).
    struct Answer
    {
        QJsonObject message;
        QByteArray text;
        QString type;
    };
    // Sends an answer found later back on the connection its request came on.
    using Reply = std::function<void(const Answer& answer)>;

    // Community page files at most this large are read at once.
    static constexpr qint64 InlineReadBytes = 16 * 1024;

    PageRequestResponder(ContentManager* contentManager, ContentCacheManager* cacheManager,
        AttachmentTransferManager* transferManager, PageMessageTransport* transport);

    void setContentManager(ContentManager* contentManager);
    void setCacheManager(ContentCacheManager* cacheManager);
    void setTransferManager(AttachmentTransferManager* transferManager);
    void setCommunityAccessCheck(const CommunityAccessCheck& check);
    // Only image files inside this folder are ever turned into attachments when a page is
    // served (by default the "Images" data location).
    void setImagesFolder(const QString& folder);

    // The answers to send back on the connection the request came on, in order; none when
    // the request is refused or names nothing this node holds.
    QList<QJsonObject> answerPageListRequest(const PageMessagePeer& peer, const QJsonObject& request);
    // With later, a long community page is read on a worker thread and its answer goes to
    // later instead of being returned.
    QList<QJsonObject> answerPageContentRequest(
        const PageMessagePeer& peer, const QJsonObject& request, const Reply& later = Reply());

    // Where the files of pageId may be served from to this viewer (verified user id, empty
    // when unverified): the node's own page when the viewer may see it, else a public
    // re-hosted copy's files; empty refuses. With a communityId, only a page of that
    // community this node holds, and only to a verified viewer the community-access check
    // admits, as for the page itself.
    QString attachmentStoreKeyFor(
        const QString& pageId, const QString& viewerUserId, const QString& communityId = QString()) const;

private:
    // Who this node is, as its answers name it.
    struct Sender
    {
        QString userId;
        QString username;
    };
    Sender sender() const;
    // The answers to a content request once the community page (empty for a user's page)
    // is read.
    QList<QJsonObject> answerWithPage(const PageMessagePeer& peer, const QJsonObject& request,
        const QString& lookupId, const QJsonObject& stored);
    // The answer with the page's HTML and what the request and the stored community page say,
    // without what the page store adds; on any thread.
    static QJsonObject pageAnswer(const Sender& sender, const QJsonObject& request, const QString& lookupId,
        const QJsonObject& stored, const QString& html);
    // The same answer as compact JSON text, with the HTML given as its quoted JSON text;
    // every member of the answer is text. On any thread.
    static QByteArray pageAnswerText(const Sender& sender, const QJsonObject& request, const QString& lookupId,
        const QJsonObject& stored, QByteArrayView contentText);
    // Whether the HTML names any picture by a path rather than a URL; on any thread.
    static bool namesLocalImages(const QString& html);
    // Adds the page's attachments, turning the pictures named by paths into attachments first
    // when namesImages says there may be any; true when the answer changed.
    bool addAttachments(QJsonObject* answer, const QString& html, const QString& lookupId, bool namesImages);
    QJsonObject ownList(const QString& requesterId, const QString& viewerId, const QString& communityId);
    QJsonObject rehostedList(const QString& requesterId, const QString& targetPeer);
    QJsonObject rehostedContent(const QJsonObject& request, const QString& lookupId, const QString& ownerId);
    // The page HTML with every src naming an image file of the images folder rewritten to
    // "zirova-image://<file id>" (registering the file as an attachment of the page).
    QString withLocalImagesAsAttachments(const QString& html, const QString& pageId);
    QJsonArray attachmentSummaries(const QString& pageId) const;
    bool isInsideImagesFolder(const QString& path) const;

    ContentManager* m_contentManager;
    ContentCacheManager* m_cacheManager;
    AttachmentTransferManager* m_transferManager;
    PageMessageTransport* m_transport;
    CommunityAccessCheck m_communityAccess;
    QString m_imagesFolder;

    // A page read for a request that is answered later.
    struct Reading
    {
        PageMessagePeer peer;
        QJsonObject request;
        QString lookupId;
        Reply later;
        QJsonObject stored; // the page's name and time at least
        QString html; // the page's, where it had to be read; may be empty all the same
        QByteArray contentText; // the page's HTML as quoted JSON text; empty when it holds none
        QByteArray answerText; // the answer as compact JSON
        QString error; // why a stored copy could not be read
        bool namesImages = false;
    };
    // Reads the stored community page at path for reading's answer; on any thread.
    static void readStoredPage(const Sender& sender, const QString& path, Reading* reading);
    ArrivalOrder<Reading> m_readings;
    QObject m_readingsContext; // where finished readings are answered; gone with this object
    QThreadPool m_readers; // declared last: waits for its readings before the rest goes
};
