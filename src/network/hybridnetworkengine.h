#pragma once

#include "network/internetmanager.h"
#include "network/p2pmanager.h"
#include "network/p2ppeerinfo.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <functional>

// A thin facade over the two transports of internet discovery: the older presence client and
// the UDP mesh. The network manager talks to them only through it; it forwards calls and
// re-emits their signals under the same names, and has no logic of its own.
class HybridNetworkEngine : public QObject
{
    Q_OBJECT

public:
    explicit HybridNetworkEngine(QObject* parent = nullptr);

    void configureInternetIdentity(const QString& userId, const QString& username, quint16 port);
    void setDiscoveryServer(const QString& url);
    void setRelayServer(const QString& url);
    void setInternetUpdateInterval(int seconds);
    // Nothing in the node starts the presence client; these exist so that it can be started.
    void startInternetDiscovery();
    void stopInternetDiscovery();
    void connectToInternetPeer(const QString& userId);
    QList<InternetPeerInfo> internetPeers() const;

    void configureMeshIdentity(const QString& userId, const QString& username);
    void setPublicAddress(const QString& address);
    void setLocalAddresses(const QStringList& addresses);
    void startP2PNetwork();
    void stopP2PNetwork();
    bool isP2PNetworkActive() const;
    quint16 getLocalPort() const;
    quint16 getPublicPort() const;
    QString getNodeHash() const;
    bool addManualPeer(const P2PPeerInfo& peer, const QStringList& overlayEndpoints, QString* error);
    void broadcastTextUpdate(const QString& text);
    // A gossip envelope that a mesh session carried, as a typed message of the session protocol.
    void deliverSessionGossip(const QString& fromPeerId, const QJsonObject& envelope);
    // A mesh session proved the peer it speaks for.
    void confirmMeshPeer(QTcpSocket* socket, const QString& peerId);
    void setP2PAutoDiscoveryEnabled(bool enabled);
    // See P2PManager::setDialGate.
    void setMeshDialGate(std::function<bool(const QString& peerId)> gate);
    bool isP2PAutoDiscoveryEnabled() const;
    // Both transports: the presence client first, then the mesh.
    void startHybridNetwork();
    void stopHybridNetwork();

    InternetManager* internetManager() const { return m_internetManager; }
    P2PManager* p2pManager() const { return m_p2pManager; }

Q_SIGNALS:
    void internetPeerDiscovered(const QString& userId, const QString& username, const QString& address);
    void internetPeerLost(const QString& userId);
    void connectionEstablished(const QString& userId, QTcpSocket* socket);
    void relayConnectionEstablished(const QString& userId, QTcpSocket* socket);
    void natTypeDetected(const QString& natType);
    void publicIPDetected(const QString& address);
    void peerDiscovered(const QString& peerId, const QString& username);
    void peerConnected(const QString& peerId, QTcpSocket* socket);
    void peerDisconnected(const QString& peerId);
    void textUpdateReceived(const QString& peerId, const QString& text);
    void networkStatusChanged(bool running);
    void bootstrapNodeConnected(const QString& address);
    void publicEndpointDiscovered(const QString& address, quint16 port);
    // The mesh gave up on a direct connection to the peer: every attempt ended without a session.
    void directConnectionFailed(const QString& peerId);
    void sessionGossipReady(const QString& peerId, QTcpSocket* socket, const QJsonObject& envelope);

private:
    QPointer<InternetManager> m_internetManager;
    QPointer<P2PManager> m_p2pManager;
};
