#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The node's client of the discovery server's REST API: health, registration, the list of
// registered nodes and the brokering of hole punches. It opens no peer connection; every
// answer arrives as a signal. The server address and the API key come from the settings;
// neither the key nor a request body is written to the log. Every request has a time-out, so a
// server that never answers fails the request like one that refuses it, and TLS errors are
// never ignored.
class DiscoveryServerClient : public QObject
{
    Q_OBJECT

public:
    // One entry of a peer-list answer; missing or mistyped members read as empty or 0.
    struct PeerInfo
    {
        QString peerId;
        QString userId;
        QString username;
        QString publicAddress;
        quint16 port = 0;
        quint16 serverPort = 0;
        QStringList capabilities;
        QString nodeHash;
        quint16 publicP2PPort = 0;
        quint16 localP2PPort = 0;
        quint16 p2pPort = 0;
        QStringList localAddresses;
        QJsonArray overlayProviders;

        static PeerInfo fromJson(const QJsonObject& json);
    };

    static constexpr int RediscoveryIntervalMs = 300000;
    static constexpr int RegistrationCheckIntervalMs = 180000;
    static constexpr int DefaultRequestTimeoutMs = 30000;

    explicit DiscoveryServerClient(QObject* parent = nullptr);
    ~DiscoveryServerClient() override;

    // Stores the base address (used exactly as given) and checks the server's health.
    void setServerUrl(const QString& url);
    void setBuildTrack(const QString& track);
    void setApiKey(const QString& key);
    // How long a request may take before it counts as failed.
    void setRequestTimeout(int milliseconds) { m_requestTimeoutMs = milliseconds; }
    QString serverUrl() const { return m_serverUrl; }
    QString buildTrack() const { return m_buildTrack; }
    bool isServerReachable() const { return m_serverReachable; }
    QList<PeerInfo> discoveredPeers() const { return m_discoveredPeers; }

    void checkHealth();
    void registerPeer(const QString& userId, const QString& username, const QStringList& capabilities,
        quint16 port, const QString& nodeHash, quint16 publicP2PPort, quint16 localP2PPort,
        quint16 serverPort, const QStringList& localAddresses, const QJsonArray& overlayProviders);
    void discoverPeers();
    void initiateHolePunch(const QString& targetId);
    void checkHolePunchRequests(const QString& userId);

Q_SIGNALS:
    void registered(bool success);
    void peersDiscovered(const QList<DiscoveryServerClient::PeerInfo>& peers);
    void healthChecked(bool reachable, int peerCount);
    void error(const QString& message);
    void holePunchInitiated(const QString& requestId, const QString& address, quint16 port);
    void holePunchRequested(const QString& requestId, const QString& address, quint16 port);

private Q_SLOTS:
    void autoDiscover();
    void checkRegistration();

private:
    QNetworkRequest request(const QString& path, bool withApiKey, bool json) const;
    QNetworkRequest peerListRequest() const;
    QNetworkReply* track(QNetworkReply* reply);
    // The answer's object; ok false for a transport or HTTP error or a body that is not an object.
    static QJsonObject parseReply(QNetworkReply* reply, bool& ok);
    // The answer of the reply that sent the finishing signal, which is released.
    QJsonObject takeAnswer(bool& ok);
    void onNetworkError();
    void onHealthFinished();
    void onRegisterFinished();
    void onDiscoverFinished();
    void onHolePunchInitiateFinished();
    void onHolePunchCheckFinished();
    void onRegistrationCheckFinished();

    QNetworkAccessManager* m_accessManager;
    QString m_serverUrl;
    QString m_apiKey;
    QString m_buildTrack;
    QString m_userId;
    QString m_username;
    QStringList m_capabilities;
    quint16 m_port = 0;
    QString m_nodeHash;
    quint16 m_publicP2PPort = 0;
    quint16 m_localP2PPort = 0;
    quint16 m_serverPort = 0;
    QStringList m_localAddresses;
    QJsonArray m_overlayProviders;
    QList<PeerInfo> m_discoveredPeers;
    bool m_serverReachable = false;
    QTimer m_discoveryTimer;
    QTimer m_registrationCheckTimer;
    bool m_registrationCheckInFlight = false;
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
};

Q_DECLARE_METATYPE(DiscoveryServerClient::PeerInfo)
