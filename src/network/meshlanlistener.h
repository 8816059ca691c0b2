#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUdpSocket>

// Receives what mesh nodes broadcast to the fixed LAN ports (discovery to 7777, gossiped
// announcements to 45455); the mesh socket itself has a port of the system's choosing. Only
// datagrams from a subnet of one of this machine's interfaces are passed on: these ports
// answer to the LAN, never to the Internet. Several nodes on one machine share the ports.
class MeshLanListener : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DiscoveryPort = 7777;
    static constexpr quint16 GossipPort = 45455;

    explicit MeshLanListener(QObject* parent = nullptr);

    // Binds the ports that can be bound (each one is optional) and reads the local subnets.
    void start();
    void stop();
    bool isListening() const;

    // The IPv4 subnets of this machine's running interfaces, loopback included.
    static QList<QPair<QHostAddress, int>> localSubnets();
    // The broadcast addresses of those subnets (loopback has none).
    static QList<QHostAddress> localBroadcastAddresses();
    bool isFromLocalSubnet(const QHostAddress& source) const;

Q_SIGNALS:
    void datagramReceived(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort);

private:
    void readPending(QUdpSocket* socket);

    QUdpSocket* m_discovery;
    QUdpSocket* m_gossip;
    QList<QPair<QHostAddress, int>> m_subnets;
};
