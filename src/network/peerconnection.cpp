#include "peerconnection.h"

PeerConnection::PeerConnection(
    QTcpSocket* socket, quint64 serial, Direction direction, qint64 handshakeDeadline)
    : m_socket(socket)
    , m_serial(serial)
    , m_direction(direction)
    , m_peerAddress(socket ? socket->peerAddress() : QHostAddress())
    , m_handshakeDeadline(handshakeDeadline)
{ }

QString PeerConnection::accountingId() const
{
    return QStringLiteral("connection:%1").arg(m_serial);
}

QString PeerConnection::addressKey(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

bool PeerConnection::holdUntilSession(const QJsonObject& message)
{
    if (m_held.size() >= MaximumHeldMessages) {
        return false;
    }
    m_held.append(message);
    return true;
}

QList<QJsonObject> PeerConnection::takeHeldMessages()
{
    return std::exchange(m_held, {});
}
