#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// The discovery server of the test suite: a small HTTP/1.1 server with the REST API nodes use
// (health, registration, the peer list and the hole-punch broker). It takes a node's public
// address from the source of its registration, as a real server behind the Internet would see
// it, and keeps every request it answered so tests can look at routes, headers and bodies.
// Faults can be switched on per route to see how a client copes.
class DiscoveryTestServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString method;
        QString path; // without the query
        QString query;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QHostAddress source;
    };

    enum class Fault {
        None,
        ServerError, // HTTP 500
        Malformed, // 200 with a body that is not JSON
        TopLevelArray, // 200 with a JSON array
        Hang, // reads the request and never answers
    };

    explicit DiscoveryTestServer(QObject* parent = nullptr);
    ~DiscoveryTestServer() override;

    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    // "http://address:port", no trailing slash.
    QString url() const;

    // When set, every route but the health check answers 401 without this "X-API-Key".
    void setApiKey(const QString& key) { m_apiKey = key; }
    // Routes whose path starts with prefix answer with the fault.
    void setFault(const QString& pathPrefix, Fault fault);
    // Adds an entry to the peer list as if that node had registered.
    void addRegistration(const QJsonObject& body, const QString& publicAddress);

    QList<Request> requests() const { return m_requests; }
    QList<Request> requestsTo(const QString& pathPrefix) const;
    void clearRequests() { m_requests.clear(); }
    // The registrations by user id, with "publicAddress" added.
    QMap<QString, QJsonObject> registrations() const { return m_registrations; }

    // The presence routes: "/announce" keeps each announcement by its "userId" and "/peers"
    // lists them (all but the "exclude" query item) as a JSON array. "/ip" echoes the
    // caller's address as text.
    void setPresence(const QString& userId, const QJsonObject& entry) { m_presence.insert(userId, entry); }
    void removePresence(const QString& userId) { m_presence.remove(userId); }
    QMap<QString, QJsonObject> presence() const { return m_presence; }

Q_SIGNALS:
    void requestHandled(const QString& path);

private:
    struct Answer
    {
        int status = 200;
        QByteArray body;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    Answer answer(const Request& request);
    Answer peers(const Request& request) const;
    Answer initiate(const Request& request);
    Answer presenceAnswer(const Request& request);
    static QByteArray json(const QJsonObject& object);
    static QString addressText(const QHostAddress& address);

    QTcpServer m_server;
    QString m_apiKey;
    QMap<QString, Fault> m_faults;
    QList<Request> m_requests;
    QMap<QString, QJsonObject> m_registrations;
    QMap<QString, QJsonObject> m_presence;
    QMap<QString, QList<QJsonObject>> m_pendingPunches;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    int m_nextRequestId = 1;
};
