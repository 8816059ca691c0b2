#pragma once

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QString>

// A plain HTTP/1.1 server on 127.0.0.1 for the tests of release downloads: each path answers
// with a status and a body; a route may be cut off after some bytes of its body.
class LocalHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Route
    {
        int status = 200;
        QByteArray body;
        qint64 cutAfter = -1; // close the connection after this many body bytes
        bool stall = false; // with cutAfter: keep the connection open, silent, instead
        int delayMs = 0; // answer only after this long
    };

    bool start();
    QString url(const QString& path) const;
    void setRoute(const QString& path, const Route& route) { m_routes.insert(path, route); }
    void setBody(const QString& path, const QByteArray& body) { m_routes.insert(path, Route { 200, body, -1, false, 0 }); }
    int requestCount(const QString& path) const { return m_requests.value(path); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QHash<QString, Route> m_routes;
    QHash<QString, int> m_requests;
};
