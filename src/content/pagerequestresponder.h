#pragma once

#include "content/pagemessagetransport.h"

#include <QJsonObject>
#include <QList>
#include <QString>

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
class PageRequestResponder
{
public:
    using CommunityAccessCheck = std::function<bool(const QString& userId, const QString& communityId)>;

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
    QList<QJsonObject> answerPageContentRequest(const PageMessagePeer& peer, const QJsonObject& request);

    // Where the files of pageId may be served from to this viewer (verified user id, empty
    // when unverified): the node's own page when the viewer may see it, else a public
    // re-hosted copy's files; empty refuses. With a communityId, only a page of that
    // community this node holds, and only to a verified viewer the community-access check
    // admits, as for the page itself.
    QString attachmentStoreKeyFor(
        const QString& pageId, const QString& viewerUserId, const QString& communityId = QString()) const;

private:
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
};
