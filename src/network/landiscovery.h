#pragma once

#include "network/discoveryschedule.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class LocalNetworks;
class QUdpSocket;

// Nodes on one LAN find each other without a server: each node sends a "peer_discovery"
// datagram to the broadcast address of every IPv4 interface (port 45454) and straight to the
// discovery socket of every peer heard in the last 30 s; a node that hears one answers with a
// "discovery_response" and dials the sender's peer port when it does not know that peer yet.
//
// The datagrams are neither signed nor encrypted, so whoever can send one is kept at arm's
// length: only senders on a local subnet (or a private or link-local range) are answered or
// dialled, each sender at most once a minute, answers are capped per second, the cache of
// peers heard is bounded, and a node's own echo (or a network that loops its broadcasts back)
// does not count as activity, so the back-off still engages on it. The dialled peer proves who
// it is in the ordinary handshake.
//
// Everything runs on the owner's (the GUI) thread.
class LanDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 BroadcastPort = 45454;
    static constexpr quint16 FirstSocketPort = 50000;
    static constexpr quint16 LastSocketPort = 50100;
    static constexpr qint64 PeerLifetimeMs = 30000;
    static constexpr qint64 DuplicateWindowMs = 2000;
    static constexpr int DatagramsPerSignal = 20;
    // A discovery datagram is a small JSON object; anything larger is not read as one.
    static constexpr qsizetype MaximumDatagramBytes = 8 * 1024;
    static constexpr int MaximumCachedPeers = 256;
    static constexpr qint64 DialHoldOffMs = 60000;
    static constexpr int MaximumDialSources = 1024;
    static constexpr int MaximumResponsesPerSecond = 20;
    // New peers dialled per second in all; a peer not dialled now is heard again next pass.
    static constexpr int MaximumDialsPerSecond = 10;

    // One peer heard by LAN discovery.
    struct UDPPeerInfo
    {
        QString userId;
        QString deviceId;
        QString username;
        quint16 port = 0;
        quint16 udpPort = 0;
        QString address;
        qint64 lastSeen = 0;
        QStringList overlayAddresses;
        bool overlayEnabled = false;
        bool overlayAvailable = false;
    };

    // What the node announces about itself.
    struct Self
    {
        QString userId;
        QString deviceId;
        QString username;
        quint16 serverPort = 0;
        QString buildTrack;
        bool overlayEnabled = false;
        bool overlayAvailable = false;
        QStringList overlayAddresses;
    };

    // What the owner (the network manager) knows and does.
    struct Hooks
    {
        std::function<Self()> self;
        // Connection modes 0 and 3.
        std::function<bool()> localModeOn;
        std::function<bool(const QString& track)> acceptsTrack;
        // The key of a peer the node already holds (by key, then user and device, then user).
        std::function<QString(const QString& key, const QString& userId, const QString& deviceId)> knownPeerKey;
        std::function<void(const QString& peerKey, const QStringList& overlayAddresses, bool overlayEnabled,
            bool overlayAvailable)>
            refreshKnownPeer;
        std::function<void(const QString& address, quint16 port, const QString& peerKey,
            const QStringList& overlayAddresses)>
            dial;
        // A manual scan also asks the discovery server, when the node works on the Internet.
        std::function<void()> askDiscoveryServer;
        // Replaces the socket send (tests record the datagrams instead); returns the bytes sent.
        std::function<qint64(const QByteArray& datagram, const QHostAddress& address, quint16 port)> send;
    };

    LanDiscovery(LocalNetworks* localNetworks, QObject* parent = nullptr);
    ~LanDiscovery() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    DiscoverySchedule& schedule() { return m_schedule; }

    // Binds the two sockets and arms the first pass. A node that never calls it stays silent.
    void setUpSockets();
    quint16 socketPort() const;
    quint16 listenerPort() const;
    QUdpSocket* discoverySocket() const { return m_discoverySocket; }
    QUdpSocket* broadcastListener() const { return m_broadcastListener; }

    void sendPeerDiscovery();
    // Reads and handles at most DatagramsPerSignal datagrams of socket; the number read.
    int readDatagrams(QUdpSocket* socket);
    // One datagram as it arrived (the read loop's body).
    void handleDatagram(const QByteArray& data, const QHostAddress& sender, quint16 senderPort);
    void handlePeerDiscovery(const QJsonObject& message, const QString& senderAddress);
    void sendDiscoveryResponse(const QString& address, quint16 port);
    void registerDiscoveryActivity(const QString& source);
    void scheduleNextDiscovery(bool immediate);
    void applyDiscoveryQuietPenalty();
    void resetDiscoveryBackoff();
    void setDiscoveryInterval(int intervalMs);
    void setAutoDiscoveryEnabled(bool enabled);
    bool isAutoDiscoveryEnabled() const { return m_autoDiscoveryEnabled; }
    void triggerManualDiscovery();
    // Stops the timer (the connection mode left 0 and 3).
    void stop() { m_discoveryTimer.stop(); }
    // Drains the main socket without the per-signal limit.
    void onDiscoveryTimeout();

    // This node at ip:port (the peer port, or one of the discovery sockets).
    bool isLocalEndpoint(const QString& ip, quint16 port) const;

    const QMap<QString, UDPPeerInfo>& udpPeerCache() const { return m_udpPeerCache; }
    bool isTimerActive() const { return m_discoveryTimer.isActive(); }
    int timerInterval() const { return m_discoveryTimer.interval(); }

    QByteArray buildDatagram(bool response) const;

private:
    void onReadyRead();
    qint64 sendTo(const QByteArray& datagram, const QHostAddress& address, quint16 port);
    bool isSameDevice(const QString& userId, const QString& deviceId) const;
    bool mayDial(const QHostAddress& source);
    // A budget of events per one-second window.
    struct Budget
    {
        qint64 windowStart = 0;
        int used = 0;
        bool take(qint64 now, int perSecond);
    };
    static QStringList overlayList(const QJsonObject& message);
    // The verbose-logging setting, read at most once a second: datagrams come far faster than
    // the setting can change, and reading it costs more than handling one.
    bool verbose();

    LocalNetworks* m_localNetworks;
    Hooks m_hooks;
    DiscoverySchedule m_schedule;
    QUdpSocket* m_discoverySocket = nullptr;
    QUdpSocket* m_broadcastListener = nullptr;
    QTimer m_discoveryTimer;
    bool m_autoDiscoveryEnabled = true;
    bool m_discoveryInProgress = false;
    // Sockets set up (or a send hook given): a node that never set them up stays silent.
    bool isActive() const { return m_discoverySocket || m_hooks.send; }
    QMap<QString, UDPPeerInfo> m_udpPeerCache;
    QHash<QString, qint64> m_lastDialBySource;
    Budget m_responseBudget;
    QElapsedTimer m_verboseRead;
    bool m_verbose = false;
    Budget m_dialBudget;
};
