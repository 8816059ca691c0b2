#include "networkmanager.h"

#include "core/release_keys.h"
#include "core/securesettingsmanager.h"
#include "network/discoveryserverclient.h"
#include "network/holepunchcoordinator.h"
#include "network/hybridnetworkengine.h"
#include "network/nodeidentity.h"
#include "network/overlaycontrol.h"
#include "network/relayservice.h"
#include "network/udpsessions.h"
#include "network/updateservice.h"
#include "network/upnpclient.h"
#include "platform/heappolicy.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

NetworkManager* NetworkManager::s_instance = nullptr;
NetworkServiceFactories NetworkManager::s_factories;

namespace {

// Qt reads at most this much from the kernel before the reader has taken it, so a peer
// cannot fill the process's memory faster than the framer checks it.
constexpr qint64 SocketReadBufferBytes = 1024 * 1024;

} // namespace

void NetworkManager::createInstance(QObject* parent, KeyLoading keyLoading)
{
    std::fputs("[NetworkManager] createInstance called\n", stdout);
    if (s_instance) {
        std::fputs("[NetworkManager] Instance already exists\n", stdout);
        qDebug() << "[NetworkManager] Instance already exists:" << s_instance;
        return;
    }
    std::fputs("[NetworkManager] Creating new instance...\n", stdout);
    s_instance = new NetworkManager(parent, keyLoading);
    std::fputs("[NetworkManager] Instance created\n", stdout);
    std::fflush(stdout);
    qDebug() << "[NetworkManager] NetworkManager instance created:" << s_instance;
}

NetworkManager* NetworkManager::instance()
{
    return s_instance;
}

void NetworkManager::destroyInstance()
{
    if (!s_instance) {
        return;
    }
    NetworkManager* manager = s_instance;
    s_instance = nullptr;
    delete manager;
}

void NetworkManager::setServiceFactories(const NetworkServiceFactories& factories)
{
    s_factories = factories;
}

NetworkServiceFactories NetworkManager::serviceFactories()
{
    return s_factories;
}

NetworkManager::NetworkManager(QObject* parent, KeyLoading keyLoading)
    : LedgerNetwork(parent)
    , m_buildTracks(QString::fromLatin1(ZirovaRelease::BUILD_TRACK))
{
    m_uptime.start();
    // Messages of a few hundred KiB pass through each connection's buffers back to back; the
    // allocator keeps their pages instead of faulting them in again for every message.
    HeapPolicy::keepMessageBuffers();
    m_tcpServer = new QTcpServer(this);
    // A burst of dials (a node coming back to many peers, or a flood) is queued by the kernel
    // rather than dropped and retried seconds later.
    m_tcpServer->setListenBacklogSize(256);
    m_hybridEngine = new HybridNetworkEngine(this);
    m_secureSettings = new SecureSettingsManager(this);
    m_upnpClient = new UPnPClient(this);
    m_portMapper = new PortMapper(m_upnpClient, this);
    m_identity = new NodeIdentity(this);
    m_identity->setSettings(m_secureSettings);
    m_settings.setStore(m_secureSettings);
    m_dialer = new PeerDialer(this);
    if (s_factories.overlayManager) {
        m_overlayManager = s_factories.overlayManager(this);
        connect(m_overlayManager, &OverlayControl::overlayAddressesChanged, this,
            &NetworkManager::onOverlayAddressesChanged);
        connect(m_overlayManager, &OverlayControl::overlayAvailabilityChanged, this,
            &NetworkManager::onOverlayAvailabilityChanged);
        connect(m_overlayManager, &OverlayControl::overlayProviderStateChanged, this,
            [](const QString& providerId, int state, const QString& message) {
                qInfo() << "[NetworkManager][Overlay] Overlay provider state" << providerId << "->" << state
                        << message;
            });
    }
    m_identity->setDeviceId(m_secureSettings->getDeviceId());
    // The message types and their families read no settings; the composition root configures
    // them (the administrator check, the account keys) before the start.
    registerBuiltInHandlers();
    createMessageFamilies();

    // Runs only while some connection owes its introduction (adoptSocket starts it).
    m_handshakeTimer.setInterval(1000);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &NetworkManager::expireSilentConnections);

    std::fputs("[NetworkManager] Constructor started\n", stdout);
    std::fflush(stdout);
    qDebug() << "[NetworkManager] Constructor called - Creating SecureSettingsManager...";
    if (keyLoading == KeyLoading::Now) {
        startNow();
        return;
    }
    // Everything else reads the encrypted settings: it starts once their key is settled.
    connect(m_secureSettings, &SecureSettingsManager::keyStatusChanged, this, &NetworkManager::startNow,
        Qt::QueuedConnection);
    m_secureSettings->initializeUserSecurityInBackground();
}

void NetworkManager::startNow()
{
    if (m_started) {
        return;
    }
    m_started = true;
    qDebug() << "[NetworkManager] Initializing secure settings...";
    m_secureSettings->waitForPendingKey();
    if (m_secureSettings->keyStatus() == SecureSettingsManager::NoKey) {
        initializeUserSecurity();
    } else {
        m_identity->adoptKeyStatus(m_secureSettings->keyStatus());
    }
    qDebug() << "[NetworkManager] Local device ID:" << m_identity->deviceId();

    m_identity->setUserId(loadOrGeneratePersistentUserId());
    loadSavedUsername();
    loadOverlaySettings();
    loadNetworkSettings();
    createManualPeerCache();

    if (s_factories.updateManager) {
        qDebug() << "[NetworkManager] Creating UpdateManager...";
        m_updateManager = s_factories.updateManager(this);
        qDebug() << "[NetworkManager] UpdateManager created:" << m_updateManager;
    }

    qDebug() << "[DiscoveryServerClient] Creating DiscoveryServerClient...";
    m_discoveryClient = new DiscoveryServerClient(this);
    m_discoveryClient->setBuildTrack(getCurrentBuildTrack());
    // Deployment values: no built-in server or key, so a node contacts no server until its
    // operator configures one. The key lives in the encrypted store and is never logged.
    m_discoveryClient->setApiKey(
        m_secureSettings->getSecureValue(QStringLiteral("discovery/apiKey")).toString());
    m_discoveryClient->setServerUrl(
        m_secureSettings->getPlainValue(QStringLiteral("discovery/serverUrl")).toString());
    qDebug() << "[DiscoveryServerClient] Build track:" << getCurrentBuildTrack();
    qDebug() << "[DiscoveryServerClient] DiscoveryServerClient created:" << m_discoveryClient;

    wireServices();
    createReachabilityServices();
    wireMesh();
    if (m_settings.sendsMeshCopies()) {
        startP2PNetwork();
    }
    createLanDiscovery();
    Q_EMIT started();
}

void NetworkManager::wireServices()
{
    connect(m_tcpServer, &QTcpServer::newConnection, this, &NetworkManager::onNewConnection);
    connect(m_identity, &NodeIdentity::usernameLoaded, this, &NetworkManager::usernameLoaded);
    connect(m_dialer, &PeerDialer::dialConnected, this, &NetworkManager::onDialConnected);
    connect(m_dialer, &PeerDialer::dialFailed, this, &NetworkManager::onDialFailed);
    connect(m_portMapper, &PortMapper::mappingFinished, this, &NetworkManager::onPortMappingFinished);
    connect(m_hybridEngine, &HybridNetworkEngine::publicIPDetected, this, &NetworkManager::publicIPDetected);

    if (m_updateManager) {
        connect(m_updateManager, &UpdateService::updateAvailable, this, &NetworkManager::updateAvailable);
        connect(m_updateManager, &UpdateService::updateDownloadProgress, this,
            &NetworkManager::updateDownloadProgress);
        connect(m_updateManager, &UpdateService::updateReadyToInstall, this,
            &NetworkManager::updateReadyToInstall);
        connect(m_updateManager, &UpdateService::updateInstalled, this, &NetworkManager::updateInstalled);
        connect(m_updateManager, &UpdateService::updateError, this, &NetworkManager::updateError);
    }
}

NetworkManager::~NetworkManager()
{
    qDebug() << "[NetworkManager] Destructor called";
    if (s_instance == this) {
        s_instance = nullptr;
    }
    m_handshakeTimer.stop();
    m_manualReconnectTimer.stop();
    saveManualPeerCache();
    // Its sessions need the peer table no more; they go before everything they point at.
    delete m_relay;
    m_relay = nullptr;
    delete m_holePunch;
    m_holePunch = nullptr;
    delete m_udpSessions;
    m_udpSessions = nullptr;
    if (m_portMapper->mappedPort() != 0) {
        qDebug() << "[UPnP] Removing port mapping for port" << m_portMapper->mappedPort();
    }
    m_portMapper->removeMapping();
    // The mesh closes its live links as it stops: their ends must not reach this half-torn-down
    // manager (the relay above is gone), and peers learn of the shut-down from them anyway.
    for (QTcpSocket* socket : m_connections.sockets()) {
        if (socket) {
            disconnect(socket, nullptr, this, nullptr);
        }
    }
    m_hybridEngine->stopHybridNetwork();
    if (m_tcpServer->isListening()) {
        m_tcpServer->close();
    }
    if (m_overlayManager) {
        m_overlayManager->stopAllProviders();
    }
    // Peers learn of the shut-down from their sockets closing; no peerDisconnected is emitted.
    const QList<QTcpSocket*> sockets = m_connections.sockets();
    m_connections.clear();
    for (QTcpSocket* socket : sockets) {
        if (!socket) {
            continue;
        }
        disconnect(socket, nullptr, this, nullptr);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            socket->abort();
        }
        delete socket;
    }
    m_peers.clear();
    qDebug() << "[NetworkManager] Destructor completed";
}

void NetworkManager::startServer(quint16 port)
{
    if (port == 0) {
        qDebug() << "[NetworkManager] No port specified, using default:" << DefaultPort;
        port = DefaultPort;
    }
    startServerOn(QHostAddress::Any, port);
}

bool NetworkManager::startServerOn(const QHostAddress& address, quint16 port)
{
    qDebug() << "[NetworkManager] startServer called - Port:" << port
             << "internet:" << m_settings.internetEnabled << "discovery client:" << m_discoveryClient;
    // A second call must not report a working server as down.
    if (m_tcpServer->isListening()) {
        qDebug() << "[NetworkManager] startServer: already listening on port" << m_serverPort;
        return true;
    }
    if (!m_tcpServer->listen(address, port)) {
        qWarning() << "Failed to start server:" << m_tcpServer->errorString();
        Q_EMIT connectionStatusChanged(false);
        Q_EMIT serverError(tr("The node could not listen for peers on port %1 (%2). Other nodes cannot "
                              "connect to it until the port is free and the node is started again.")
                               .arg(port)
                               .arg(m_tcpServer->errorString()));
        return false;
    }
    m_serverPort = m_tcpServer->serverPort();
    qDebug() << "Server started on port:" << m_serverPort;
    if (m_portMappingEnabled) {
        qDebug() << "[UPnP] Attempting automatic port forwarding...";
        m_portMapper->mapPortAsync(m_serverPort);
    }
    Q_EMIT connectionStatusChanged(true);
    Q_EMIT overlayMetadataChanged(m_overlayAddresses, m_overlayAvailable, m_serverPort);
    // Nodes on the LAN hear of this one at once rather than at the next pass.
    if (m_settings.isLocalDiscoveryEnabled()) {
        sendPeerDiscovery();
    }

    const bool registrationConditions = m_discoveryClient && m_settings.internetEnabled;
    qDebug() << "[NetworkManager] Registration check - discovery client:" << m_discoveryClient
             << "internet:" << (m_settings.internetEnabled ? "TRUE" : "FALSE")
             << "condition:" << (registrationConditions ? "PASS" : "FAIL");
    if (registrationConditions) {
        // Punched sessions come only through a server that brokers them.
        if (!m_discoveryClient->serverUrl().isEmpty()) {
            createSharedUdpSocket();
        }
        scheduleDiscoveryRegistration();
        QTimer::singleShot(5000, this, [this] {
            if (m_discoveryClient && m_settings.internetEnabled) {
                qDebug() << "[NetworkManager] Starting periodic peer discovery...";
                m_discoveryClient->discoverPeers();
            }
        });
    } else {
        qWarning() << "[DiscoveryServerClient] ✗ CONDITIONS NOT MET - Skipping registration";
    }
    return true;
}

void NetworkManager::onPortMappingFinished(const PortMapper::Outcome& outcome)
{
    if (!outcome.gatewayFound) {
        qDebug() << "[UPnP] No UPnP-capable router found, falling back to hole punching";
        return;
    }
    qDebug() << "[UPnP] ✓ Router discovered! External IP:" << outcome.externalAddress;
    if (!outcome.mapped) {
        qWarning() << "[UPnP] ✗ Failed to map port" << outcome.port << ":" << outcome.error;
        return;
    }
    m_upnpMappedPort = outcome.port;
    if (!outcome.externalAddress.isEmpty() && outcome.externalAddress != m_publicIP) {
        m_publicIP = outcome.externalAddress;
        Q_EMIT publicIPDetected(m_publicIP);
    }
    qDebug() << "[UPnP] ✓ Port" << outcome.port << "successfully forwarded!";
    qDebug() << "[UPnP] ✓ Peers can now connect to" << m_publicIP << ":" << outcome.port;
}

void NetworkManager::onNewConnection()
{
    while (m_tcpServer->hasPendingConnections()) {
        QTcpSocket* socket = m_tcpServer->nextPendingConnection();
        const QHostAddress address = socket->peerAddress();
        const QString refusal = m_connections.refusalFor(address);
        if (!refusal.isEmpty()) {
            qWarning() << "[NetworkManager] Refusing connection from" << address.toString() << ":" << refusal;
            socket->abort();
            socket->deleteLater();
            Q_EMIT peerRefused(PeerConnection::addressKey(address), refusal);
            continue;
        }
        PeerConnection* connection = adoptSocket(socket, PeerConnection::Direction::Inbound);
        qDebug() << "New connection from:" << address.toString();
        if (isAddressRefused(address)) {
            // Someone at this address was banned before proving an account: this connection is
            // served only if it proves one, and soon.
            connection->requireAccountProof(QDateTime::currentMSecsSinceEpoch() + AccountProofTimeoutMs);
        }
        // The accepting side answers the dialler's key exchange; its key pair is ready now.
        auto cipher = std::make_unique<NetworkEncryption>();
        if (cipher->generateKeyPair()) {
            connection->setCipher(std::move(cipher));
        } else {
            qWarning() << "[NetworkManager] onNewConnection: key pair generation failed for" << socket;
        }
    }
}

PeerConnection* NetworkManager::adoptSocket(QTcpSocket* socket, PeerConnection::Direction direction)
{
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + m_handshakeTimeoutMs;
    PeerConnection* connection = m_connections.add(socket, direction, deadline);
    connection->framer() = PeerFramer(m_maximumFrameBytes);
    socket->setReadBufferSize(SocketReadBufferBytes);
    // Each message goes out as one write; Nagle's algorithm would hold its last segment back
    // until the peer acknowledges the one before, which the peer may delay.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &NetworkManager::onSocketReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &NetworkManager::onSocketDisconnected);
    if (!m_handshakeTimer.isActive()) {
        m_handshakeTimer.start();
    }
    return connection;
}

void NetworkManager::expireSilentConnections()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<QTcpSocket*> expired;
    bool stillWaiting = false;
    const QList<PeerConnection*> connections = m_connections.connections();
    for (PeerConnection* connection : connections) {
        if (!connection->isRegistered() || connection->mustProveAccount()) {
            if (connection->handshakeDeadline() <= now) {
                expired.append(connection->socket());
            } else {
                stillWaiting = true;
            }
        }
    }
    // With every connection introduced there is nothing to time: the check sleeps until the
    // next connection arrives.
    if (!stillWaiting) {
        m_handshakeTimer.stop();
    }
    for (QTcpSocket* socket : expired) {
        if (!socket) {
            continue;
        }
        const PeerConnection* connection = m_connections.find(socket);
        qWarning() << "[NetworkManager] Closing connection from" << socket->peerAddress().toString() << ":"
                   << (connection && connection->mustProveAccount()
                              ? "its address is banned and it proved no account in time"
                              : "no user_info in time");
        closeConnection(socket, false);
    }
}

void NetworkManager::closeConnection(QTcpSocket* socket, bool announce)
{
    if (!socket) {
        return;
    }
    // Relay sessions on the link end first, while its peer records still name it.
    m_relay->cleanupRelaySessionsForSocket(socket);
    const std::unique_ptr<PeerConnection> connection = m_connections.take(socket);
    if (connection) {
        m_proofs.forget(SessionProofBook::Session::tcp(connection->serial(), socket));
    }
    m_dialer->forget(socket);
    // Every record on the connection goes, so none is left pointing at a closed socket.
    const QStringList keys = m_peers.keysForSocket(socket);
    // A link that was in use, not one that ended as soon as it was introduced: whatever the
    // peer's other links came to, it may be dialled again at once.
    const bool wasInUse = connection && connection->hasSentUserInfo()
        && m_redials.now() - connection->introducedAt() >= RefusedLinkWindowMs;
    for (const QString& key : keys) {
        m_peers.remove(key);
        if (wasInUse) {
            m_redials.forgetPeer(key);
        }
    }
    // Dropping the connections below drops the one that forgets a mesh link when it goes: a
    // later socket at the same address must not pass for one.
    m_meshHints.remove(socket);
    disconnect(socket, nullptr, this, nullptr);
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        socket->abort();
    }
    socket->deleteLater();
    if (announce) {
        for (const QString& key : keys) {
            qDebug() << "[NetworkManager] Disconnected from peer:" << key;
            Q_EMIT peerDisconnected(key);
        }
    }
}
