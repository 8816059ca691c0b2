// Direct TCP sessions of the mesh: the listener on the mesh port, connection offers and their
// punches and dials, the maintenance dials, and the public endpoint learnt by STUN. The work
// itself is done by MeshTcpSessions, MeshConnectionOffers and MeshStunProbe; this file lends
// them the mesh's state and turns their results into the mesh's signals.
#include "p2pmanager.h"

#include "network/meshaddressrules.h"
#include "network/meshconnectionoffers.h"
#include "network/meshstunprobe.h"
#include "network/meshtcpsessions.h"
#include "network/stunmessage.h"

#include <QJsonArray>
#include <QUdpSocket>

// Builds the session, STUN and offer helpers and wires them to this class. It has to run before
// the methods below, which use m_sessions, m_offers and m_stun without a null check. m_offers
// comes last because its constructor takes the finished sessions object and the filled host.
void P2PManager::setUpConnections()
{
    m_sessions = new MeshTcpSessions(this);
    m_tcpServer = m_sessions->server();
    m_stun = new MeshStunProbe(this);
    // Maps an address to a peer id by exact text comparison, so it must be written as the table
    // stores it. When several peers share one public address, the first in table order is
    // returned; an unknown address gives an empty id.
    m_sessions->setPeerLookup([this](const QString& address) {
        for (const P2PPeerInfo& peer : m_discoveredPeers.peers()) {
            if (peer.publicIP == address || peer.addresses.contains(address)) {
                return peer.peerId;
            }
        }
        return QString();
    });
    connect(m_sessions, &MeshTcpSessions::peerConnected, this, [this](const QString& peerId, QTcpSocket* socket) {
        // Marking comes before the signal, so a directly connected slot already finds the peer
        // counted as met.
        m_peerCache.markTrusted(peerId);
        Q_EMIT peerConnected(peerId, socket);
    });
    connect(m_sessions, &MeshTcpSessions::peerDisconnected, this, &P2PManager::peerDisconnected);

    MeshConnectionOffers::Host host;
    host.localOffer = [this] {
        QJsonObject offer = buildLocalPeerDescriptor(0);
        offer.remove(QStringLiteral("nodeHash"));
        offer.insert(QStringLiteral("type"), QStringLiteral("connection_offer"));
        return offer;
    };
    // The offer names peerId as its target. Other nodes may carry it, but processGossipMessage
    // handles an offer only where the target id is its own.
    host.gossipOffer = [this](const QJsonObject& offer, const QString& peerId) {
        sendGossipMessage(QStringLiteral("connection_offer"), offer, peerId);
    };
    host.sendDatagram = [this](const QByteArray& datagram, const QHostAddress& address, quint16 port) {
        // True means the whole datagram was handed to the socket, not that it arrived; a missing
        // socket or a short write gives false.
        return m_udpSocket && m_udpSocket->writeDatagram(datagram, address, port) == datagram.size();
    };
    host.contactable = [this](const QHostAddress& address) {
        return MeshAddressRules::isContactable(address, m_localAddresses);
    };
    host.sharesPrivateSubnet = [this](const QHostAddress& address) { return sharesPrivateSubnet(address); };
    host.targetPort = [this](const P2PPeerInfo& peer, const QHostAddress& address) {
        return selectTargetPort(peer, address);
    };
    host.discoveredPeer = [this](const QString& peerId) {
        // An empty optional lets the offer code tell an unknown peer from a record with default
        // fields.
        return m_discoveredPeers.contains(peerId) ? std::optional<P2PPeerInfo>(m_discoveredPeers.value(peerId))
                                                  : std::nullopt;
    };
    host.allowOffer = [this](const QString& source) {
        return m_offerLimiter.allow(source, QDateTime::currentMSecsSinceEpoch());
    };
    // The state is passed as functions rather than values because it changes after this setup;
    // m_localPort, for example, moves when initializeTcpServer realigns the ports.
    host.running = [this] { return m_running; };
    host.autoDiscovery = [this] { return m_autoDiscoveryEnabled; };
    host.localPort = [this] { return m_localPort; };
    host.maxConnections = [this] { return m_maxConnections; };
    // With no gate set, dialling is allowed.
    host.mayDial = [this](const QString& peerId) { return !m_dialGate || m_dialGate(peerId); };
    m_offers = new MeshConnectionOffers(m_sessions, host, this);
    connect(m_offers, &MeshConnectionOffers::directConnectionFailed, this, &P2PManager::directConnectionFailed);
}

// Starts the TCP listener on the UDP port's number, so that one port describes both. If the
// listener ends up on another port, the UDP socket is moved to follow it: with UDP on 7000 and TCP
// on 7001, UDP is rebound to 7001. Calling it again while listening does nothing.
void P2PManager::initializeTcpServer()
{
    if (m_sessions->isListening()) {
        return;
    }
    m_sessions->setLocalPeerId(m_peerId);
    m_tcpPort = m_sessions->listen(m_localPort);
    if (m_tcpPort == 0 || m_tcpPort == m_localPort) {
        return;
    }
    QString error;
    if (MeshTcpSessions::alignDatagramSocket(m_udpSocket, m_tcpPort, &error)) {
        // Updated only after a successful rebind, since m_localPort is what discoverPeers tells
        // other nodes. After a failure the two ports stay different.
        m_localPort = m_tcpPort;
        qDebug() << "[BootstrapConnector] Discovery socket rebound to" << m_tcpPort << "to align with TCP listener";
    } else {
        qWarning() << "[BootstrapConnector] Failed to rebind discovery socket to TCP port" << m_tcpPort << "error"
                   << error;
    }
}

void P2PManager::attemptDirectConnection(const P2PPeerInfo& peer)
{
    if (peer.peerId != m_peerId) {
        m_offers->attemptDirectConnection(peer);
    }
}

void P2PManager::handleConnectionOffer(
    const QJsonObject& offer, const QString& peerId, const QString& sourceAddress, quint16 sourcePort)
{
    // Gossip can bring this node's own offer back to it, hence the id check. Offers that came by
    // gossip have an empty source address and port 0.
    if (peerId != m_peerId && m_running) {
        m_offers->handleConnectionOffer(offer, peerId, sourceAddress, sourcePort);
    }
}

int P2PManager::outboundDialerCount() const
{
    return m_offers->dialerCount();
}

void P2PManager::maintainConnections()
{
    // Dialling starts only below half the limit but may then fill up to the whole of it: with a
    // maximum of 8, a pass begins at 0 to 3 sessions, and the loop's own check stops it at 8. The
    // gap keeps a moderately connected node from dialling on each pass.
    if (!m_autoDiscoveryEnabled || m_sessions->sessionCount() >= m_maxConnections / 2) {
        return;
    }
    const QList<P2PPeerInfo> peers = m_discoveredPeers.peers();
    for (const P2PPeerInfo& peer : peers) {
        if (peer.peerId != m_peerId && !m_sessions->hasSession(peer.peerId)
            && m_sessions->sessionCount() < m_maxConnections) {
            attemptDirectConnection(peer);
        }
    }
}

void P2PManager::requestPublicMapping()
{
    if (m_running && m_udpSocket) {
        m_stun->requestPublicMapping(m_udpSocket);
    }
}

qint64 P2PManager::lastStunRequestAt() const
{
    return m_stun->lastRequestAt();
}

bool P2PManager::isStunMessage(const QByteArray& datagram) const
{
    return StunMessage::isStunMessage(datagram);
}

void P2PManager::handleStunResponse(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort)
{
    const QList<StunMessage::AddressAttribute> mapped = m_stun->acceptResponse(datagram, source, sourcePort);
    for (const StunMessage::AddressAttribute& endpoint : mapped) {
        const QString address = endpoint.address.toString();
        // Compared before the members are overwritten. A new port on the same address counts as a
        // change, while a repeated answer with the same endpoint causes neither a signal nor
        // another announcement.
        const bool changed = address != m_publicIP || endpoint.port != m_publicPort;
        m_publicIP = address;
        m_publicPort = endpoint.port;
        m_publicEndpoint = endpoint.address;
        if (changed) {
            qDebug().noquote() << "[BootstrapConnector] STUN mapped endpoint" << address + QStringLiteral(":")
                    + QString::number(endpoint.port);
            Q_EMIT publicEndpointDiscovered(m_publicIP, m_publicPort);
            announcePeers();
        }
    }
}
