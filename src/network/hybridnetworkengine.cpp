#include "hybridnetworkengine.h"

#include "network/p2pmanager.h"

HybridNetworkEngine::HybridNetworkEngine(QObject* parent)
    : QObject(parent)
    , m_internetManager(new InternetManager(this))
    , m_p2pManager(new P2PManager(this))
{
    connect(m_internetManager, &InternetManager::internetPeerDiscovered, this,
        &HybridNetworkEngine::internetPeerDiscovered);
    connect(
        m_internetManager, &InternetManager::internetPeerLost, this, &HybridNetworkEngine::internetPeerLost);
    connect(m_internetManager, &InternetManager::connectionEstablished, this,
        &HybridNetworkEngine::connectionEstablished);
    connect(m_internetManager, &InternetManager::relayConnectionEstablished, this,
        &HybridNetworkEngine::relayConnectionEstablished);
    connect(
        m_internetManager, &InternetManager::natTypeDetected, this, &HybridNetworkEngine::natTypeDetected);
    connect(
        m_internetManager, &InternetManager::publicIPDetected, this, &HybridNetworkEngine::publicIPDetected);
    connect(m_p2pManager, &P2PManager::peerDiscovered, this, &HybridNetworkEngine::peerDiscovered);
    connect(m_p2pManager, &P2PManager::peerConnected, this, &HybridNetworkEngine::peerConnected);
    connect(m_p2pManager, &P2PManager::peerDisconnected, this, &HybridNetworkEngine::peerDisconnected);
    connect(m_p2pManager, &P2PManager::textUpdateReceived, this, &HybridNetworkEngine::textUpdateReceived);
    connect(
        m_p2pManager, &P2PManager::networkStatusChanged, this, &HybridNetworkEngine::networkStatusChanged);
    connect(m_p2pManager, &P2PManager::bootstrapNodeConnected, this,
        &HybridNetworkEngine::bootstrapNodeConnected);
    connect(m_p2pManager, &P2PManager::publicEndpointDiscovered, this,
        &HybridNetworkEngine::publicEndpointDiscovered);
    connect(m_p2pManager, &P2PManager::directConnectionFailed, this,
        &HybridNetworkEngine::directConnectionFailed);
    connect(m_p2pManager, &P2PManager::sessionGossipReady, this, &HybridNetworkEngine::sessionGossipReady);
}

void HybridNetworkEngine::configureInternetIdentity(
    const QString& userId, const QString& username, quint16 port)
{
    if (m_internetManager) {
        m_internetManager->setUserInfo(userId, username, port);
    }
}

void HybridNetworkEngine::setDiscoveryServer(const QString& url)
{
    if (m_internetManager) {
        m_internetManager->setDiscoveryServer(url);
    }
}

void HybridNetworkEngine::setRelayServer(const QString& url)
{
    if (m_internetManager) {
        m_internetManager->setRelayServer(url);
    }
}

void HybridNetworkEngine::setInternetUpdateInterval(int seconds)
{
    if (m_internetManager) {
        m_internetManager->setUpdateInterval(seconds);
    }
}

void HybridNetworkEngine::startInternetDiscovery()
{
    if (m_internetManager) {
        m_internetManager->startInternetDiscovery();
    }
}

void HybridNetworkEngine::connectToInternetPeer(const QString& userId)
{
    if (m_internetManager) {
        m_internetManager->connectToInternetPeer(userId);
    }
}

void HybridNetworkEngine::stopInternetDiscovery()
{
    if (m_internetManager) {
        m_internetManager->stopInternetDiscovery();
    }
}

QList<InternetPeerInfo> HybridNetworkEngine::internetPeers() const
{
    return m_internetManager ? m_internetManager->getInternetPeers() : QList<InternetPeerInfo>();
}

void HybridNetworkEngine::configureMeshIdentity(const QString& userId, const QString& username)
{
    if (m_p2pManager) {
        m_p2pManager->setUserInfo(userId, username);
    }
}

void HybridNetworkEngine::setPublicAddress(const QString& address)
{
    if (m_p2pManager) {
        m_p2pManager->setPublicAddress(address);
    }
}

void HybridNetworkEngine::setLocalAddresses(const QStringList& addresses)
{
    if (m_p2pManager) {
        m_p2pManager->setLocalAddresses(addresses);
    }
}

void HybridNetworkEngine::startP2PNetwork()
{
    if (m_p2pManager) {
        m_p2pManager->startP2PNetwork();
    }
}

void HybridNetworkEngine::stopP2PNetwork()
{
    if (m_p2pManager) {
        m_p2pManager->stopP2PNetwork();
    }
}

bool HybridNetworkEngine::isP2PNetworkActive() const
{
    return m_p2pManager && m_p2pManager->isRunning();
}

quint16 HybridNetworkEngine::getLocalPort() const
{
    return m_p2pManager ? m_p2pManager->getLocalPort() : 0;
}

quint16 HybridNetworkEngine::getPublicPort() const
{
    return m_p2pManager ? m_p2pManager->getPublicPort() : 0;
}

QString HybridNetworkEngine::getNodeHash() const
{
    return m_p2pManager ? m_p2pManager->getNodeHash() : QString();
}

bool HybridNetworkEngine::addManualPeer(
    const P2PPeerInfo& peer, const QStringList& overlayEndpoints, QString* error)
{
    return m_p2pManager && m_p2pManager->addManualPeer(peer, overlayEndpoints, error);
}

void HybridNetworkEngine::broadcastTextUpdate(const QString& text)
{
    if (m_p2pManager) {
        m_p2pManager->broadcastTextUpdate(text);
    }
}

void HybridNetworkEngine::deliverSessionGossip(const QString& fromPeerId, const QJsonObject& envelope)
{
    if (m_p2pManager) {
        m_p2pManager->processSessionGossip(fromPeerId, envelope);
    }
}

void HybridNetworkEngine::confirmMeshPeer(QTcpSocket* socket, const QString& peerId)
{
    if (m_p2pManager) {
        m_p2pManager->confirmSessionPeer(socket, peerId);
    }
}

void HybridNetworkEngine::setP2PAutoDiscoveryEnabled(bool enabled)
{
    if (m_p2pManager) {
        m_p2pManager->setAutoDiscoveryEnabled(enabled);
    }
}

void HybridNetworkEngine::setMeshDialGate(std::function<bool(const QString& peerId)> gate)
{
    if (m_p2pManager) {
        m_p2pManager->setDialGate(std::move(gate));
    }
}

bool HybridNetworkEngine::isP2PAutoDiscoveryEnabled() const
{
    return m_p2pManager ? m_p2pManager->isAutoDiscoveryEnabled() : true;
}

void HybridNetworkEngine::startHybridNetwork()
{
    startInternetDiscovery();
    startP2PNetwork();
}

void HybridNetworkEngine::stopHybridNetwork()
{
    stopInternetDiscovery();
    stopP2PNetwork();
}
