/*
 * A small HTTP server that plays the discovery service for tests and keeps its state in memory.
 * onReadyRead() gathers the bytes of each connection, cuts complete requests out of them, records
 * them and then either applies a fault chosen by path prefix or sends what answer() returns. The
 * paths under /api/ work on m_registrations and m_pendingPunches, while /announce and /peers have
 * a separate store, m_presence. The handlers run from the Qt event loop, which must keep turning
 * for a client to get its answer.
 */
#include "discoverytestserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>

namespace {

// Limits what one connection may have buffered, headers and body together: 1048576 bytes still
// pass, one more ends the connection.
constexpr qsizetype MaximumRequestBytes = 1024 * 1024;

// Covers the codes used in the answers below; 500, sent for Fault::ServerError, takes the default.
QByteArray statusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

} // namespace

DiscoveryTestServer::DiscoveryTestServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &DiscoveryTestServer::onNewConnection);
}

DiscoveryTestServer::~DiscoveryTestServer()
{
    // The connections go first, while everything their handlers touch still exists.
    const QList<QTcpSocket*> sockets = m_server.findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        // Deleting a connected socket can emit disconnected. The lambdas were connected with this
        // object as context, so this call cuts them off too, and none of them runs on a
        // half-destroyed socket.
        socket->disconnect(this);
        delete socket;
    }
}

// Port 0 lets the system pick a free port, which url() then reports.
bool DiscoveryTestServer::listen(const QHostAddress& address, quint16 port)
{
    return m_server.listen(address, port);
}

// Of use only after listen() has succeeded; before that the port is 0.
QString DiscoveryTestServer::url() const
{
    return QStringLiteral("http://%1:%2").arg(m_server.serverAddress().toString()).arg(m_server.serverPort());
}

// Clearing removes the entry. A stored None would still take part in the prefix matching and could
// displace the fault of another prefix.
void DiscoveryTestServer::setFault(const QString& pathPrefix, Fault fault)
{
    if (fault == Fault::None) {
        m_faults.remove(pathPrefix);
    } else {
        m_faults.insert(pathPrefix, fault);
    }
}

// Stored under the userId, so registering again replaces the earlier entry. The given public
// address overwrites one that the body may claim, and peerId repeats the userId.
void DiscoveryTestServer::addRegistration(const QJsonObject& body, const QString& publicAddress)
{
    QJsonObject entry = body;
    entry.insert(QStringLiteral("publicAddress"), publicAddress);
    entry.insert(QStringLiteral("peerId"), body.value(QLatin1String("userId")));
    m_registrations.insert(body.value(QLatin1String("userId")).toString(), entry);
}

// Returns copies in the order of arrival, including requests that met a fault. The prefix is
// compared from the start of the path without its query: "/peers" does not find "/api/peers".
QList<DiscoveryTestServer::Request> DiscoveryTestServer::requestsTo(const QString& pathPrefix) const
{
    QList<Request> matching;
    for (const Request& request : m_requests) {
        if (request.path.startsWith(pathPrefix)) {
            matching.append(request);
        }
    }
    return matching;
}

// On a socket that serves both protocols an IPv4 client can appear as an IPv4-mapped IPv6 address.
// It is turned back into dotted form, so that the same client has the same text either way.
QString DiscoveryTestServer::addressText(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

void DiscoveryTestServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // A request received only in part is dropped with its buffer. The socket is the sender of
        // this signal, so it must not be deleted until control is back in the event loop.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// TCP keeps no request boundaries: one call may bring half a request or several. The loop handles
// each complete one and leaves the rest in the buffer for the next call.
void DiscoveryTestServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > MaximumRequestBytes) {
        // abort() emits disconnected, whose handler removes this buffer from the map. The
        // reference is dead after that, hence the immediate return.
        socket->abort();
        return;
    }
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed() takes
        // off below.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        // "GET /peers?exclude=a HTTP/1.1" gives the method GET, the path /peers and the query
        // exclude=a. value() yields an empty text where a malformed line lacks a part.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = QString::fromLatin1(requestLine.value(0));
        const QString target = QString::fromLatin1(requestLine.value(1));
        const qsizetype question = target.indexOf(QLatin1Char('?'));
        request.path = question < 0 ? target : target.left(question);
        request.query = question < 0 ? QString() : target.mid(question + 1);
        for (qsizetype index = 1; index < lines.size(); ++index) {
            const qsizetype colon = lines[index].indexOf(':');
            // Skips lines with no colon or no name. Header names ignore case in HTTP, so they are
            // stored in lower case, as the lookups below expect.
            if (colon > 0) {
                request.headers.insert(
                    lines[index].left(colon).trimmed().toLower(), lines[index].mid(colon + 1).trimmed());
            }
        }
        // Without the header the length is 0, and the request ends at the blank line.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's own size. With headerEnd 100 and a length of 20 the request
        // needs 124 bytes; at 123 nothing is consumed, and the headers are parsed again when more
        // data comes.
        if (buffer.size() < headerEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, length);
        // Moves a following request to the front of the buffer, where the next turn of the loop
        // finds it.
        buffer.remove(0, headerEnd + 4 + length);
        request.source = socket->peerAddress();
        // Recorded before a fault is looked up, so requestsTo() also shows requests that get no
        // answer.
        m_requests.append(request);

        Fault fault = Fault::None;
        // There is no break: if several prefixes match, the last one in the map's order decides.
        for (auto it = m_faults.cbegin(); it != m_faults.cend(); ++it) {
            if (request.path.startsWith(it.key())) {
                fault = it.value();
            }
        }
        Answer reply;
        switch (fault) {
        // Nothing is written, but the connection stays open. The continue belongs to the outer
        // loop, so later requests in the buffer are still handled, and the signal tells a test
        // that the request has arrived.
        case Fault::Hang:
            Q_EMIT requestHandled(request.path);
            continue;
        case Fault::ServerError:
            reply = { 500, json({ { QStringLiteral("error"), QStringLiteral("failure") } }) };
            break;
        case Fault::Malformed:
            // Valid HTTP with a matching length, but the JSON breaks off, so the client can notice
            // only when it parses the body.
            reply = { 200, QByteArray("{\"peers\": [") };
            break;
        case Fault::TopLevelArray:
            reply = { 200, QByteArray("[]") };
            break;
        case Fault::None:
            reply = answer(request);
            break;
        }
        // The connection stays open after the answer, so the length is what tells the client where
        // the body ends.
        QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + statusText(reply.status)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(reply.body.size())
            + "\r\nConnection: keep-alive\r\n\r\n" + reply.body;
        socket->write(response);
        Q_EMIT requestHandled(request.path);
    }
}

QByteArray DiscoveryTestServer::json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The order of the checks matters: /health and the presence paths are answered before the API key
// is looked at and so need none. An empty m_apiKey turns the check off for the rest.
DiscoveryTestServer::Answer DiscoveryTestServer::answer(const Request& request)
{
    if (request.path == QLatin1String("/health")) {
        return { 200,
            json({ { QStringLiteral("status"), QStringLiteral("ok") },
                { QStringLiteral("peerCount"), int(m_registrations.size()) } }) };
    }
    if (request.path == QLatin1String("/announce") || request.path == QLatin1String("/peers")
        || request.path == QLatin1String("/ip")) {
        return presenceAnswer(request);
    }
    if (!m_apiKey.isEmpty() && request.headers.value("x-api-key") != m_apiKey.toUtf8()) {
        return { 401, json({ { QStringLiteral("error"), QStringLiteral("unauthorized") } }) };
    }
    if (request.method == QLatin1String("POST") && request.path == QLatin1String("/api/register")) {
        // A body that is not a JSON object gives an empty object and so ends in the 400 below.
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body.value(QLatin1String("userId")).toString().isEmpty()) {
            return { 400, json({ { QStringLiteral("error"), QStringLiteral("userId required") } }) };
        }
        addRegistration(body, addressText(request.source));
        return { 200, json({ { QStringLiteral("success"), true } }) };
    }
    if (request.method == QLatin1String("GET") && request.path == QLatin1String("/api/peers")) {
        return peers(request);
    }
    if (request.method == QLatin1String("POST")
        && request.path == QLatin1String("/api/hole-punch/initiate")) {
        return initiate(request);
    }
    const QString checkPrefix = QStringLiteral("/api/hole-punch/check/");
    if (request.method == QLatin1String("GET") && request.path.startsWith(checkPrefix)) {
        // The id is the rest of the path, where special characters arrive percent-encoded.
        const QString userId = QUrl::fromPercentEncoding(request.path.mid(checkPrefix.size()).toUtf8());
        QJsonArray pending;
        // take() also removes the entries: each punch request is handed out once, and a second
        // check gets an empty list.
        for (const QJsonObject& entry : m_pendingPunches.take(userId)) {
            pending.append(entry);
        }
        return { 200, json({ { QStringLiteral("pending"), pending } }) };
    }
    return { 404, json({ { QStringLiteral("error"), QStringLiteral("not found") } }) };
}

// Without a buildTrack in the query all registrations are listed; with one, an entry lacking the
// field is left out. The asking peer is not filtered out of its own answer.
DiscoveryTestServer::Answer DiscoveryTestServer::peers(const Request& request) const
{
    const QString track = QUrlQuery(request.query).queryItemValue(QStringLiteral("buildTrack"));
    QJsonArray list;
    for (const QJsonObject& entry : m_registrations) {
        if (track.isEmpty() || entry.value(QLatin1String("buildTrack")).toString() == track) {
            list.append(entry);
        }
    }
    return { 200, json({ { QStringLiteral("peers"), list } }) };
}

// Both peers must have registered, or the answer is 404. The initiator learns the target's address
// from this reply, the target learns the initiator's when it next asks the check path.
DiscoveryTestServer::Answer DiscoveryTestServer::initiate(const Request& request)
{
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString initiatorId = body.value(QLatin1String("initiatorId")).toString();
    const QString targetId = body.value(QLatin1String("targetId")).toString();
    if (!m_registrations.contains(initiatorId) || !m_registrations.contains(targetId)) {
        return { 404, json({ { QStringLiteral("error"), QStringLiteral("peer not registered") } }) };
    }
    const QJsonObject initiator = m_registrations.value(initiatorId);
    const QJsonObject target = m_registrations.value(targetId);
    // Counts up, so the ids stay distinct within one server: at 7 this gives "punch-7" and leaves
    // 8 for the next.
    const QString requestId = QStringLiteral("punch-%1").arg(m_nextRequestId++);
    // Both ends are told the other's public address and its registered UDP port.
    m_pendingPunches[targetId].append(QJsonObject { { QStringLiteral("requestId"), requestId },
        { QStringLiteral("initiator"),
            QJsonObject {
                { QStringLiteral("publicAddress"), initiator.value(QLatin1String("publicAddress")) },
                { QStringLiteral("port"), initiator.value(QLatin1String("port")) } } } });
    return { 200,
        json({ { QStringLiteral("requestId"), requestId },
            { QStringLiteral("target"),
                QJsonObject {
                    { QStringLiteral("publicAddress"), target.value(QLatin1String("publicAddress")) },
                    { QStringLiteral("port"), target.value(QLatin1String("port")) } } } }) };
}

// Unlike the /api/ paths, /ip answers with plain text and /peers with a bare JSON array instead of
// an object.
DiscoveryTestServer::Answer DiscoveryTestServer::presenceAnswer(const Request& request)
{
    if (request.method == QLatin1String("GET") && request.path == QLatin1String("/ip")) {
        return { 200, addressText(request.source).toUtf8() + "\n" };
    }
    if (request.method == QLatin1String("POST") && request.path == QLatin1String("/announce")) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString userId = body.value(QLatin1String("userId")).toString();
        if (userId.isEmpty()) {
            return { 400, json({ { QStringLiteral("error"), QStringLiteral("userId required") } }) };
        }
        // Kept as it was sent, without the sender's address that addRegistration() puts in; a new
        // announcement replaces the user's last one.
        m_presence.insert(userId, body);
        return { 200, json({ { QStringLiteral("success"), true } }) };
    }
    if (request.method == QLatin1String("GET") && request.path == QLatin1String("/peers")) {
        // Lets a peer leave itself out: with a and b announced, exclude=a returns only b.
        const QString excluded = QUrlQuery(request.query).queryItemValue(QStringLiteral("exclude"));
        QJsonArray list;
        for (auto it = m_presence.cbegin(); it != m_presence.cend(); ++it) {
            if (excluded.isEmpty() || it.key() != excluded) {
                list.append(it.value());
            }
        }
        return { 200, QJsonDocument(list).toJson(QJsonDocument::Compact) };
    }
    // Reached when a known path comes with the wrong method, such as GET for /announce.
    return { 404, json({ { QStringLiteral("error"), QStringLiteral("not found") } }) };
}
