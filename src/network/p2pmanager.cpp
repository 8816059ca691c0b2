#include "p2pmanager.h"

#include "network/meshaddressrules.h"
#include "network/meshconnectionoffers.h"
#include "network/meshtcpsessions.h"
#include "network/meshlanlistener.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>

const QStringList P2PManager::DEFAULT_BOOTSTRAP_NODES {
    QStringLiteral("239.255.255.250:7777"),
    QStringLiteral("224.0.0.251:7777"),
    QStringLiteral("255.255.255.255:7777"),
};

P2PManager::P2PManager(QObject* parent)
    : QObject(parent)
    , m_networkAccess(new QNetworkAccessManager(this))
    , m_udpSocket(new QUdpSocket(this))
    , m_announceTimer(new QTimer(this))
    , m_discoveryTimer(new QTimer(this))
    , m_maintenanceTimer(new QTimer(this))
    , m_tcpServer(nullptr)
    , m_lanListener(new MeshLanListener(this))
    , m_gossip(MeshGossip::DefaultMaxHops)
{
    m_nodeHash = generateNodeHash();
    m_announceTimer->setSingleShot(false);
    m_discoveryTimer->setSingleShot(false);
    m_maintenanceTimer->setSingleShot(false);
    connect(m_announceTimer, &QTimer::timeout, this, &P2PManager::announceTimer);
    connect(m_discoveryTimer, &QTimer::timeout, this, &P2PManager::discoveryTimer);
    connect(m_maintenanceTimer, &QTimer::timeout, this, &P2PManager::maintenanceTimer);
    connect(m_udpSocket, &QUdpSocket::readyRead, this, &P2PManager::onGossipMessage);
    connect(m_lanListener, &MeshLanListener::datagramReceived, this, &P2PManager::handleDatagram);
    setUpConnections();
    m_bootstrapNodes = parseBootstrapNodes(DEFAULT_BOOTSTRAP_NODES);
}

P2PManager::~P2PManager()
{
    stopP2PNetwork();
}

QList<BootstrapNode> P2PManager::parseBootstrapNodes(const QStringList& entries)
{
    QList<BootstrapNode> nodes;
    for (const QString& entry : entries) {
        if (entry.startsWith(QLatin1String("http"))) {
            continue;
        }
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() != 2) {
            continue;
        }
        bool ok = false;
        const qulonglong port = parts.at(1).toULongLong(&ok);
        BootstrapNode node;
        node.address = parts.at(0);
        node.port = static_cast<quint16>(ok && port <= 4294967295ULL ? port : 0);
        node.nodeId = QString::fromLatin1(
            QCryptographicHash::hash(entry.toUtf8(), QCryptographicHash::Md5).toHex().left(16));
        nodes.append(node);
    }
    return nodes;
}

void P2PManager::setUserInfo(const QString& peerId, const QString& username)
{
    // A login changes the id this node speaks for; a running mesh tells its peers at once, or
    // they keep dialling the old id and every link they open contradicts the introduction.
    const bool renamed = m_running && peerId != m_peerId;
    m_peerId = peerId;
    m_username = username;
    m_sessions->setLocalPeerId(peerId);
    if (renamed) {
        announcePeers();
    }
}

void P2PManager::setLocalAddresses(const QStringList& addresses)
{
    m_localAddresses.clear();
    for (const QString& address : addresses) {
        if (!address.isEmpty() && !m_localAddresses.contains(address)) {
            m_localAddresses.append(address);
        }
    }
}

void P2PManager::setAutoDiscoveryEnabled(bool enabled)
{
    if (enabled == m_autoDiscoveryEnabled) {
        return;
    }
    m_autoDiscoveryEnabled = enabled;
    qDebug() << "[P2PManager] Auto-discovery" << (enabled ? "enabled" : "disabled");
    if (enabled && m_running) {
        startDiscoveryTimers();
    } else if (!enabled) {
        m_discoveryTimer->stop();
        m_announceTimer->stop();
    }
}

void P2PManager::startDiscoveryTimers()
{
    m_discoveryTimer->start(DiscoveryIntervalMs);
    m_announceTimer->start(AnnounceIntervalMs);
}

void P2PManager::startP2PNetwork()
{
    if (m_running) {
        return;
    }
    qDebug() << "Starting P2P network...";
    // A restart keeps the socket of the previous run, so the port peers learnt stays valid.
    if (m_udpSocket->state() != QAbstractSocket::BoundState) {
        if (m_udpSocket->bind(QHostAddress::Any, 0)) {
            m_localPort = m_udpSocket->localPort();
            qDebug() << "P2P discovery bound to port:" << m_localPort;
        } else {
            qWarning() << "[P2PManager] Could not bind the mesh socket:" << m_udpSocket->errorString();
        }
    }
    initializeTcpServer();
    m_lanListener->start();
    m_running = true;
    Q_EMIT networkStatusChanged(true);
    requestPublicMapping();
    if (m_autoDiscoveryEnabled) {
        connectToBootstrapNodes();
        startDiscoveryTimers();
    }
    m_maintenanceTimer->start(MaintenanceIntervalMs);
    if (m_autoDiscoveryEnabled) {
        discoverPeers();
    }
}

void P2PManager::stopP2PNetwork()
{
    if (!m_running) {
        return;
    }
    qDebug() << "Stopping P2P network...";
    savePeerCache();
    m_announceTimer->stop();
    m_discoveryTimer->stop();
    m_maintenanceTimer->stop();
    // Dialers in flight, sessions, the listener and connections still unnamed all go.
    m_offers->stop();
    m_sessions->closeAll();
    m_discoveredPeers.clear();
    if (m_tcpServer->isListening()) {
        m_tcpServer->close();
    }
    m_lanListener->stop();
    m_running = false;
    m_tcpPort = 0;
    Q_EMIT networkStatusChanged(false);
}

void P2PManager::announceTimer()
{
    if (m_autoDiscoveryEnabled) {
        announcePeers();
    }
}

void P2PManager::discoveryTimer()
{
    if (m_autoDiscoveryEnabled) {
        discoverPeers();
    }
}

void P2PManager::maintenanceTimer()
{
    maintainConnections();
    cleanupStaleConnections();
    if (QDateTime::currentMSecsSinceEpoch() - lastStunRequestAt() > MaintenanceIntervalMs) {
        requestPublicMapping();
    }
}

void P2PManager::cleanupStaleConnections()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int removed = m_discoveredPeers.removeStale(now, StalePeerAgeMs);
    m_offers->cleanup(now, StalePeerAgeMs);
    if (removed > 0) {
        qDebug() << "[BootstrapConnector] Dropped" << removed << "peers not heard from for five minutes";
    }
}

void P2PManager::registerSession(const QString& peerId, QTcpSocket* socket, bool dialled)
{
    if (socket) {
        m_sessions->registerSession(peerId, socket, dialled);
    }
}

void P2PManager::confirmSessionPeer(QTcpSocket* socket, const QString& peerId)
{
    if (peerId != m_peerId) {
        m_sessions->renameSession(socket, peerId);
    }
}

QString P2PManager::generateNodeHash() const
{
    const QByteArray seed = QByteArray::number(QDateTime::currentMSecsSinceEpoch())
        + QByteArray::number(QRandomGenerator::global()->generate())
        + QByteArray::number(QRandomGenerator::global()->generate());
    return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(32));
}

QString P2PManager::generateMessageId() const
{
    const QByteArray seed = m_peerId.toUtf8() + QByteArray::number(QDateTime::currentMSecsSinceEpoch())
        + QByteArray::number(QRandomGenerator::global()->generate());
    return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex().left(16));
}

bool P2PManager::isPrivateIPv4(const QHostAddress& address) const
{
    return MeshAddressRules::isPrivateIPv4(address);
}

bool P2PManager::sharesPrivateSubnet(const QHostAddress& address) const
{
    return MeshAddressRules::sharesPrivateSubnet(address, m_localAddresses);
}

quint16 P2PManager::selectTargetPort(const P2PPeerInfo& peer, const QHostAddress& address) const
{
    return MeshAddressRules::selectTargetPort(peer, address.toString());
}

QJsonObject P2PManager::buildLocalPeerDescriptor(qint64 timestamp) const
{
    QJsonObject descriptor {
        { QStringLiteral("peerId"), m_peerId },
        { QStringLiteral("username"), m_username },
        { QStringLiteral("nodeHash"), m_nodeHash },
        { QStringLiteral("port"), m_localPort },
        { QStringLiteral("localPort"), m_localPort },
        { QStringLiteral("timestamp"), timestamp > 0 ? timestamp : QDateTime::currentMSecsSinceEpoch() },
    };
    if (m_publicPort != 0) {
        descriptor.insert(QStringLiteral("publicPort"), m_publicPort);
    }
    if (!m_publicIP.isEmpty()) {
        descriptor.insert(QStringLiteral("publicIP"), m_publicIP);
    }
    if (!m_localAddresses.isEmpty()) {
        descriptor.insert(QStringLiteral("addresses"), QJsonArray::fromStringList(m_localAddresses));
    }
    return descriptor;
}

QJsonObject P2PManager::localPeerMessage(const QString& type, qint64 timestamp) const
{
    QJsonObject message = buildLocalPeerDescriptor(timestamp);
    message.insert(QStringLiteral("type"), type);
    return message;
}
