#include "peerconnections.h"

#include <QTcpSocket>

PeerConnections::PeerConnections() = default;
PeerConnections::~PeerConnections() = default;

QString PeerConnections::refusalFor(const QHostAddress& address) const
{
    if (size() >= m_limits.maximumConnections) {
        return QStringLiteral("the node already has %1 connections").arg(m_limits.maximumConnections);
    }
    if (countFrom(address) >= m_limits.maximumPerAddress) {
        return QStringLiteral("%1 already has %2 connections")
            .arg(PeerConnection::addressKey(address))
            .arg(m_limits.maximumPerAddress);
    }
    return {};
}

PeerConnection* PeerConnections::add(
    QTcpSocket* socket, PeerConnection::Direction direction, qint64 handshakeDeadline)
{
    auto connection = std::make_unique<PeerConnection>(socket, m_nextSerial++, direction, handshakeDeadline);
    PeerConnection* added = connection.get();
    m_connections[socket] = std::move(connection);
    return added;
}

PeerConnection* PeerConnections::find(const QTcpSocket* socket) const
{
    const auto it = m_connections.find(socket);
    return it == m_connections.end() ? nullptr : it->second.get();
}

std::unique_ptr<PeerConnection> PeerConnections::take(const QTcpSocket* socket)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end()) {
        return nullptr;
    }
    std::unique_ptr<PeerConnection> connection = std::move(it->second);
    m_connections.erase(it);
    return connection;
}

QList<QTcpSocket*> PeerConnections::sockets() const
{
    QList<QTcpSocket*> sockets;
    sockets.reserve(m_connections.size());
    for (const auto& [socket, connection] : m_connections) {
        sockets.append(connection->socket());
    }
    return sockets;
}

QList<PeerConnection*> PeerConnections::connections() const
{
    QList<PeerConnection*> connections;
    connections.reserve(m_connections.size());
    for (const auto& [socket, connection] : m_connections) {
        connections.append(connection.get());
    }
    return connections;
}

int PeerConnections::countFrom(const QHostAddress& address) const
{
    const QString key = PeerConnection::addressKey(address);
    int count = 0;
    for (const auto& [socket, connection] : m_connections) {
        if (PeerConnection::addressKey(connection->peerAddress()) == key) {
            ++count;
        }
    }
    return count;
}

qint64 PeerConnections::bufferedBytes() const
{
    qint64 total = 0;
    for (const auto& [socket, connection] : m_connections) {
        total += connection->framer().bufferedBytes() + connection->inbox().heldBytes();
    }
    return total;
}

void PeerConnections::clear()
{
    m_connections.clear();
}
