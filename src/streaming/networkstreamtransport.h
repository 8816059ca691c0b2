#pragma once

#include "streaming/streamtransport.h"

#include <QPointer>

class NetworkManager;

// Live streaming over the node's network manager: stream messages are taken from the peer
// connections that proved their account, with that account as the sender; messages from
// unverified connections are dropped here, before any stream code sees them.
class NetworkStreamTransport : public StreamTransport
{
    Q_OBJECT

public:
    explicit NetworkStreamTransport(NetworkManager* manager, QObject* parent = nullptr);

    bool sendMessageToPeer(const QString& userId, const QJsonObject& message) override;
    void broadcastMessage(const QJsonObject& message) override;
    qint64 getPendingBytesForPeer(const QString& userId) const override;
    QString localUserId() const override;
    QString localUsername() const override;
    QString peerUsername(const QString& userId) const override;

    // Every message type of the stream family.
    static const QStringList& messageTypes();

private:
    QPointer<NetworkManager> m_manager;
};
