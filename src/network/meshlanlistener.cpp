/*
 * Two UDP sockets share one reader: whichever signals readyRead is drained, and each datagram
 * whose sender lies in a local subnet goes out through datagramReceived. The subnets compared
 * against are a snapshot that start() takes, so a network joined later is recognised only after
 * another start(). The two static functions walk the interfaces afresh on each call and use no
 * member state.
 */
#include "meshlanlistener.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>

// Both sockets are children of this object and are deleted with it. They stay unbound until
// start().
MeshLanListener::MeshLanListener(QObject* parent)
    : QObject(parent)
    , m_discovery(new QUdpSocket(this))
    , m_gossip(new QUdpSocket(this))
{
    connect(m_discovery, &QUdpSocket::readyRead, this, [this] { readPending(m_discovery); });
    connect(m_gossip, &QUdpSocket::readyRead, this, [this] { readPending(m_gossip); });
}

void MeshLanListener::start()
{
    // Read on each call, even when both sockets are already bound, so calling start() again
    // refreshes the subnets without touching the sockets.
    m_subnets = localSubnets();
    const auto mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
    // A socket that is still bound is skipped, because a second bind on it would fail. A failure
    // here is logged and the gossip port is tried all the same.
    if (m_discovery->state() != QAbstractSocket::BoundState
        && !m_discovery->bind(QHostAddress::AnyIPv4, DiscoveryPort, mode)) {
        qDebug() << "[P2PManager] LAN discovery port" << DiscoveryPort
                 << "not available:" << m_discovery->errorString();
    }
    if (m_gossip->state() != QAbstractSocket::BoundState && !m_gossip->bind(QHostAddress::AnyIPv4, GossipPort, mode)) {
        qDebug() << "[P2PManager] LAN gossip port" << GossipPort << "not available:" << m_gossip->errorString();
    }
}

void MeshLanListener::stop()
{
    m_discovery->close();
    m_gossip->close();
}

// One bound port is enough, so true does not mean that both are heard.
bool MeshLanListener::isListening() const
{
    return m_discovery->state() == QAbstractSocket::BoundState || m_gossip->state() == QAbstractSocket::BoundState;
}

QList<QPair<QHostAddress, int>> MeshLanListener::localSubnets()
{
    QList<QPair<QHostAddress, int>> subnets;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp)
            || !interface.flags().testFlag(QNetworkInterface::IsRunning)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // Qt reports a prefix length of -1 when the netmask is unknown; such an entry gives
            // nothing to compare a sender with.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && entry.prefixLength() >= 0) {
                subnets.append({ entry.ip(), entry.prefixLength() });
            }
        }
    }
    return subnets;
}

QList<QHostAddress> MeshLanListener::localBroadcastAddresses()
{
    QList<QHostAddress> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || !flags.testFlag(QNetworkInterface::CanBroadcast) || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // Two entries in the same /24 subnet have the same broadcast address. It is listed
            // once, so a caller sending to each address does not send twice.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull()
                && !addresses.contains(entry.broadcast())) {
                addresses.append(entry.broadcast());
            }
        }
    }
    return addresses;
}

bool MeshLanListener::isFromLocalSubnet(const QHostAddress& source) const
{
    bool ok = false;
    // A sender written as an IPv4-mapped IPv6 address is reduced to its IPv4 form. An IPv6 address
    // without such a form sets ok to false and is refused.
    const QHostAddress ipv4(source.toIPv4Address(&ok));
    if (!ok) {
        return false;
    }
    for (const auto& [address, prefix] : m_subnets) {
        if (ipv4.isInSubnet(address, prefix)) {
            return true;
        }
    }
    return false;
}

void MeshLanListener::readPending(QUdpSocket* socket)
{
    // The queue is emptied in one go, because Qt does not signal readyRead again while an earlier
    // datagram is left unread. Rejected datagrams are taken off the queue too.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid() || !isFromLocalSubnet(datagram.senderAddress())) {
            continue;
        }
        Q_EMIT datagramReceived(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
    }
}
