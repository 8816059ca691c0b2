#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTcpSocket>

// One peer of the older presence server.
struct InternetPeerInfo
{
    QString userId;
    QString username;
    QString publicAddress;
    quint16 port = 0;
    qint64 lastSeen = 0;
};

// The older presence client of a discovery server. The node configures its identity and keeps
// it stopped; its announce protocol comes with the reachability work, so until then it knows
// no peers and opens no connection.
class InternetManager : public QObject
{
    Q_OBJECT

public:
    explicit InternetManager(QObject* parent = nullptr);

    void setUserInfo(const QString& userId, const QString& username, quint16 port);
    void setDiscoveryServer(const QString& url) { m_discoveryServer = url; }
    void setRelayServer(const QString& url) { m_relayServer = url; }
    void setUpdateInterval(int seconds) { m_updateIntervalSeconds = seconds; }
    // Safe when it was never started: there is nothing to stop.
    void stopInternetDiscovery();
    QList<InternetPeerInfo> getInternetPeers() const { return m_peers; }

    QString userId() const { return m_userId; }
    QString username() const { return m_username; }
    quint16 port() const { return m_port; }

Q_SIGNALS:
    void internetPeerDiscovered(const QString& userId, const QString& username, const QString& address);
    void internetPeerLost(const QString& userId);
    void connectionEstablished(const QString& userId, QTcpSocket* socket);
    void relayConnectionEstablished(const QString& userId, QTcpSocket* socket);
    void natTypeDetected(const QString& natType);
    void publicIPDetected(const QString& address);

private:
    QString m_userId;
    QString m_username;
    quint16 m_port = 0;
    QString m_discoveryServer;
    QString m_relayServer;
    int m_updateIntervalSeconds = 0;
    QList<InternetPeerInfo> m_peers;
};
