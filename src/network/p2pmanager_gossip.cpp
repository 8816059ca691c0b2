// Gossip: originating, relaying and handling messages that spread beyond direct neighbours.
#include "p2pmanager.h"

#include <QJsonDocument>
#include <QUdpSocket>

// Starts a message at this node with a fresh id and excludes nobody from the first hop. An empty
// targetId addresses no particular node.
void P2PManager::sendGossipMessage(const QString& messageType, const QJsonObject& payload, const QString& targetId)
{
    const GossipMessage message = m_gossip.originate(messageType, payload, targetId, m_peerId, generateMessageId(),
        QDateTime::currentMSecsSinceEpoch());
    forwardGossipMessage(message, QString());
}

void P2PManager::forwardGossipMessage(const GossipMessage& message, const QString& excludePeerId)
{
    if (!m_gossip.canForward(message)) {
        return;
    }
    const QJsonObject envelope = MeshGossip::toEnvelope(message);
    // Iterates over a copy, because a slot of the signal below may add or remove sessions. A
    // socket destroyed meanwhile turns its QPointer null and is skipped.
    const QMap<QString, QPointer<QTcpSocket>> sessions = m_sessions->sessions();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        // Nodes on the path have handled the message already and would only drop it.
        if (it.key() == excludePeerId || message.path.contains(it.key()) || !it.value()) {
            continue;
        }
        Q_EMIT sessionGossipReady(it.key(), it.value(), envelope);
    }
    // Only these two types also go out as a LAN broadcast, where they can reach nodes without a
    // session. Offers and texts stay within the sessions.
    if (message.messageType == QLatin1String("peer_announcement")
        || message.messageType == QLatin1String("peer_discovery")) {
        m_udpSocket->writeDatagram(
            QJsonDocument(envelope).toJson(QJsonDocument::Compact), QHostAddress::Broadcast, GossipBroadcastPort);
    }
}

// Handles a message here first, then relays it. A message that accept refuses goes no further,
// neither handled nor relayed.
void P2PManager::processGossipMessage(const GossipMessage& message)
{
    if (!m_gossip.accept(message, m_peerId)) {
        return;
    }
    const QString& type = message.messageType;
    if (type == QLatin1String("peer_announcement")) {
        // The originator's id from the envelope is used, not a peerId inside the payload.
        handlePeerAnnouncement(message.payload, message.sourceId, message.timestamp, QString());
    } else if (type == QLatin1String("peer_discovery")) {
        // Answering at once lets the asker hear from this node without waiting for the announce
        // timer; a flood of discoveries still costs at most one pass per few seconds.
        if (message.sourceId != m_peerId
            && m_promptedAnnounceLimiter.allow(QString(), QDateTime::currentMSecsSinceEpoch())) {
            announcePeers();
        }
    } else if (type == QLatin1String("connection_offer")) {
        // An offer for another node is not acted on here but still reaches the relay step below.
        if (message.targetId == m_peerId) {
            handleConnectionOffer(message.payload, message.sourceId, QString(), 0);
        }
    } else if (type == QLatin1String("text_update")) {
        Q_EMIT textUpdateReceived(message.sourceId, message.payload.value(QLatin1String("text")).toString());
    }
    GossipMessage copy;
    if (m_gossip.relayCopy(message, m_peerId, &copy)) {
        // The excluded id is the originator, not the neighbour that delivered the message; that
        // neighbour is skipped only if the path lists it.
        forwardGossipMessage(copy, message.sourceId);
    }
}

void P2PManager::processSessionGossip(const QString& fromPeerId, const QJsonObject& envelope)
{
    GossipMessage message;
    // The limiter is asked last, so malformed envelopes do not count against the peer. The prefix
    // keeps session peers apart from datagram addresses, which share the same limiter.
    if (fromPeerId.isEmpty() || !MeshGossip::fromEnvelope(envelope, &message)
        || !m_gossipIntakeLimiter.allow(QStringLiteral("session:") + fromPeerId, QDateTime::currentMSecsSinceEpoch())) {
        return;
    }
    processGossipMessage(message);
}

// Texts sent while the mesh is stopped are dropped, not queued.
void P2PManager::broadcastTextUpdate(const QString& text)
{
    if (!m_running) {
        return;
    }
    sendGossipMessage(QStringLiteral("text_update"),
        QJsonObject { { QStringLiteral("text"), text },
            { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() } },
        QString());
}
