#pragma once

#include "content/pagemessagetransport.h"

class NetworkManager;
class PageMessages;

// The page messages on the network manager: the transport they send their requests through,
// and the registration of their four message types, whose answers go back on the connection
// each request came on.
class NetworkPageTransport : public PageMessageTransport
{
public:
    explicit NetworkPageTransport(NetworkManager* network);

    QString localUserId() const override;
    QString localUsername() const override;
    QString resolveUserId(const QString& peerKey) const override;
    QString resolvePeerKey(const QString& peerId) const override;
    bool sendToPeer(const QString& peerId, const QJsonObject& message) override;
    bool sendToPeerWithData(const QString& peerId, QJsonObject message, const QByteArray& data) override;
    bool isIntroducedTo(const QString& peerId) const override;
    bool hasUnreadInputFrom(const QString& peerId) const override;

    // Hands every received page message to messages (until it is destroyed), with the sender
    // as the connection proved it.
    static void registerHandlers(NetworkManager* network, PageMessages* messages);

private:
    NetworkManager* m_network;
};
