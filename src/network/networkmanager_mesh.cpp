// The serverless mesh as the peer layer sees it: its start and stop, and its events.
#include "networkmanager.h"

#include "network/hybridnetworkengine.h"
#include "network/peerconnection.h"
#include "network/userinfomessage.h"

namespace {

const QString MeshGossipType = QStringLiteral("mesh_gossip");
const QLatin1String UpdatePrefix("__UPDATE_MSG__:");

} // namespace

void NetworkManager::wireMesh()
{
    connect(m_hybridEngine, &HybridNetworkEngine::peerDiscovered, this, &NetworkManager::onP2PPeerDiscovered);
    connect(m_hybridEngine, &HybridNetworkEngine::peerConnected, this, &NetworkManager::onP2PPeerConnected);
    connect(m_hybridEngine, &HybridNetworkEngine::peerDisconnected, this, &NetworkManager::onP2PPeerDisconnected);
    connect(m_hybridEngine, &HybridNetworkEngine::textUpdateReceived, this, &NetworkManager::onP2PTextUpdate);
    connect(m_hybridEngine, &HybridNetworkEngine::networkStatusChanged, this, &NetworkManager::onP2PNetworkStatus);
    connect(m_hybridEngine, &HybridNetworkEngine::publicEndpointDiscovered, this,
        &NetworkManager::onP2PPublicEndpointDiscovered);
    connect(m_hybridEngine, &HybridNetworkEngine::sessionGossipReady, this, &NetworkManager::sendMeshGossip);
    connect(m_hybridEngine, &HybridNetworkEngine::directConnectionFailed, this,
        &NetworkManager::directConnectionFailed);
    connect(m_hybridEngine, &HybridNetworkEngine::internetPeerDiscovered, this,
        &NetworkManager::onInternetPeerDiscovered);
    connect(m_hybridEngine, &HybridNetworkEngine::connectionEstablished, this,
        &NetworkManager::onInternetConnectionEstablished);
    connect(m_hybridEngine, &HybridNetworkEngine::internetPeerLost, this, &NetworkManager::onInternetPeerLost);
    // The mesh dials at every announcement of a peer it holds no session with: a peer whose
    // links end as soon as they are introduced waits, as for every other dialer.
    m_hybridEngine->setMeshDialGate([this](const QString& peerId) { return redialWaitMs(peerId) == 0; });

    // Gossip between mesh sessions is a message of the session protocol, so it is encrypted
    // like everything else and never mixes raw JSON into the session stream.
    registerMessageHandler(MeshGossipType, &m_builtInHandlers, [this](const PeerMessage& message) {
        if (message.peerKey.isEmpty()) {
            return;
        }
        m_hybridEngine->deliverSessionGossip(
            message.peerKey, message.body.value(QLatin1String("envelope")).toObject());
    });
}

bool NetworkManager::isMeshAllowedHere()
{
    // Test processes share one machine and must not find each other's meshes by broadcast;
    // the test environment sets this, and tests of the mesh clear it for their own nodes.
    return qEnvironmentVariableIsEmpty("ZIROVA_MESH_DISABLED");
}

void NetworkManager::startP2PNetwork()
{
    if (!m_settings.p2pEnabled) {
        return;
    }
    if (!isMeshAllowedHere()) {
        qDebug() << "[NetworkManager] P2P mesh disabled in this environment";
        return;
    }
    qDebug() << "[NetworkManager] Starting P2P network...";
    m_hybridEngine->setPublicAddress(m_publicIP);
    m_hybridEngine->setLocalAddresses(collectLocalIPv4Addresses());
    m_hybridEngine->configureMeshIdentity(meshPeerId(), getUsername());
    m_publicP2PPort = 0;
    // The mesh reports the change itself (networkStatusChanged), once.
    m_hybridEngine->startP2PNetwork();
}

void NetworkManager::stopP2PNetwork()
{
    qDebug() << "[NetworkManager] Stopping P2P network...";
    const bool wasRunning = m_hybridEngine->isP2PNetworkActive();
    m_hybridEngine->stopP2PNetwork();
    m_publicP2PPort = 0;
    if (!wasRunning) {
        Q_EMIT p2pStatusChanged(false);
    }
}

void NetworkManager::onP2PPeerDiscovered(const QString& peerId, const QString& username)
{
    // A discovery is no connection: listeners of peerConnected hear of the peer once its
    // session has introduced itself.
    qDebug() << "P2P peer discovered:" << username << "(" << peerId << ")";
}

void NetworkManager::onP2PPeerConnected(const QString& peerId, QTcpSocket* socket)
{
    qDebug() << "P2P peer connected:" << peerId;
    if (!socket || peerId.isEmpty() || m_connections.contains(socket)) {
        return;
    }
    // The mesh's peer id is only a hint until the session proves who is at the other end:
    // nothing is filed under it, so no message is ever attributed to it unproven.
    m_meshHints.insert(socket, peerId);
    connect(socket, &QObject::destroyed, this, [this, socket] { m_meshHints.remove(socket); });
    // Which end dialled is kept for the record; a link opened from both sides is dialled at both.
    const bool dialled = socket->property(P2PManager::DialledProperty).toBool();
    adoptSocket(socket, dialled ? PeerConnection::Direction::Outbound : PeerConnection::Direction::Inbound);
    // Both ends open the key exchange: the two offers cross and each takes the other's as its
    // answer. Choosing one side by id would stall the link whenever the mesh's id for the far
    // end is out of date (its user logged in since it was announced).
    initiateKeyExchange(socket);
}

QString NetworkManager::meshPeerId() const
{
    // One account may be signed in on two computers: the mesh names each computer, by the id it
    // announces and its device, or the two would be one peer to every mesh.
    return PeerTable::buildPeerCacheKey(getUserId(), getDeviceId());
}

bool NetworkManager::meshHintContradicted(QTcpSocket* socket, const UserInfoMessage& info) const
{
    const auto hint = m_meshHints.constFind(socket);
    if (hint == m_meshHints.constEnd() || hint.value() == info.userId
        || hint.value() == PeerTable::buildPeerCacheKey(info.userId, info.deviceId)) {
        return false;
    }
    // The same computer under the id it announced before its user signed in or out (the mesh
    // learns the new one a little later) is still the peer the link was opened for.
    const qsizetype separator = hint.value().indexOf(QLatin1String("::"));
    return info.deviceId.isEmpty() || separator < 0 || hint.value().mid(separator + 2) != info.deviceId;
}

void NetworkManager::renewMeshHint(QTcpSocket* socket, const UserInfoMessage& info)
{
    const auto hint = m_meshHints.find(socket);
    if (hint != m_meshHints.end()) {
        hint.value() = PeerTable::buildPeerCacheKey(info.userId, info.deviceId);
    }
}

void NetworkManager::confirmMeshLink(QTcpSocket* socket, const UserInfoMessage& info)
{
    if (socket && m_meshHints.contains(socket)) {
        m_hybridEngine->confirmMeshPeer(socket, PeerTable::buildPeerCacheKey(info.userId, info.deviceId));
    }
}

void NetworkManager::onP2PPeerDisconnected(const QString& peerId)
{
    qDebug() << "P2P peer disconnected:" << peerId;
    const QString key = resolvePeerKey(peerId);
    if (key.isEmpty() || !m_peers.contains(key)) {
        return;
    }
    const PeerInfo record = m_peers.value(key);
    // Only the mesh's own link ends here; a peer reached over another connection stays, and so
    // does one whose record already moved to another live mesh link (the mesh names links by
    // the id it was told, which changes when the peer's user logs in).
    if (record.socket && (!m_meshHints.contains(record.socket)
                             || record.socket->state() == QAbstractSocket::ConnectedState)) {
        return;
    }
    // The mesh may hear of the closed link before this node does: the two ends of a doubled
    // link may have kept different ones, and the other link, still open, carries the peer on.
    if (record.socket && m_connections.contains(record.socket)) {
        closeHungUpConnection(record.socket);
        return;
    }
    m_peers.remove(key);
    Q_EMIT peerDisconnected(record.peerId.isEmpty() ? key : record.peerId);
}

void NetworkManager::onInternetPeerLost(const QString& peerId)
{
    qDebug() << "[NetworkManager] Internet peer lost:" << peerId;
    const QString key = resolvePeerKey(peerId);
    if (key.isEmpty() || !m_peers.contains(key)) {
        return;
    }
    Q_EMIT peerDisconnected(key);
    m_peers.remove(key);
}

void NetworkManager::onP2PTextUpdate(const QString& peerId, const QString& text)
{
    qDebug() << "P2P text update from:" << peerId;
    if (text.startsWith(UpdatePrefix)) {
        const QJsonDocument document = QJsonDocument::fromJson(text.mid(UpdatePrefix.size()).toUtf8());
        if (document.isObject()) {
            qDebug() << "[NetworkManager] Processing P2P update message from" << peerId;
            // Gossip names its originator but proves nothing: the message enters with no sender.
            processMessage(nullptr, document.object());
        }
        return;
    }
    const QString key = resolvePeerKey(peerId);
    PeerInfo* record = key.isEmpty() ? nullptr : m_peers.find(key);
    if (!record) {
        return;
    }
    record->text = text;
    Q_EMIT textUpdateReceived(record->peerId.isEmpty() ? key : record->peerId, text);
}

void NetworkManager::onP2PNetworkStatus(bool active)
{
    qDebug() << "P2P network status changed:" << (active ? "true" : "false");
    Q_EMIT p2pStatusChanged(active);
    // A running mesh is one more way to the remembered peers.
    if (active) {
        attemptManualPeerReconnects();
    }
}

void NetworkManager::onP2PPublicEndpointDiscovered(const QString& publicIp, quint16 port)
{
    if (!publicIp.isEmpty() && publicIp != m_publicIP) {
        m_publicIP = publicIp;
        Q_EMIT publicIPDetected(publicIp);
    }
    if (port != 0) {
        m_publicP2PPort = port;
    }
}

void NetworkManager::onInternetPeerDiscovered(const QString& peerId, const QString& username, const QString& publicIP)
{
    qDebug() << "[NetworkManager] Internet peer discovered:" << username << "at" << publicIP;
    // The list comes from a server nobody here has verified: it cannot make this node dial
    // itself, a peer it already has a session with, or more hosts at once than a small cap.
    if (peerId.isEmpty() || peerId == getUserId() || m_peers.contains(resolvePeerKey(peerId))) {
        return;
    }
    const InternetManager* presence = m_hybridEngine->internetManager();
    if (presence && presence->pendingDirectConnections() >= MaxPendingInternetDials) {
        qDebug() << "[NetworkManager] Not dialling internet peer" << peerId << "-"
                 << MaxPendingInternetDials << "direct dials are already under way";
        return;
    }
    m_hybridEngine->connectToInternetPeer(peerId);
}

void NetworkManager::onInternetConnectionEstablished(const QString& peerId, QTcpSocket* socket)
{
    qDebug() << "Internet connection established with:" << peerId;
    if (!socket || m_connections.contains(socket)) {
        return;
    }
    adoptSocket(socket, PeerConnection::Direction::Outbound);
    initiateKeyExchange(socket);
}

void NetworkManager::sendMeshGossip(const QString& peerId, QTcpSocket* socket, const QJsonObject& envelope)
{
    Q_UNUSED(peerId)
    const PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    // Only a session that has introduced itself carries gossip; nothing leaves in the clear.
    if (!connection || !connection->isRegistered()) {
        return;
    }
    sendMessage(socket, QJsonObject { { QStringLiteral("type"), MeshGossipType },
                            { QStringLiteral("envelope"), envelope } });
}
