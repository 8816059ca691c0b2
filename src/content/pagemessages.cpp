/*
 * Routes a page message by its "type": the two requests go to the responder, whose answers are
 * returned for sending, and the two responses go to the receiver and yield nothing. The
 * constructor also lets the responder decide from which attachment store, if any, the transfer
 * manager serves a viewer.
 */
#include "content/pagemessages.h"

#include "content/attachmenttransfermanager.h"

namespace {

const QString s_listRequest = QStringLiteral("page_list_request");
const QString s_listResponse = QStringLiteral("page_list_response");
const QString s_contentRequest = QStringLiteral("page_content_request");
const QString s_contentResponse = QStringLiteral("page_content_response");

} // namespace

PageMessages::PageMessages(PageMessageTransport* transport, ContentManager* contentManager,
    ContentCacheManager* cacheManager, AttachmentTransferManager* transferManager, QObject* parent)
    : QObject(parent)
    , m_responder(contentManager, cacheManager, transferManager, transport)
    , m_receiver(transport)
{
    if (transferManager) {
        // The check captures this, so the transfer manager must not call it once this object is
        // gone.
        transferManager->setServingCheck(
            [this](const QString& pageId, const QString& viewerUserId, const QString& communityId) {
                return m_responder.attachmentStoreKeyFor(pageId, viewerUserId, communityId);
            });
    }
}

QStringList PageMessages::messageTypes()
{
    return { s_listRequest, s_listResponse, s_contentRequest, s_contentResponse };
}

QList<QJsonObject> PageMessages::handle(
    const PageMessagePeer& peer, const QJsonObject& message, const PageRequestResponder::Reply& later)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == s_listRequest) {
        return m_responder.answerPageListRequest(peer, message);
    }
    if (type == s_contentRequest) {
        return m_responder.answerPageContentRequest(peer, message, later);
    }
    if (type == s_listResponse) {
        m_receiver.handlePageListResponse(peer, message);
    } else if (type == s_contentResponse) {
        m_receiver.handlePageContentResponse(peer, message);
    }
    // Responses end here, as does a message of an unknown type or of none, which reads as an empty
    // string.
    return {};
}

PageRequestResponder& PageMessages::responder()
{
    return m_responder;
}

PageResponseReceiver& PageMessages::receiver()
{
    return m_receiver;
}
