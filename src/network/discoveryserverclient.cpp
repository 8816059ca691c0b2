#include "discoveryserverclient.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <climits>

namespace {

quint16 readPort(const QJsonValue& value)
{
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != double(qint64(number)) || number < double(INT_MIN)
        || number > double(INT_MAX)) {
        return 0;
    }
    return quint16(qint64(number) & 0xffff);
}

QStringList readTextList(const QJsonValue& value)
{
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        list.append(element.toString());
    }
    return list;
}

} // namespace

DiscoveryServerClient::PeerInfo DiscoveryServerClient::PeerInfo::fromJson(const QJsonObject& json)
{
    PeerInfo peer;
    peer.peerId = json.value(QLatin1String("peerId")).toString();
    peer.userId = json.value(QLatin1String("userId")).toString();
    peer.username = json.value(QLatin1String("username")).toString();
    peer.publicAddress = json.value(QLatin1String("publicAddress")).toString();
    peer.port = readPort(json.value(QLatin1String("port")));
    peer.serverPort = readPort(json.value(QLatin1String("serverPort")));
    peer.capabilities = readTextList(json.value(QLatin1String("capabilities")));
    peer.nodeHash = json.value(QLatin1String("nodeHash")).toString();
    peer.publicP2PPort = readPort(json.value(QLatin1String("publicP2PPort")));
    peer.localP2PPort = readPort(json.value(QLatin1String("localP2PPort")));
    peer.p2pPort = readPort(json.value(QLatin1String("p2pPort")));
    peer.localAddresses = readTextList(json.value(QLatin1String("localAddresses")));
    peer.overlayProviders = json.value(QLatin1String("overlayProviders")).toArray();
    return peer;
}

DiscoveryServerClient::DiscoveryServerClient(QObject* parent)
    : QObject(parent)
    , m_accessManager(new QNetworkAccessManager(this))
{
    qRegisterMetaType<DiscoveryServerClient::PeerInfo>();
    qDebug() << "[DiscoveryServerClient] Constructor called at"
             << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    qDebug() << "[DiscoveryServerClient] Initialized (HTTP REST API)";
}

void DiscoveryServerClient::setServerUrl(const QString& url)
{
    m_serverUrl = url;
    checkHealth();
}

void DiscoveryServerClient::setBuildTrack(const QString& track)
{
    m_buildTrack = track;
    qDebug() << "[DiscoveryServerClient] Build track set to:" << track;
}

QNetworkRequest DiscoveryServerClient::request(const QString& path, bool withApiKey) const
{
    QNetworkRequest request(QUrl(m_serverUrl + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (withApiKey && !m_apiKey.isEmpty()) {
        request.setRawHeader("X-API-Key", m_apiKey.toUtf8());
    }
    return request;
}

QNetworkReply* DiscoveryServerClient::track(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::errorOccurred, this, &DiscoveryServerClient::onNetworkError);
    return reply;
}

QJsonObject DiscoveryServerClient::parseReply(QNetworkReply* reply, bool& ok)
{
    ok = false;
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "[DiscoveryServerClient] Network error:" << reply->errorString();
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isObject()) {
        qWarning() << "[DiscoveryServerClient] Invalid JSON response";
        return {};
    }
    ok = true;
    return document.object();
}

QJsonObject DiscoveryServerClient::takeAnswer(bool& ok)
{
    ok = false;
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return {};
    }
    const QJsonObject answer = parseReply(reply, ok);
    reply->deleteLater();
    return answer;
}

void DiscoveryServerClient::onNetworkError()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    qWarning() << "[DiscoveryServerClient] Network error:" << reply->errorString();
    m_serverReachable = false;
    Q_EMIT error(reply->errorString());
}

void DiscoveryServerClient::checkHealth()
{
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] Cannot check health - no server URL set";
        return;
    }
    QNetworkReply* reply = track(m_accessManager->get(request(QStringLiteral("/health"), false)));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onHealthFinished);
    qDebug() << "[DiscoveryServerClient] Checking server health";
}

void DiscoveryServerClient::onHealthFinished()
{
    bool ok = false;
    const QJsonObject answer = takeAnswer(ok);
    if (!ok) {
        m_serverReachable = false;
        qWarning() << "[DiscoveryServerClient] Health check failed";
        Q_EMIT healthChecked(false, 0);
        return;
    }
    const QString status = answer.value(QLatin1String("status")).toString();
    m_serverReachable = status == QLatin1String("ok");
    const int peerCount = answer.value(QLatin1String("peerCount")).toInt();
    qDebug() << "[DiscoveryServerClient] Server health:" << status << "peers:" << peerCount;
    Q_EMIT healthChecked(m_serverReachable, peerCount);
}

void DiscoveryServerClient::discoverPeers()
{
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] Cannot discover - no server URL set";
        return;
    }
    qDebug() << "[DiscoveryServerClient] Requesting peer list";
    QNetworkRequest peersRequest = request(QStringLiteral("/api/peers"), true);
    if (!m_buildTrack.isEmpty()) {
        QUrl url = peersRequest.url();
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("buildTrack"), m_buildTrack);
        url.setQuery(query);
        peersRequest.setUrl(url);
        qDebug() << "[DiscoveryServerClient] Filtered by buildTrack:" << m_buildTrack;
    }
    QNetworkReply* reply = track(m_accessManager->get(peersRequest));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onDiscoverFinished);
}

void DiscoveryServerClient::onDiscoverFinished()
{
    bool ok = false;
    const QJsonObject answer = takeAnswer(ok);
    if (!ok) {
        qWarning() << "[DiscoveryServerClient] Peer discovery failed";
        return;
    }
    m_discoveredPeers.clear();
    const QJsonArray peers = answer.value(QLatin1String("peers")).toArray();
    for (const QJsonValue& peer : peers) {
        m_discoveredPeers.append(PeerInfo::fromJson(peer.toObject()));
    }
    qDebug() << "[DiscoveryServerClient] Discovered" << m_discoveredPeers.size() << "peers";
    Q_EMIT peersDiscovered(m_discoveredPeers);
}

void DiscoveryServerClient::initiateHolePunch(const QString& targetId)
{
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] Cannot initiate hole-punch - no server URL set";
        return;
    }
    const QJsonObject body { { QStringLiteral("initiatorId"), m_userId },
        { QStringLiteral("targetId"), targetId } };
    QNetworkReply* reply
        = track(m_accessManager->post(request(QStringLiteral("/api/hole-punch/initiate"), false),
            QJsonDocument(body).toJson(QJsonDocument::Compact)));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onHolePunchInitiateFinished);
    qDebug() << "[DiscoveryServerClient] Initiating hole-punch with" << targetId;
}

void DiscoveryServerClient::onHolePunchInitiateFinished()
{
    bool ok = false;
    const QJsonObject answer = takeAnswer(ok);
    if (!ok) {
        qWarning() << "[DiscoveryServerClient] Hole-punch initiation failed";
        return;
    }
    const QString requestId = answer.value(QLatin1String("requestId")).toString();
    const QJsonObject target = answer.value(QLatin1String("target")).toObject();
    const QString address = target.value(QLatin1String("publicAddress")).toString();
    const quint16 port = readPort(target.value(QLatin1String("port")));
    qDebug() << "[DiscoveryServerClient] Hole-punch initiated:" << requestId << "target:" << address << ":"
             << port;
    Q_EMIT holePunchInitiated(requestId, address, port);
}
