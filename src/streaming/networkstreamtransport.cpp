/*
 * Links the stream code to the network manager: incoming stream messages become
 * streamMessageArrived signals, and outgoing calls are handed on to the manager. The constructor
 * registers one handler for each entry of messageTypes(), so a type left out of that list does not
 * arrive here. The manager is held weakly: once it is gone, sending returns false, pending bytes
 * are 0 and names are empty.
 */
#include "streaming/networkstreamtransport.h"

#include "network/networkmanager.h"

#include <QDebug>

NetworkStreamTransport::NetworkStreamTransport(NetworkManager* manager, QObject* parent)
    : StreamTransport(parent)
    , m_manager(manager)
{
    if (!manager) {
        return;
    }
    for (const QString& type : messageTypes()) {
        // The sender passed on is the connection's verified id, never a field of the body, so a
        // body that names somebody else does not change whom the message counts for.
        manager->registerMessageHandler(type, this, [this](const PeerMessage& message) {
            if (message.verifiedUserId.isEmpty()) {
                qDebug().noquote() << "[StreamTransport] Dropping" << message.type
                                   << "from a connection without a proven account";
                return;
            }
            Q_EMIT streamMessageArrived(message.verifiedUserId, message.body);
        });
    }
    // For example "alice::laptop" is passed on as "alice", and a key without "::" comes through
    // whole.
    connect(manager, &LedgerNetwork::peerDisconnected, this, [this](const QString& peerKey) {
        // A peer key is the user id, or the user id and the device id joined by "::".
        Q_EMIT peerDisconnected(peerKey.section(QStringLiteral("::"), 0, 0));
    });
}

const QStringList& NetworkStreamTransport::messageTypes()
{
    static const QStringList types { QStringLiteral("stream_announce"), QStringLiteral("stream_start"),
        QStringLiteral("stream_stop"), QStringLiteral("stream_join"), QStringLiteral("stream_welcome"),
        QStringLiteral("stream_viewers"), QStringLiteral("stream_leave"), QStringLiteral("stream_kick"),
        QStringLiteral("stream_frame"), QStringLiteral("stream_frame_chunk"), QStringLiteral("stream_audio"),
        QStringLiteral("stream_chat") };
    return types;
}

bool NetworkStreamTransport::sendMessageToPeer(const QString& userId, const QJsonObject& message)
{
    return m_manager && m_manager->sendMessageToPeer(userId, message);
}

void NetworkStreamTransport::broadcastMessage(const QJsonObject& message)
{
    if (m_manager) {
        m_manager->broadcastMessage(message);
    }
}

qint64 NetworkStreamTransport::getPendingBytesForPeer(const QString& userId) const
{
    return m_manager ? m_manager->getPendingBytesForPeer(userId) : 0;
}

QString NetworkStreamTransport::localUserId() const
{
    return m_manager ? m_manager->getUserId() : QString();
}

QString NetworkStreamTransport::localUsername() const
{
    return m_manager ? m_manager->getUsername() : QString();
}

QString NetworkStreamTransport::peerUsername(const QString& userId) const
{
    // Without a verified account the name is withheld, even if the manager holds a record for that
    // id.
    if (!m_manager || m_manager->verifiedUserId(userId).isEmpty()) {
        return {};
    }
    const std::optional<PeerInfo> record = m_manager->getPeerInfo(userId);
    return record ? record->username : QString();
}
