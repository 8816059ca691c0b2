#include "internetmanager.h"

#include "network/nattypeprobe.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>
#include <QUdpSocket>
#include <QUrlQuery>

const QString InternetManager::STUN_SERVER = QStringLiteral("stun.stunprotocol.org");
const QString InternetManager::DEFAULT_DISCOVERY_SERVER = QStringLiteral("https://presence.zirovanet.org");
const QString InternetManager::DEFAULT_RELAY_SERVER = QStringLiteral("wss://relay.zirovanet.org");

namespace {

// An HTTP request that hangs must not keep its reply (and the announcement it stands for) forever.
constexpr int TransferTimeoutMs = 30000;

} // namespace

QStringList InternetManager::defaultIpEchoUrls()
{
    return { QStringLiteral("https://api.ipify.org"), QStringLiteral("https://icanhazip.com"),
        QStringLiteral("https://ifconfig.me/ip") };
}

InternetManager::InternetManager(QObject* parent)
    : QObject(parent)
    , m_networkAccess(new QNetworkAccessManager(this))
    , m_stunSocket(new QUdpSocket(this))
    , m_announceTimer(new QTimer(this))
    , m_refreshTimer(new QTimer(this))
    , m_natProbe(new NatTypeProbe(this))
{
    const QSettings settings;
    m_discoveryServerUrl
        = settings.value(QStringLiteral("presence/serverUrl"), DEFAULT_DISCOVERY_SERVER).toString();
    m_relayServerUrl = settings.value(QStringLiteral("presence/relayUrl"), DEFAULT_RELAY_SERVER).toString();
    m_ipEchoUrls = settings.value(QStringLiteral("presence/ipEchoUrls"), defaultIpEchoUrls()).toStringList();
    m_stunHost = settings.value(QStringLiteral("presence/stunHost"), STUN_SERVER).toString().trimmed();
    const int stunPort = settings.value(QStringLiteral("presence/stunPort"), DefaultStunPort).toInt();
    m_stunPort = stunPort > 0 && stunPort <= 0xFFFF ? quint16(stunPort) : DefaultStunPort;

    const QByteArray seed = QByteArray::number(QDateTime::currentMSecsSinceEpoch())
        + QByteArray::number(QRandomGenerator::global()->generate());
    m_sessionToken = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(32));

    connect(m_announceTimer, &QTimer::timeout, this, &InternetManager::announcePresenceTimer);
    connect(m_refreshTimer, &QTimer::timeout, this, &InternetManager::refreshPeerListTimer);
    connect(m_stunSocket, &QUdpSocket::readyRead, this, &InternetManager::onStunResponse);
    connect(m_natProbe, &NatTypeProbe::classified, this, [this](const QString& type) {
        m_natType = type;
        qDebug().noquote() << "NAT type detected:" << m_natType;
        Q_EMIT natTypeDetected(m_natType);
    });

    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback()) {
                m_localIP = entry.ip().toString();
                break;
            }
        }
        if (!m_localIP.isEmpty()) {
            break;
        }
    }
}

InternetManager::~InternetManager()
{
    stopInternetDiscovery();
}

void InternetManager::setUserInfo(const QString& userId, const QString& username, quint16 port)
{
    m_userId = userId;
    m_username = username;
    m_port = port;
}

void InternetManager::setDiscoveryServer(const QString& url)
{
    m_discoveryServerUrl = url;
}

void InternetManager::setRelayServer(const QString& url)
{
    m_relayServerUrl = url;
}

void InternetManager::setUpdateInterval(int seconds)
{
    m_updateInterval = seconds;
    if (m_announceTimer->isActive()) {
        m_announceTimer->start(announcePeriodMs());
    }
}

int InternetManager::announcePeriodMs() const
{
    return qMax(m_updateInterval, 1) * 1000;
}

int InternetManager::refreshPeriodMs() const
{
    // Half the interval in whole seconds: below two seconds that is none, and a repeating
    // timer of no period would ask the server for its list on every pass of the event loop,
    // queueing the announcements behind thousands of requests.
    return qMax(m_updateInterval / 2, 1) * 1000;
}

bool InternetManager::isAnnouncing() const
{
    return m_announceTimer->isActive();
}

void InternetManager::startInternetDiscovery()
{
    qDebug() << "Starting internet discovery...";
    detectPublicIP();
    performSTUNRequest();
    m_announceTimer->start(announcePeriodMs());
    m_refreshTimer->start(refreshPeriodMs());
    announcePresence();
    refreshPeerList();
}

void InternetManager::stopInternetDiscovery()
{
    m_announceTimer->stop();
    m_refreshTimer->stop();
    for (QTcpSocket* socket : std::as_const(m_directSockets)) {
        socket->disconnect(this);
        socket->disconnectFromHost();
        socket->deleteLater();
    }
    m_directSockets.clear();
}

QNetworkReply* InternetManager::send(const QString& url, const QByteArray* postBody)
{
    QNetworkRequest request { QUrl(url) };
    request.setTransferTimeout(TransferTimeoutMs);
    if (postBody) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return m_networkAccess->post(request, *postBody);
    }
    return m_networkAccess->get(request);
}

void InternetManager::announcePresence()
{
    if (m_userId.isEmpty() || m_discoveryServerUrl.isEmpty()) {
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("userId"), m_userId);
    body.insert(QStringLiteral("username"), m_username);
    body.insert(QStringLiteral("publicIP"), m_publicIP);
    body.insert(QStringLiteral("localIP"), m_localIP);
    body.insert(QStringLiteral("port"), int(m_port));
    body.insert(QStringLiteral("natType"), m_natType);
    body.insert(QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch());
    body.insert(QStringLiteral("sessionToken"), m_sessionToken);
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Indented);
    QNetworkReply* reply = send(m_discoveryServerUrl + QStringLiteral("/announce"), &text);
    connect(reply, &QNetworkReply::finished, this, &InternetManager::onPresenceReply);
}

void InternetManager::onPresenceReply()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "Failed to announce presence:" << reply->errorString();
    } else {
        qDebug() << "Presence announced successfully";
    }
    reply->deleteLater();
}

void InternetManager::refreshPeerList()
{
    if (m_discoveryServerUrl.isEmpty()) {
        return;
    }
    QUrl url(m_discoveryServerUrl + QStringLiteral("/peers"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("exclude"), m_userId);
    url.setQuery(query);
    QNetworkReply* reply = send(url.toString(), nullptr);
    connect(reply, &QNetworkReply::finished, this, &InternetManager::onPeerListReply);
}

void InternetManager::onPeerListReply()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "Failed to get peer list:" << reply->errorString();
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isArray()) {
        return;
    }
    QStringList missing = m_peers.keys();
    QList<InternetPeerInfo> discovered;
    const QJsonArray entries = document.array();
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        InternetPeerInfo peer;
        peer.userId = entry.value(QLatin1String("userId")).toString();
        // An entry nobody can be addressed by is of no use, and must not stand for "no id".
        if (peer.userId.isEmpty()) {
            continue;
        }
        const bool known = m_peers.contains(peer.userId);
        if (!known && m_peers.size() >= MaximumPeers) {
            continue;
        }
        peer.username = entry.value(QLatin1String("username")).toString();
        peer.publicIP = entry.value(QLatin1String("publicIP")).toString();
        peer.localIP = entry.value(QLatin1String("localIP")).toString();
        peer.natType = entry.value(QLatin1String("natType")).toString();
        peer.port = quint16(entry.value(QLatin1String("port")).toInt());
        const QJsonValue timestamp = entry.value(QLatin1String("timestamp"));
        peer.timestamp = timestamp.isString() ? timestamp.toString().toLongLong() : qint64(timestamp.toDouble());
        peer.isOnline = true;
        m_peers.insert(peer.userId, peer);
        missing.removeOne(peer.userId);
        if (!known) {
            Q_EMIT internetPeerDiscovered(peer.userId, peer.username, peer.publicIP);
        }
    }
    for (const QString& userId : std::as_const(missing)) {
        m_peers.remove(userId);
        Q_EMIT internetPeerLost(userId);
    }
}

void InternetManager::detectPublicIP()
{
    if (m_ipEchoUrls.isEmpty()) {
        return;
    }
    QNetworkReply* reply = send(m_ipEchoUrls.first(), nullptr);
    connect(reply, &QNetworkReply::finished, this, &InternetManager::onPublicIPReply);
}

void InternetManager::onPublicIPReply()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        return;
    }
    const QString address = QString::fromUtf8(reply->read(256)).trimmed();
    // An error page or anything else that is not an address is not the node's address.
    if (address.isEmpty() || QHostAddress(address).isNull() || address == m_publicIP) {
        return;
    }
    m_publicIP = address;
    Q_EMIT publicIPDetected(m_publicIP);
    qDebug().noquote() << "Public IP detected:" << m_publicIP;
}

void InternetManager::detectNATType()
{
    performSTUNRequest();
}

void InternetManager::performSTUNRequest()
{
    if (m_stunHost.isEmpty()) {
        return;
    }
    if (m_stunServer.isNull()) {
        m_stunServer = QHostAddress(m_stunHost);
    }
    if (!m_stunServer.isNull()) {
        startNatProbe();
    } else if (m_stunLookupId < 0) {
        m_stunLookupId = QHostInfo::lookupHost(m_stunHost, this, &InternetManager::onStunServerLookedUp);
    }
}

void InternetManager::onStunServerLookedUp(const QHostInfo& info)
{
    m_stunLookupId = -1;
    const QList<QHostAddress> addresses = info.addresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_stunServer = address;
            startNatProbe();
            return;
        }
    }
    qDebug().noquote() << "Failed to resolve STUN server" << m_stunHost;
}

void InternetManager::startNatProbe()
{
    // The NAT type that matters is the one of the port the node announces.
    if (m_stunSocket->state() != QAbstractSocket::BoundState
        && (m_port == 0 || !m_stunSocket->bind(QHostAddress::AnyIPv4, m_port))) {
        m_stunSocket->bind(QHostAddress::AnyIPv4, 0);
    }
    m_natProbe->start(m_stunSocket, m_stunServer, m_stunPort);
}

void InternetManager::onStunResponse()
{
    while (m_stunSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_stunSocket->receiveDatagram(2048);
        m_natProbe->handleDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void InternetManager::connectToInternetPeer(const QString& userId)
{
    const auto found = m_peers.constFind(userId);
    if (found == m_peers.cend()) {
        qDebug().noquote() << "Peer not found:" << userId;
        return;
    }
    const InternetPeerInfo peer = found.value();
    const QHostAddress address(peer.publicIP);
    if (address.isNull() || peer.port == 0) {
        // A name would be looked up and dialled on a stranger's say; only addresses are dialled.
        qDebug().noquote() << "Direct connection failed to" << userId + QStringLiteral(":") << "no usable address";
        return;
    }
    const QString key = userId + QStringLiteral("_direct");
    if (QTcpSocket* previous = m_directSockets.take(key)) {
        previous->disconnect(this);
        previous->abort();
        previous->deleteLater();
    }
    auto* socket = new QTcpSocket(this);
    m_directSockets.insert(key, socket);
    connect(socket, &QTcpSocket::connected, this, [this, socket, key, userId] {
        if (m_directSockets.value(key) == socket) {
            m_directSockets.remove(key);
        }
        socket->disconnect(this);
        Q_EMIT connectionEstablished(userId, socket);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket, key, peer](QAbstractSocket::SocketError error) {
        qDebug().noquote() << "Direct connection failed to" << peer.userId + QStringLiteral(":") << error;
        if (m_directSockets.value(key) == socket) {
            m_directSockets.remove(key);
        }
        socket->disconnect(this);
        socket->deleteLater();
        attemptNATTraversal(peer);
    });
    socket->connectToHost(address, peer.port);
}

QList<InternetPeerInfo> InternetManager::getInternetPeers() const
{
    return m_peers.values();
}

QString InternetManager::generateConnectionToken(const QString& peerUserId)
{
    const QByteArray text = (m_userId + peerUserId + QString::number(QDateTime::currentMSecsSinceEpoch())).toUtf8()
        + QByteArray::number(QRandomGenerator::global()->generate());
    const QString token = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(16));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QHash<QString, qint64>& tokens = m_connectionTokens[peerUserId];
    for (auto it = tokens.begin(); it != tokens.end();) {
        it = now - it.value() > ConnectionTokenLifetimeMs ? tokens.erase(it) : std::next(it);
    }
    tokens.insert(token, now);
    return token;
}

bool InternetManager::verifyConnectionToken(const QString& peerUserId, const QString& token)
{
    auto peer = m_connectionTokens.find(peerUserId);
    if (peerUserId.isEmpty() || token.isEmpty() || peer == m_connectionTokens.end()) {
        return false;
    }
    const qint64 issuedAt = peer->take(token);
    if (peer->isEmpty()) {
        m_connectionTokens.erase(peer);
    }
    return issuedAt > 0 && QDateTime::currentMSecsSinceEpoch() - issuedAt <= ConnectionTokenLifetimeMs;
}

void InternetManager::establishRelayConnection(const QString& userId)
{
    qDebug().noquote() << "Establishing relay connection for" << userId;
}

void InternetManager::attemptNATTraversal(const InternetPeerInfo& peer)
{
    qDebug().noquote() << "Attempting NAT traversal for" << peer.userId;
    establishRelayConnection(peer.userId);
}

void InternetManager::announcePresenceTimer()
{
    announcePresence();
}

void InternetManager::refreshPeerListTimer()
{
    refreshPeerList();
}
