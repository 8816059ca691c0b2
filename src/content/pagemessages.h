#pragma once

#include "content/pagemessagetransport.h"
#include "content/pagerequestresponder.h"
#include "content/pageresponsereceiver.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

class AttachmentTransferManager;
class ContentCacheManager;
class ContentManager;

// The four page messages as one handler for the network manager: requests are answered by
// the responder, answers go to the receiver. Register it for messageTypes() and send what
// handle() returns, and what it hands to later, back on the connection the message came on.
class PageMessages : public QObject
{
    Q_OBJECT

public:
    PageMessages(PageMessageTransport* transport, ContentManager* contentManager,
        ContentCacheManager* cacheManager, AttachmentTransferManager* transferManager,
        QObject* parent = nullptr);

    static QStringList messageTypes();

    // Without later, every answer is returned.
    QList<QJsonObject> handle(const PageMessagePeer& peer, const QJsonObject& message,
        const PageRequestResponder::Reply& later = PageRequestResponder::Reply());

    PageRequestResponder& responder();
    PageResponseReceiver& receiver();

private:
    PageRequestResponder m_responder;
    PageResponseReceiver m_receiver;
};
