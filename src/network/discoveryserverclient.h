#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The node's client of the discovery server's REST API: health, the list of registered nodes
// and the brokering of hole punches. It opens no peer connection; every answer arrives as a
// signal. The server address and the API key come from the settings; neither is written to
// the log.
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

    explicit DiscoveryServerClient(QObject* parent = nullptr);

    // Stores the base address (used exactly as given) and checks the server's health.
    void setServerUrl(const QString& url);
    void setBuildTrack(const QString& track);
    void setApiKey(const QString& key) { m_apiKey = key; }
    QString serverUrl() const { return m_serverUrl; }
    QString buildTrack() const { return m_buildTrack; }
    bool isServerReachable() const { return m_serverReachable; }
    QList<PeerInfo> discoveredPeers() const { return m_discoveredPeers; }

    void checkHealth();
    void discoverPeers();
    void initiateHolePunch(const QString& targetId);

Q_SIGNALS:
    void healthChecked(bool reachable, int peerCount);
    void peersDiscovered(const QList<DiscoveryServerClient::PeerInfo>& peers);
    void registered(bool success);
    void error(const QString& message);
    void holePunchInitiated(const QString& requestId, const QString& address, quint16 port);
    void holePunchRequested(const QString& requestId, const QString& address, quint16 port);

private:
    QNetworkRequest request(const QString& path, bool withApiKey) const;
    QNetworkReply* track(QNetworkReply* reply);
    // The answer's object; ok false for a transport or HTTP error or a body that is not an object.
    static QJsonObject parseReply(QNetworkReply* reply, bool& ok);
    // The answer of the reply that sent the finishing signal, which is released.
    QJsonObject takeAnswer(bool& ok);
    void onNetworkError();
    void onHealthFinished();
    void onDiscoverFinished();
    void onHolePunchInitiateFinished();

    QNetworkAccessManager* m_accessManager;
    QString m_serverUrl;
    QString m_apiKey;
    QString m_buildTrack;
    QString m_userId;
    QList<PeerInfo> m_discoveredPeers;
    bool m_serverReachable = false;
};

Q_DECLARE_METATYPE(DiscoveryServerClient::PeerInfo)
