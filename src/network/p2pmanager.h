#pragma once

#include "network/bootstrapnode.h"
#include "network/gossipmessage.h"
#include "network/meshgossip.h"
#include "network/meshpeercache.h"
#include "network/meshpeertable.h"
#include "network/meshratelimiter.h"
#include "network/meshtcpsessions.h"
#include "network/p2ppeerinfo.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

class MeshConnectionOffers;
class MeshLanListener;
class MeshStunProbe;
class QNetworkAccessManager;
class QTimer;
class QUdpSocket;

// The serverless mesh of a node. One UDP socket carries its JSON datagrams (LAN discovery,
// announcements, bootstrap queries and answers, gossip); peers are learnt from LAN broadcasts,
// from the peer cache and manual peers, from announcements and from gossip relayed by other
// nodes. Each concern keeps its own state in a small class: the peer table, the gossip rules,
// the peer cache and the rate limits; this class is the face the hybrid engine talks to and
// the place where sockets and timers meet them.
//
// Everything runs on the GUI thread. Datagrams are unauthenticated, so every table a sender
// can grow is capped and every answer to a datagram is rate-limited per source.
class P2PManager : public QObject
{
    Q_OBJECT

public:
    static const QStringList DEFAULT_BOOTSTRAP_NODES;

    static constexpr int AnnounceIntervalMs = 30000;
    static constexpr int DiscoveryIntervalMs = 15000;
    static constexpr int MaintenanceIntervalMs = 60000;
    static constexpr qint64 StalePeerAgeMs = 300000;
    static constexpr quint16 LanDiscoveryPort = 7777;
    static constexpr quint16 GossipBroadcastPort = 45455;
    // Larger datagrams are no mesh message; they are dropped before any parsing.
    static constexpr int MaxDatagramBytes = 8192;
    // Announcement datagrams one pass may send, whatever the peers announced.
    static constexpr int MaxAnnouncementsPerPass = 256;
    // Property of the socket that peerConnected hands over: true when this node dialled it.
    static constexpr const char* DialledProperty = MeshTcpSessions::DialledProperty;

    explicit P2PManager(QObject* parent = nullptr);
    ~P2PManager() override;

    void setUserInfo(const QString& peerId, const QString& username);
    void setPublicAddress(const QString& address) { m_publicIP = address; }
    // Keeps the list without empty entries and duplicates, in order.
    void setLocalAddresses(const QStringList& addresses);
    void setAutoDiscoveryEnabled(bool enabled);
    // Asked before each direct dial of a peer (by its mesh id): false holds the dial back. The
    // session layer holds back peers whose links were refused as soon as they were introduced.
    void setDialGate(std::function<bool(const QString& peerId)> gate) { m_dialGate = std::move(gate); }
    // The settings file of the peer cache in place of the default one (tests).
    void setPeerCacheFile(const QString& fileName) { m_peerCache.setFileName(fileName); }

    void startP2PNetwork();
    void stopP2PNetwork();
    // Announces this node at once.
    void joinDHTNetwork() { announcePeers(); }

    bool isRunning() const { return m_running; }
    bool isAutoDiscoveryEnabled() const { return m_autoDiscoveryEnabled; }
    quint16 getLocalPort() const { return m_localPort; }
    quint16 getPublicPort() const { return m_publicPort; }
    QString getNodeHash() const { return m_nodeHash; }
    QString peerId() const { return m_peerId; }
    QString username() const { return m_username; }
    QString publicAddress() const { return m_publicIP; }
    QStringList localAddresses() const { return m_localAddresses; }
    QList<BootstrapNode> bootstrapNodes() const { return m_bootstrapNodes; }
    int seenMessageCount() const { return m_gossip.seenCount(); }
    // Datagrams taken to the dispatcher since construction (malformed ones included).
    quint64 datagramsHandled() const { return m_datagramsHandled; }

    // Gossips a text to the mesh sessions (update messages travel as "__UPDATE_MSG__:" + JSON).
    void broadcastTextUpdate(const QString& text);
    // A gossip envelope that arrived over the session with fromPeerId (as a typed message of
    // the encrypted session protocol).
    void processSessionGossip(const QString& fromPeerId, const QJsonObject& envelope);

    // A peer the user supplied (share code, saved manual peer): checked, entered, queried,
    // remembered. False with the reason in *error (when given).
    bool addManualPeer(const P2PPeerInfo& peer, const QStringList& addresses, QString* error);
    QList<P2PPeerInfo> getDiscoveredPeers() const { return m_discoveredPeers.peers(); }

    // Records an established mesh link of a peer (dialled: this node dialled it), as its
    // session or as a second link; see MeshTcpSessions::registerSession. The peer then counts
    // as met, for the peer cache.
    void registerSession(const QString& peerId, QTcpSocket* socket, bool dialled = false);
    // The session layer proved that a session's socket speaks for peerId; see
    // MeshTcpSessions::renameSession.
    void confirmSessionPeer(QTcpSocket* socket, const QString& peerId);
    QStringList sessionPeerIds() const { return m_sessions->sessionPeerIds(); }

    QString generateNodeHash() const;
    QString generateMessageId() const;
    bool isPrivateIPv4(const QHostAddress& address) const;
    bool sharesPrivateSubnet(const QHostAddress& address) const;
    quint16 selectTargetPort(const P2PPeerInfo& peer, const QHostAddress& address) const;
    QJsonObject buildLocalPeerDescriptor(qint64 timestamp) const;

    // The datagram protocol.
    void performLocalNetworkDiscovery();
    void discoverPeers();
    void announcePeers();
    void sendPeerAnnouncementDatagram(const QHostAddress& address, quint16 port, qint64 timestamp);
    void sendBootstrapQuery(const QString& address, quint16 port);
    void sendBootstrapQuery(const BootstrapNode& node) { sendBootstrapQuery(node.address, node.port); }
    void respondToBootstrapQuery(const QJsonObject& query, const QHostAddress& address, quint16 port);
    void connectToBootstrapNodes();
    void processBootstrapResponse(const QJsonObject& answer, const QString& host);
    void processBootstrapPeerObject(const QJsonObject& peer, const QString& sourceAddress);
    void handlePeerAnnouncement(
        const QJsonObject& peer, const QString& peerId, qint64 timestamp, const QString& sourceAddress);
    // One datagram as it arrived on a mesh socket.
    void handleDatagram(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort);

    // Gossip.
    void sendGossipMessage(const QString& messageType, const QJsonObject& payload, const QString& targetId);
    void forwardGossipMessage(const GossipMessage& message, const QString& excludePeerId);
    void processGossipMessage(const GossipMessage& message);

    // The peer cache.
    void loadPeerCache();
    void savePeerCache();
    QList<P2PPeerInfo> cachedPeers() const { return m_cachedPeers; }

    // Stale bookkeeping of the maintenance pass.
    void cleanupStaleConnections();

    // Direct TCP sessions: the listener on the mesh port, offers, punches and dials.
    void initializeTcpServer();
    void attemptDirectConnection(const P2PPeerInfo& peer);
    void handleConnectionOffer(
        const QJsonObject& offer, const QString& peerId, const QString& sourceAddress, quint16 sourcePort);
    void maintainConnections();
    quint16 tcpPort() const { return m_tcpPort; }
    // Outbound dials still alive (a stopped or finished attempt leaves none behind).
    int outboundDialerCount() const;

    // The public endpoint of the mesh socket, by STUN (host and port are settings).
    void requestPublicMapping();
    bool isStunMessage(const QByteArray& datagram) const;
    void handleStunResponse(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort);
    qint64 lastStunRequestAt() const;

Q_SIGNALS:
    void peerDiscovered(const QString& peerId, const QString& username);
    void peerConnected(const QString& peerId, QTcpSocket* socket);
    void peerDisconnected(const QString& peerId);
    // peerId is the originator; text beginning "__UPDATE_MSG__:" is a peer message, other text
    // the peer's status text.
    void textUpdateReceived(const QString& peerId, const QString& text);
    void networkStatusChanged(bool active);
    void bootstrapNodeConnected(const QString& nodeAddress);
    void publicEndpointDiscovered(const QString& publicIp, quint16 port);
    // Direct attempts to a peer, follow-ups included, all ended without a session.
    void directConnectionFailed(const QString& peerId);
    // A gossip envelope for the session of peerId; the session layer sends it encrypted.
    void sessionGossipReady(const QString& peerId, QTcpSocket* socket, const QJsonObject& envelope);

public Q_SLOTS:
    void onBootstrapResponse();
    void onGossipMessage();
    void announceTimer();
    void discoveryTimer();
    void maintenanceTimer();

private:
    void sendDatagram(const QJsonObject& object, const QHostAddress& address, quint16 port);
    void setUpConnections();
    void startDiscoveryTimers();
    QJsonObject localPeerMessage(const QString& type, qint64 timestamp) const;
    static QList<BootstrapNode> parseBootstrapNodes(const QStringList& entries);

    QNetworkAccessManager* m_networkAccess;
    QUdpSocket* m_udpSocket;
    QTimer* m_announceTimer;
    QTimer* m_discoveryTimer;
    QTimer* m_maintenanceTimer;
    QTcpServer* m_tcpServer;
    MeshLanListener* m_lanListener;
    QString m_peerId;
    QString m_username;
    QString m_nodeHash;
    QString m_publicIP;
    quint16 m_localPort = 0;
    QStringList m_localAddresses;
    quint16 m_publicPort = 0;
    QHostAddress m_publicEndpoint;
    quint16 m_tcpPort = 0;
    QList<BootstrapNode> m_bootstrapNodes;
    MeshPeerTable m_discoveredPeers;
    MeshTcpSessions* m_sessions = nullptr;
    MeshConnectionOffers* m_offers = nullptr;
    MeshStunProbe* m_stun = nullptr;
    // Connection offers, per source address (or gossip originator) and in all.
    MeshRateLimiter m_offerLimiter { 4, 64, 10000 };
    MeshGossip m_gossip;
    QList<P2PPeerInfo> m_cachedPeers;
    MeshPeerCache m_peerCache;
    quint64 m_datagramsHandled = 0;
    bool m_running = false;
    bool m_autoDiscoveryEnabled = true;
    int m_maxConnections = 8;
    std::function<bool(const QString& peerId)> m_dialGate;
    int m_maxHops = MeshGossip::DefaultMaxHops;
    // Answers to queries and LAN discoveries, per source address and in all.
    MeshRateLimiter m_answerLimiter { 4, 64, 10000 };
    // Gossip taken in per source (a datagram's address, or a session's peer) and in all: every
    // new message is relayed to each session, so an unbounded intake would be multiplied.
    MeshRateLimiter m_gossipIntakeLimiter { 50, 400, 10000 };
    // Announcement passes that a gossiped discovery asks for, in all.
    MeshRateLimiter m_promptedAnnounceLimiter { 1, 1, 5000 };
    // Web bootstrap replies are read only up to this size.
    static constexpr qint64 MaxBootstrapReplyBytes = 256 * 1024;
};
