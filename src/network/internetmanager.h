#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

class NatTypeProbe;
class QHostInfo;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUdpSocket;

// One node of the presence server's list.
struct InternetPeerInfo
{
    QString userId;
    QString username;
    QString publicIP;
    QString localIP;
    quint16 port = 0;
    QString natType;
    qint64 timestamp = 0; // as the server reported it, milliseconds since the epoch
    bool isOnline = false;
};

// The older presence client: announces the node (user id, name, addresses, port, NAT type) to
// a presence server at a fixed interval, fetches the other announced nodes, learns the public
// address from an IP-echo service and the NAT type from a STUN server, and dials listed peers,
// handing each connected socket over. The node creates and configures it but never starts it.
// Every address it talks to is a setting ("presence/serverUrl", "presence/relayUrl",
// "presence/ipEchoUrls", "presence/stunHost", "presence/stunPort").
class InternetManager : public QObject
{
    Q_OBJECT

public:
    static const QString STUN_SERVER;
    static const QString DEFAULT_DISCOVERY_SERVER;
    static const QString DEFAULT_RELAY_SERVER;
    static constexpr quint16 DefaultStunPort = 3478;
    // A presence list longer than this is read only this far.
    static constexpr int MaximumPeers = 1000;
    // How long a connection token stays valid for its single use.
    static constexpr qint64 ConnectionTokenLifetimeMs = 5 * 60 * 1000;

    explicit InternetManager(QObject* parent = nullptr);
    ~InternetManager() override;

    static QStringList defaultIpEchoUrls();

    void setUserInfo(const QString& userId, const QString& username, quint16 port);
    void setDiscoveryServer(const QString& url);
    void setRelayServer(const QString& url);
    void setUpdateInterval(int seconds);
    void startInternetDiscovery();
    // Safe when it was never started.
    void stopInternetDiscovery();
    void connectToInternetPeer(const QString& userId);
    QList<InternetPeerInfo> getInternetPeers() const;
    void detectNATType();
    // A token for one connection to that peer, which verifyConnectionToken accepts once.
    QString generateConnectionToken(const QString& peerUserId);
    bool verifyConnectionToken(const QString& peerUserId, const QString& token);
    void establishRelayConnection(const QString& userId);

    QString userId() const { return m_userId; }
    QString username() const { return m_username; }
    quint16 port() const { return m_port; }
    QString discoveryServer() const { return m_discoveryServerUrl; }
    QString relayServer() const { return m_relayServerUrl; }
    int updateInterval() const { return m_updateInterval; }
    QString publicIP() const { return m_publicIP; }
    QString localIP() const { return m_localIP; }
    QString natType() const { return m_natType; }
    QString sessionToken() const { return m_sessionToken; }
    bool isAnnouncing() const;
    int pendingDirectConnections() const { return int(m_directSockets.size()); }

Q_SIGNALS:
    void internetPeerDiscovered(const QString& userId, const QString& username, const QString& publicIP);
    void internetPeerLost(const QString& userId);
    void connectionEstablished(const QString& userId, QTcpSocket* socket);
    void relayConnectionEstablished(const QString& userId, QTcpSocket* socket);
    void natTypeDetected(const QString& natType);
    void publicIPDetected(const QString& publicIP);

private Q_SLOTS:
    void onPresenceReply();
    void onPeerListReply();
    void onPublicIPReply();
    void onStunResponse();
    void announcePresenceTimer();
    void refreshPeerListTimer();

private:
    // The timers' periods: the interval, and half of it in whole seconds; at least a second each.
    int announcePeriodMs() const;
    int refreshPeriodMs() const;
    void announcePresence();
    void refreshPeerList();
    void detectPublicIP();
    void performSTUNRequest();
    void attemptNATTraversal(const InternetPeerInfo& peer);
    void onStunServerLookedUp(const QHostInfo& info);
    void startNatProbe();
    QNetworkReply* send(const QString& url, const QByteArray* postBody);

    QNetworkAccessManager* m_networkAccess = nullptr;
    QUdpSocket* m_stunSocket = nullptr;
    QTimer* m_announceTimer = nullptr;
    QTimer* m_refreshTimer = nullptr;
    QString m_discoveryServerUrl;
    QString m_relayServerUrl;
    QString m_userId;
    QString m_username;
    QString m_publicIP;
    QString m_localIP;
    quint16 m_port = 0;
    QString m_natType;
    QMap<QString, InternetPeerInfo> m_peers;
    QMap<QString, QTcpSocket*> m_directSockets;
    int m_updateInterval = 30;
    QString m_sessionToken;

    QStringList m_ipEchoUrls;
    QString m_stunHost;
    quint16 m_stunPort = DefaultStunPort;
    QHostAddress m_stunServer;
    int m_stunLookupId = -1;
    NatTypeProbe* m_natProbe = nullptr;
    // Tokens handed out, by peer user id, with the time they were made.
    QHash<QString, QHash<QString, qint64>> m_connectionTokens;
};
