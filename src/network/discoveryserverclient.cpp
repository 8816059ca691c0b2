/*
 * Sends requests to a REST server and turns the JSON answers into signals. Each call builds its
 * request, passes the reply through track() for error reporting and connects it to a handler of
 * its own, which reads the body with takeAnswer(). registerPeer() also keeps its arguments,
 * because a timer later looks for the node in the server's list and registers it again from them
 * when it is gone. A successful registration starts the periodic peer discovery. Without a server
 * URL no request is sent.
 */
#include "discoveryserverclient.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <climits>
#include <cstdio>

namespace {

// Gives 0 for a missing member, a text or a fraction such as 80.5, and for numbers outside the int
// range. A whole number within it keeps its low 16 bits: 8080 stays 8080, 65616 becomes 80.
quint16 readPort(const QJsonValue& value)
{
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != double(qint64(number)) || number < double(INT_MIN)
        || number > double(INT_MAX)) {
        return 0;
    }
    return quint16(qint64(number) & 0xffff);
}

// A value that is not an array gives an empty list. An element that is not a string becomes an
// empty string, so the list keeps the array's length.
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

// This cannot fail: an empty object gives an entry with empty texts and zero ports, so callers
// have to check the members they depend on.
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
    // Only the intervals are set here. The registration check starts with the first registerPeer()
    // that has a server URL, the discovery timer with the first registration that succeeds.
    m_discoveryTimer.setInterval(RediscoveryIntervalMs);
    m_registrationCheckTimer.setInterval(RegistrationCheckIntervalMs);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &DiscoveryServerClient::autoDiscover);
    connect(&m_registrationCheckTimer, &QTimer::timeout, this, &DiscoveryServerClient::checkRegistration);
    qDebug() << "[DiscoveryServerClient] Constructor called at"
             << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    std::fputs("[DiscoveryServerClient] Initialized (HTTP REST API)\n", stderr);
    std::fflush(stderr);
    qDebug() << "[DiscoveryServerClient] Initialized (HTTP REST API)";
}

DiscoveryServerClient::~DiscoveryServerClient()
{
    m_discoveryTimer.stop();
    m_registrationCheckTimer.stop();
}

// The health check is asynchronous, so isServerReachable() still tells about the earlier state
// until its answer arrives. Requests already under way keep the old address.
void DiscoveryServerClient::setServerUrl(const QString& url)
{
    qDebug() << "[DiscoveryServerClient] setServerUrl called with:" << url;
    m_serverUrl = url;
    qDebug() << "[DiscoveryServerClient] Server URL set to:" << url;
    qDebug() << "[DiscoveryServerClient] Calling checkHealth()...";
    checkHealth();
}

void DiscoveryServerClient::setBuildTrack(const QString& track)
{
    m_buildTrack = track;
    qDebug() << "[DiscoveryServerClient] Build track set to:" << track;
}

void DiscoveryServerClient::setApiKey(const QString& key)
{
    m_apiKey = key;
    qDebug() << "[DiscoveryServerClient] API key configured";
}

QNetworkRequest DiscoveryServerClient::request(const QString& path, bool withApiKey, bool json) const
{
    // Plain concatenation: the paths in this class begin with a slash, so the base address should
    // not end with one. URL, key and time-out are read at this point, and later changes affect
    // only later requests.
    QNetworkRequest request(QUrl(m_serverUrl + path));
    if (json) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    }
    if (withApiKey && !m_apiKey.isEmpty()) {
        request.setRawHeader("X-API-Key", m_apiKey.toUtf8());
    }
    // A server that accepts the connection and never answers must not hold a request (and the
    // registration self-check behind it) for ever.
    request.setTransferTimeout(m_requestTimeoutMs);
    return request;
}

// Used by both discovery and the registration check. The check searches this filtered list for the
// node's own id, so the filter has to match the buildTrack member that registerPeer() sends.
QNetworkRequest DiscoveryServerClient::peerListRequest() const
{
    QNetworkRequest peersRequest = request(QStringLiteral("/api/peers"), true, false);
    if (!m_buildTrack.isEmpty()) {
        QUrl url = peersRequest.url();
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("buildTrack"), m_buildTrack);
        url.setQuery(query);
        peersRequest.setUrl(url);
    }
    return peersRequest;
}

// Each reply must pass through here once; a second connection would report the same failure twice.
QNetworkReply* DiscoveryServerClient::track(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::errorOccurred, this, &DiscoveryServerClient::onNetworkError);
    return reply;
}

QJsonObject DiscoveryServerClient::parseReply(QNetworkReply* reply, bool& ok)
{
    ok = false;
    // Qt also reports HTTP status codes of 400 and above as reply errors, so the status needs no
    // test of its own.
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "[DiscoveryServerClient] Network error:" << reply->errorString();
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    // An empty body, malformed JSON and a top-level array all end here, since none of them gives
    // an object.
    if (!document.isObject()) {
        qWarning() << "[DiscoveryServerClient] Invalid JSON response";
        return {};
    }
    ok = true;
    return document.object();
}

// Relies on sender(), which is set only while a slot runs for a signal. It must therefore be
// called directly from a handler of finished; from anywhere else it returns an empty object with
// ok false.
QJsonObject DiscoveryServerClient::takeAnswer(bool& ok)
{
    ok = false;
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return {};
    }
    const QJsonObject answer = parseReply(reply, ok);
    // The reply is still emitting its signal at this point, so it may only be deleted once control
    // is back in the event loop.
    reply->deleteLater();
    return answer;
}

// Runs in addition to the request's own finished handler. The reply must not be released here,
// because that handler still reads it through takeAnswer().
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
    // The only request sent without the API key, so it works before a key has been set.
    QNetworkReply* reply = track(m_accessManager->get(request(QStringLiteral("/health"), false, false)));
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
    // Reachable means a status of exactly "ok" here: a server that answers with another status
    // counts as unreachable. Registration and discovery set the flag after any valid JSON object.
    m_serverReachable = status == QLatin1String("ok");
    const QJsonValue count = answer.value(QLatin1String("peerCount"));
    const int peerCount = count.isDouble() ? count.toInt() : 0;
    qDebug() << "[DiscoveryServerClient] Server health:" << status << "peers:" << peerCount;
    Q_EMIT healthChecked(m_serverReachable, peerCount);
}

void DiscoveryServerClient::registerPeer(const QString& userId, const QString& username,
    const QStringList& capabilities, quint16 port, const QString& nodeHash, quint16 publicP2PPort,
    quint16 localP2PPort, quint16 serverPort, const QStringList& localAddresses,
    const QJsonArray& overlayProviders)
{
    qDebug() << "[DiscoveryServerClient] registerPeer called";
    qDebug() << "[DiscoveryServerClient]   User:" << username << "ID:" << userId;
    qDebug() << "[DiscoveryServerClient]   Port:" << port << "ServerPort:" << serverPort;
    qDebug() << "[DiscoveryServerClient]   P2P Ports - Public:" << publicP2PPort << "Local:" << localP2PPort;
    qDebug() << "[DiscoveryServerClient]   Server URL:" << m_serverUrl;
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] ERROR: m_serverUrl is EMPTY!";
        qWarning() << "[DiscoveryServerClient] Cannot register - no server URL set";
        Q_EMIT error(QStringLiteral("No server URL configured"));
        return;
    }
    // Stored before the request goes out, so that the periodic check can repeat the registration
    // even when this attempt fails.
    m_userId = userId;
    m_username = username;
    m_capabilities = capabilities;
    m_port = port;
    m_nodeHash = nodeHash;
    m_publicP2PPort = publicP2PPort;
    m_localP2PPort = localP2PPort;
    m_serverPort = serverPort;
    m_localAddresses = localAddresses;
    m_overlayProviders = overlayProviders;
    // The check may call this method itself, and restarting a running timer would push back its
    // next turn. Starting before the answer is known gives a failed first attempt another chance:
    // after 180 s the check finds the id missing from the list and registers again.
    if (!m_registrationCheckTimer.isActive()) {
        m_registrationCheckTimer.start();
    }

    // Two ports have fallbacks: with port 8080 and serverPort 0 the body says serverPort 8080, and
    // with publicP2PPort 0 and localP2PPort 5000 it says p2pPort 5000. The members keep the zeros,
    // so a repeated registration makes the same choices.
    QJsonObject body { { QStringLiteral("userId"), userId }, { QStringLiteral("username"), username },
        { QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities) },
        { QStringLiteral("port"), int(port) },
        { QStringLiteral("serverPort"), int(serverPort != 0 ? serverPort : port) },
        { QStringLiteral("nodeHash"), nodeHash }, { QStringLiteral("publicP2PPort"), int(publicP2PPort) },
        { QStringLiteral("localP2PPort"), int(localP2PPort) },
        { QStringLiteral("p2pPort"), int(publicP2PPort != 0 ? publicP2PPort : localP2PPort) },
        { QStringLiteral("localAddresses"), QJsonArray::fromStringList(localAddresses) } };
    if (!overlayProviders.isEmpty()) {
        body.insert(QStringLiteral("overlayProviders"), overlayProviders);
    }
    if (!m_buildTrack.isEmpty()) {
        body.insert(QStringLiteral("buildTrack"), m_buildTrack);
    }
    const QNetworkRequest registration = request(QStringLiteral("/api/register"), true, true);
    std::fprintf(stderr, "Sending POST to %s\n", qPrintable(registration.url().toString()));
    std::fflush(stderr);
    QNetworkReply* reply
        = track(m_accessManager->post(registration, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onRegisterFinished);
    std::fputs("POST request sent! Waiting for response...\n", stderr);
    std::fflush(stderr);
    qDebug() << "[DiscoveryServerClient] Registering peer:" << username;
}

void DiscoveryServerClient::onRegisterFinished()
{
    bool ok = false;
    // The content of the answer is not used; an error-free reply holding a JSON object counts as
    // success.
    takeAnswer(ok);
    if (!ok) {
        qWarning() << "[DiscoveryServerClient] Registration failed";
        Q_EMIT registered(false);
        // After a network error onNetworkError() has already emitted its own message. This one
        // also covers a reply that arrived but held no JSON object.
        Q_EMIT error(QStringLiteral("Failed to register with discovery server"));
        return;
    }
    m_serverReachable = true;
    qDebug() << "[DiscoveryServerClient] Successfully registered";
    Q_EMIT registered(true);
    // Starting a running timer restarts it, so the next periodic discovery comes 300 s after the
    // latest registration. The direct call below fetches the first list without that wait.
    m_discoveryTimer.start();
    discoverPeers();
}

void DiscoveryServerClient::checkRegistration()
{
    // The flag allows one check at a time. Two overlapping checks could both miss the id and
    // register twice, which becomes possible when the request time-out is set longer than the 180
    // s between checks.
    if (m_serverUrl.isEmpty() || m_userId.isEmpty() || m_registrationCheckInFlight) {
        return;
    }
    m_registrationCheckInFlight = true;
    QNetworkReply* reply = track(m_accessManager->get(peerListRequest()));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onRegistrationCheckFinished);
    qDebug() << "[DiscoveryServerClient] Checking whether local peer remains registered";
}

void DiscoveryServerClient::onRegistrationCheckFinished()
{
    // Cleared before any return below; otherwise a single failed check would block all later ones.
    m_registrationCheckInFlight = false;
    bool ok = false;
    const QJsonObject answer = takeAnswer(ok);
    // A failed request says nothing about the registration, so the node does not register again;
    // the next timer turn asks anew.
    if (!ok) {
        qWarning() << "[DiscoveryServerClient] Could not verify peer registration";
        return;
    }
    const QJsonValue peers = answer.value(QLatin1String("peers"));
    // Without this test a missing member would read as an empty list, and the node would register
    // again on the strength of a malformed answer.
    if (!peers.isArray()) {
        qWarning() << "[DiscoveryServerClient] Registration check returned an invalid peer list";
        return;
    }
    const QJsonArray list = peers.toArray();
    for (const QJsonValue& peer : list) {
        if (peer.toObject().value(QLatin1String("userId")).toString() == m_userId) {
            qDebug() << "[DiscoveryServerClient] Local peer is still registered";
            return;
        }
    }
    qWarning() << "[DiscoveryServerClient] Local peer registration is missing; re-registering";
    // The arguments are references to the very members that registerPeer() assigns, so it must not
    // clear those members before storing. A success emits registered(true) again and restarts
    // discovery, so listeners can get that signal without having asked for a registration.
    registerPeer(m_userId, m_username, m_capabilities, m_port, m_nodeHash, m_publicP2PPort, m_localP2PPort,
        m_serverPort, m_localAddresses, m_overlayProviders);
}

void DiscoveryServerClient::autoDiscover()
{
    discoverPeers();
}

void DiscoveryServerClient::discoverPeers()
{
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] Cannot discover - no server URL set";
        return;
    }
    qDebug() << "[DiscoveryServerClient] Requesting peer list";
    if (!m_buildTrack.isEmpty()) {
        qDebug() << "[DiscoveryServerClient] Filtered by buildTrack:" << m_buildTrack;
    }
    // Requests may overlap, from the timer and from direct calls; each valid answer replaces the
    // whole list, so the last to arrive decides.
    QNetworkReply* reply = track(m_accessManager->get(peerListRequest()));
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
    m_serverReachable = true;
    // Cleared only after a valid answer, so a failed request leaves the previous list in place. An
    // answer without a "peers" array empties it and is still signalled. The node's own entry is
    // not filtered out.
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
    // The initiator's id is the one stored by registerPeer() and is empty until then, so
    // registration has to come first.
    const QJsonObject body { { QStringLiteral("initiatorId"), m_userId },
        { QStringLiteral("targetId"), targetId } };
    // The key goes with the initiation too: without it anyone could have the server broker a
    // punch towards any registered node.
    QNetworkReply* reply
        = track(m_accessManager->post(request(QStringLiteral("/api/hole-punch/initiate"), true, true),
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
    // Missing members read as an empty text or port 0 and are signalled all the same; the receiver
    // has to check the address and port before using them.
    const QString requestId = answer.value(QLatin1String("requestId")).toString();
    const QJsonObject target = answer.value(QLatin1String("target")).toObject();
    const QString address = target.value(QLatin1String("publicAddress")).toString();
    const quint16 port = readPort(target.value(QLatin1String("port")));
    qDebug() << "[DiscoveryServerClient] Hole-punch initiated:" << requestId << "target:" << address << ":"
             << port;
    Q_EMIT holePunchInitiated(requestId, address, port);
}

// The id is the caller's and need not be the registered one. Encoding turns "a/b" into "a%2Fb", so
// a slash in it cannot change the path.
void DiscoveryServerClient::checkHolePunchRequests(const QString& userId)
{
    if (m_serverUrl.isEmpty()) {
        qWarning() << "[DiscoveryServerClient] Cannot check hole-punch requests - no server URL set";
        return;
    }
    qDebug() << "[DiscoveryServerClient] Checking for hole-punch requests for user:" << userId;
    // The id becomes one path segment, whatever it holds.
    const QString path
        = QStringLiteral("/api/hole-punch/check/") + QString::fromLatin1(QUrl::toPercentEncoding(userId));
    QNetworkReply* reply = track(m_accessManager->get(request(path, true, false)));
    connect(reply, &QNetworkReply::finished, this, &DiscoveryServerClient::onHolePunchCheckFinished);
}

void DiscoveryServerClient::onHolePunchCheckFinished()
{
    bool ok = false;
    const QJsonObject answer = takeAnswer(ok);
    if (!ok) {
        qWarning() << "[DiscoveryServerClient] Hole-punch check failed";
        return;
    }
    const QJsonArray pending = answer.value(QLatin1String("pending")).toArray();
    qDebug() << "[DiscoveryServerClient] Hole-punch check returned" << pending.size() << "pending request(s)";
    // One signal per entry, in the order of the answer. No request id is remembered, so a request
    // that the server lists again at the next check is signalled again.
    for (const QJsonValue& value : pending) {
        const QJsonObject entry = value.toObject();
        const QString requestId = entry.value(QLatin1String("requestId")).toString();
        const QJsonObject initiator = entry.value(QLatin1String("initiator")).toObject();
        const QString address = initiator.value(QLatin1String("publicAddress")).toString();
        const quint16 port = readPort(initiator.value(QLatin1String("port")));
        qDebug() << "[DiscoveryServerClient] Pending hole-punch request:" << requestId << "from:" << address
                 << ":" << port;
        Q_EMIT holePunchRequested(requestId, address, port);
    }
}
