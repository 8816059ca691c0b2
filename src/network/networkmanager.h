#pragma once

#include "core/keypair.h"
#include "network/discoveryserverclient.h"
#include "network/buildtrackpolicy.h"
#include "network/gossipthrottle.h"
#include "network/landiscovery.h"
#include "network/localnetworks.h"
#include "network/manualpeercache.h"
#include "network/ledgernetwork.h"
#include "network/messagedispatcher.h"
#include "network/networkservicefactories.h"
#include "network/networksettings.h"
#include "network/addressrefusals.h"
#include "network/peerbanlist.h"
#include "network/peerconnectionkind.h"
#include "network/peerconnections.h"
#include "network/peerdialer.h"
#include "network/peertable.h"
#include "network/portmapper.h"
#include "network/redialbackoff.h"
#include "network/refusalreports.h"
#include "network/sessionbinding.h"
#include "network/sessionproofbook.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

class AdministratorMessages;
class HolePunchCoordinator;
class NetworkEncryption;
class RelayService;
class UdpSessions;
class HybridNetworkEngine;
class PasswordResetMessages;
class PeerStatusMessages;
class RemoteLogExchange;
class NodeIdentity;
class OverlayControl;
class QTcpServer;
class QTcpSocket;
class SecureSettingsManager;
class UPnPClient;
class UpdateService;
struct UserInfoMessage;

// Everything this process says to or hears from another node goes through here. Peers connect
// to our listening port or we dial them; their byte streams are split into JSON objects, each
// connection gets its own session key before anything else travels, and a peer only counts as
// known once its "user_info" arrived (and, if it carries a session proof, that proof checked
// out). Peers that flood or cheat are slowed down or banned. A message that survives all this
// is emitted through the signals below and passed to whichever service registered a handler
// for its type, so the other services never touch a socket.
//
// A facade: each concern is a class of its own that owns its state (PeerFramer and
// NetworkEncryption per connection, PeerConnections, PeerTable, PeerBanList, PeerDialer,
// RedialBackoff, NodeIdentity, NetworkSettings, BuildTrackPolicy, GossipThrottle, PortMapper), and the
// methods are split over sources by concern:
//   networkmanager.cpp            singleton, construction, server, accepting, shut-down
//   networkmanager_receive.cpp    reading, decoding, attribution and dispatch
//   networkmanager_session.cpp    key exchange, the write path, the handshake, peer lists
//   networkmanager_peers.cpp      peer table queries, dialling, disconnecting, bans
//   networkmanager_sending.cpp    sending, broadcasting and consensus messages
//   networkmanager_identity.cpp   the node's identity, build tracks and settings switches
//   networkmanager_families.cpp   the message families of this layer (AdministratorMessages,
//                                 PasswordResetMessages, PeerStatusMessages, RemoteLogExchange)
//   networkmanager_reachability.cpp  the discovery server, local addresses, UDP sessions and
//                                 hole punching (UdpSessions, HolePunchCoordinator) and the
//                                 peer-hosted relay (RelayService)
//   networkmanager_discovery.cpp  LAN discovery (LanDiscovery) and the peers window's switches
//   networkmanager_manualpeers.cpp  the remembered peers of share codes (ManualPeerCache)
//
// Everything runs on the thread that created it (the GUI thread); nothing here is locked.
class NetworkManager : public LedgerNetwork
{
    Q_OBJECT

public:
    using ConnectionMode = NetworkSettings::ConnectionMode;
    using PeerMessageRateInfo = PeerBanList::RateInfo;
    using PendingConnectionInfo = PeerDialer::PendingConnectionInfo;

    static constexpr quint16 DefaultPort = 54321;
    // A connection that has not introduced itself with "user_info" by then is closed.
    static constexpr int DefaultHandshakeTimeoutMs = 30000;
    // "peer_list" entries taken from one message; the rest are ignored.
    static constexpr int MaximumPeerListEntries = 50;
    // A peer that does not read its messages does not make this node's write buffer grow beyond.
    static constexpr qint64 MaximumPendingWriteBytes = 64 * 1024 * 1024;
    // How long a connection or address stays banned after a refused session proof.
    static constexpr qint64 ProofFailureBanMs = PeerBanList::RejectionBanMs;
    // A new connection from an address refused to unproven peers proves an account within this,
    // or is closed.
    static constexpr int AccountProofTimeoutMs = 3000;

    // ---- singleton and lifetime (networkmanager.cpp) ----

    // Now: the constructor loads or makes the settings key and starts everything at once.
    // InBackground: the constructor only builds the manager; the key is settled on a worker
    // thread and the rest starts from the event loop after it (started()). Until then the
    // node has no user id or loaded settings and listens nowhere.
    enum class KeyLoading { Now, InBackground };

    static void createInstance(QObject* parent, KeyLoading keyLoading = KeyLoading::Now);
    static NetworkManager* instance();
    static void destroyInstance();
    // Factories of the update and overlay managers, set by the composition root before the
    // manager is created (they live in libraries above this one).
    static void setServiceFactories(const NetworkServiceFactories& factories);
    static NetworkServiceFactories serviceFactories();

    // Public so that tests and benchmarks can run several nodes in one process; the
    // application uses createInstance.
    explicit NetworkManager(QObject* parent = nullptr, KeyLoading keyLoading = KeyLoading::Now);
    ~NetworkManager() override;
    // The settings are loaded and the services started (at once with KeyLoading::Now).
    bool isStarted() const { return m_started; }
    // Loads the settings and starts the services, once: at once when not started yet, waiting
    // for a settings key still being settled (for whoever needs what the start loads before
    // the event loop gets to it).
    void startNow();

    // Listens on port (54321 when 0) on every address, then maps the port on the router in
    // the background.
    void startServer(quint16 port);
    // Listens on one address; port 0 takes any free port. False when listening failed.
    bool startServerOn(const QHostAddress& address, quint16 port);
    quint16 serverPort() const { return m_serverPort; }
    // Whether startServer asks the router for a port mapping (on by default).
    void setPortMappingEnabled(bool enabled) { m_portMappingEnabled = enabled; }
    PortMapper* portMapper() const { return m_portMapper; }

    // ---- receiving (networkmanager_receive.cpp) ----

    // Message types another service owns: its handler runs for every message of that type,
    // with the sender as this node knows it, until context is destroyed.
    void registerMessageHandler(const QString& type, QObject* context, MessageDispatcher::Handler handler);
    // Dispatches one message that came on socket, or without a connection when socket is null;
    // without one, only the kinds nodes gossip (and so copy into the mesh) are taken.
    void processMessage(QTcpSocket* socket, const QJsonObject& message);
    // Dispatches one message that a path without a TCP connection (relay, UDP session, mesh)
    // received from a known peer; encrypted when it came inside that path's session envelope.
    void processMessageFromPeer(const QString& peerKey, const PeerMessageBody& message, bool encrypted = false);

    // ---- sessions and the handshake (networkmanager_session.cpp) ----

    void initiateKeyExchange(QTcpSocket* socket);
    void handleKeyExchange(const QJsonObject& message, QTcpSocket* socket);
    // Writes one message, inside the session envelope once the connection's session is ready.
    // False when nothing was written or held back for the session.
    bool sendMessage(QTcpSocket* socket, const QJsonObject& message);
    // The same for a message already written as compact JSON text (relay traffic, sync answers).
    bool sendCompactText(QTcpSocket* socket, const QByteArray& text, const QString& type);
    // Writes message with the member "data" holding data: raw in a frame of bytes where the
    // peer reads those, else as Base64 text in the message.
    bool sendMessageWithData(QTcpSocket* socket, const QJsonObject& message, const QByteArray& data);
    // Whether this node's key exchange offers frames of bytes (on unless switched off: off, the
    // node speaks as the nodes before them did, for tests of the two together).
    void setOffersByteFrames(bool offers) { m_offersByteFrames = offers; }
    bool isEncryptionEnabled() const;
    void handleUserInfo(const QJsonObject& message, QTcpSocket* socket);
    // The ledger stored something about userId (a registration, a key change, a reset): every
    // session of any kind whose latest introduction proved, or tried to prove, that account is
    // judged again against the key the ledger holds now. One whose proof now verifies becomes
    // the verified peer, as after a fresh verified handshake; one verified under a key the
    // ledger no longer holds loses its verification at once (a TCP link stays, unverified; a
    // UDP or relay session, which only a verified peer may hold, ends); one that never proved
    // the account and does not verify is refused like a handshake whose proof fails.
    void recheckSessionProofs(const QString& userId);
    // Dials the peers a registered peer introduces (at most MaximumPeerListEntries of them).
    void handlePeerList(const QJsonObject& message, const QString& senderKey);

    // ---- peers (networkmanager_peers.cpp) ----

    QString resolvePeerKey(const QString& id) const { return m_peers.resolvePeerKey(id); }
    QString resolvePeerKey(const QString& userId, const QString& deviceId) const
    {
        return m_peers.resolvePeerKey(userId, deviceId);
    }
    bool isPeerConnected(const QString& id) const override;
    // Whether a message to the peer now goes on a connection on which this node has sent its
    // "user_info" (or through a relay session): before that the peer cannot tell who asks.
    bool hasIntroducedItselfTo(const QString& id) const;
    std::optional<PeerInfo> getPeerInfo(const QString& id) const;
    QList<PeerInfo> getConnectedPeers() const override;
    // The peer of getConnectedPeers that an id of peerConnected or peerDisconnected names (its
    // peer id, its table key or its user id); none for this computer itself.
    std::optional<PeerInfo> connectedPeer(const QString& id) const;
    // How this node reaches the peer of the record, judged at this end of its live session
    // (never from what the peer claims).
    PeerConnectionKind::Kind connectionKindOf(const PeerInfo& peer) const;
    // As many as getConnectedPeers lists.
    int getConnectedPeerCount() const;
    qint64 getPendingBytesForPeer(const QString& id) const;
    // Whether bytes from the peer wait to be read or handled: received, not yet delivered.
    bool hasUnreadInputFrom(const QString& id) const;
    bool hasPendingConnectionForPeer(const QString& id) const;
    // The account the peer's connection proved; empty when the peer is unknown or unverified.
    QString verifiedUserId(const QString& id) const;
    // The peer's connection carries the session envelope.
    bool isSessionEncrypted(const QString& id) const;
    // Open TCP peer connections, introduced or not.
    int liveConnectionCount() const { return m_connections.size(); }
    // Whether some connection's introduction deadline is being watched (none: no timer runs).
    bool isWatchingHandshakes() const { return m_handshakeTimer.isActive(); }

    // Dials nothing while the connections held and the dials under way fill the limit, nor a
    // peer whose links ended at once lately (redialWaitMs).
    void connectToPeer(const QString& address, quint16 port, const QString& peerId,
        const QStringList& overlayAddresses = QStringList());
    void disconnectFromPeer(const QString& peerId);
    // How long dials to the peer (a peer key or a bare user id) are still held back because its
    // links ended as soon as they were introduced (see RedialBackoff); 0 when one may go. Every
    // dialer asks, the mesh included.
    qint64 redialWaitMs(const QString& peerId) const { return m_redials.remainingWaitMs(peerId); }
    // The clock (milliseconds) that paces those dials and the reports of repeated refusals;
    // tests simulate time with it.
    void setRedialClock(std::function<qint64()> clock) { m_redials.setClock(std::move(clock)); }

    // A peer that proved no account was banned at the address lately: new connections from it
    // are served only once they prove one.
    bool isAddressRefused(const QHostAddress& address) const;
    bool isPeerBanned(const QString& peerId) const;
    bool checkMessageRateLimit(const QString& peerId, const QString& type);
    void recordRejection(const QString& peerId);
    void cleanupExpiredBans();

    void setHandshakeTimeout(int milliseconds) { m_handshakeTimeoutMs = milliseconds; }
    void setDialTimeout(int milliseconds);
    void setConnectionLimits(const PeerConnections::Limits& limits) { m_connections.setLimits(limits); }
    void setMaximumFrameBytes(qsizetype bytes) { m_maximumFrameBytes = bytes; }

    // ---- sending (networkmanager_sending.cpp) ----

    bool sendMessageToPeer(const QString& peerId, const QJsonObject& message) override;
    bool sendMessageTextToPeer(
        const QString& peerId, const QByteArray& compactJson, const QString& type) override;
    // sendMessageWithData to the peer's connection, or through its relay session with the data
    // as Base64 text.
    bool sendMessageWithDataToPeer(const QString& peerId, const QJsonObject& message, const QByteArray& data);
    void broadcastMessage(const QJsonObject& message) override;
    void broadcastUpdateMessage(const QJsonObject& message) override;
    // Direct when possible, else gossip with the target written in; false when the message was
    // held back by the repeat window or reached nobody.
    bool sendMessageToPeerWithBroadcastFallback(const QString& peerId, const QJsonObject& message);
    void broadcastBlockProposal(const QJsonObject& proposal) override;
    void sendBlockVote(const QJsonObject& vote, const QString& targetPeerId) override;
    void broadcastBlockCommit(const QJsonObject& commit) override;
    void broadcastValidatorUpdate(const QJsonObject& update) override;

    // ---- identity, build tracks, settings (networkmanager_identity.cpp) ----

    // The id peers know this node by: the logged-in account's, else the node's own.
    QString getUserId() const;
    QString getNodeUserId() const;
    QString getDeviceId() const;
    QString getUsername() const;
    QString username() const override { return getUsername(); }
    QString getDisplayName() const;
    static QString generateUserId();
    QString loadOrGeneratePersistentUserId();
    void loadSavedUsername();
    void saveUsername();
    void migrateUsernameToSecureStorage();
    void migrateUserIdToSecureStorage();
    bool initializeUserSecurity();
    void populateUserInfoPayload(QJsonObject& payload, const QString& connectionType) const;
    void broadcastUserInfoToPeers(const QString& connectionType);

    // The logged-in account: its id is announced from now on (connected peers hear it at once)
    // and its key signs the session proof. False when the key pair is not usable.
    bool setAccountIdentity(const QString& userId, const ZirovaCrypto::KeyPair& signingKey);
    void clearAccountIdentity();
    // How the public key the ledger holds for a user id is found (PEM; empty when unknown).
    // Set by the composition root, since this library does not link the ledger.
    void setAccountKeyLookup(std::function<QString(const QString& userId)> lookup);

    QString getCurrentBuildTrack() const { return m_buildTracks.currentTrack(); }
    bool shouldAcceptPeerWithTrack(const QString& peerTrack) const;
    void setTemporaryBuildTrack(const QString& track);
    void clearTemporaryBuildTrack();

    void loadNetworkSettings();
    void saveNetworkSettings();
    void saveOverlaySettings();

    // ---- overlay (networkmanager_overlay.cpp) ----

    // Reads the overlay switch, providers and configuration (defaults without a usable key),
    // completes the Yggdrasil member, starts or stops the providers and saves the settings.
    void loadOverlaySettings();
    void setOverlayEnabled(bool enabled);
    void restartOverlayProviders();
    bool isOverlayEnabled() const { return m_settings.overlayEnabled; }
    bool isOverlayAvailable() const { return m_overlayAvailable; }
    QStringList overlayAddresses() const { return m_overlayAddresses; }
    OverlayControl* overlayManager() const { return m_overlayManager; }
    void setP2PEnabled(bool enabled);
    void setInternetEnabled(bool enabled);
    void setConnectionMode(ConnectionMode mode);
    void setVerboseSocketLogging(bool enabled);
    bool isVerboseSocketLogging() const override { return m_settings.verboseSocketLogging; }
    bool isP2PEnabled() const { return m_settings.p2pEnabled; }
    bool isInternetEnabled() const { return m_settings.internetEnabled; }
    ConnectionMode connectionMode() const { return ConnectionMode(m_settings.connectionMode); }
    bool isLocalDiscoveryEnabled() const { return m_settings.isLocalDiscoveryEnabled(); }
    bool isRelayHostingEnabled() const { return m_settings.relayHostingEnabled; }
    QString getPublicIP() const { return m_publicIP; }

    // ---- LAN discovery (networkmanager_discovery.cpp, LanDiscovery) ----

    using UDPPeerInfo = LanDiscovery::UDPPeerInfo;
    void setAutoDiscoveryEnabled(bool enabled);
    bool isAutoDiscoveryEnabled() const { return m_settings.autoDiscoveryEnabled; }
    // Clamped to 5000..60000 ms; the next pass is rescheduled on it.
    void setDiscoveryInterval(int milliseconds);
    int discoveryInterval() const { return m_settings.discoveryIntervalMs; }
    // A LAN pass now, and a peer list from the discovery server when the node works on the
    // Internet.
    void triggerManualDiscovery();
    void sendPeerDiscovery();
    void handlePeerDiscovery(const QJsonObject& message, const QString& senderAddress);
    void sendDiscoveryResponse(const QString& address, quint16 port);
    void registerDiscoveryActivity(const QString& source);
    void scheduleNextDiscovery(bool immediate);
    void applyDiscoveryQuietPenalty();
    void resetDiscoveryBackoff();
    LanDiscovery* lanDiscovery() const { return m_lanDiscovery; }

    // ---- remembered peers (networkmanager_manualpeers.cpp, ManualPeerCache) ----

    void loadManualPeerCache();
    void saveManualPeerCache() const;
    void persistManualPeerRecord(const ManualPeerRecord& record);
    // Forgets the remembered manual peers in both stores; always ends with manualPeersCleared.
    void clearManualPeerCache();
    void attemptManualPeerReconnects();
    void attemptManualPeerReconnect(const ManualPeerRecord& record);
    QStringList sanitizeAddressList(const QStringList& list) const;
    QStringList variantToStringList(const QVariant& value) const;
    QString buildPeerCacheKey(const QString& userId, const QString& deviceId) const;
    const ManualPeerCache& manualPeerCache() const { return m_manualPeers; }

    // What the node's peer connections carried since it started, for the statistics pane.
    struct TrafficStatistics
    {
        qint64 bytesSent = 0;
        qint64 bytesReceived = 0;
        qint64 uptimeMs = 0;
        int connectedPeers = 0;
        int openConnections = 0;
    };
    TrafficStatistics trafficStatistics() const;
    quint16 getP2PLocalPort() const;
    QString getP2PNodeHash() const;

    SecureSettingsManager* secureSettings() const { return m_secureSettings; }
    UpdateService* getUpdateManager() const { return m_updateManager; }
    // The update operations other components reach through the network manager; without an
    // update manager they do nothing (the check and sharing switches log that).
    bool hasUpdateAvailable() const;
    void installAvailableUpdate();
    void checkForUpdates();
    void enableUpdateSharing(bool enable);
    void setUpdateSharingEnabled(bool enable) { enableUpdateSharing(enable); }
    DiscoveryServerClient* getDiscoveryClient() const { return m_discoveryClient; }
    HybridNetworkEngine* getHybridEngine() const { return m_hybridEngine; }

    // Dials a user's node through its overlay addresses when the overlay is on and the user is
    // neither connected nor being dialled, at most once a minute per user.
    void considerOverlayCandidate(
        const QString& userId, const QList<QString>& overlayAddresses, quint16 port) override;

    // ---- the serverless mesh (networkmanager_mesh.cpp) ----

    // Starts the mesh with this node's identity and addresses (when the P2P switch is on).
    void startP2PNetwork();
    void stopP2PNetwork();
    // The port at which the mesh's public-address lookup saw this node; 0 while unknown.
    quint16 getPublicP2PPort() const { return m_publicP2PPort; }
    void onP2PPeerDiscovered(const QString& peerId, const QString& username);
    // A mesh session: adopted like any TCP connection, with the mesh's peer id as a hint that
    // the session's own proof must confirm.
    void onP2PPeerConnected(const QString& peerId, QTcpSocket* socket);
    void onP2PPeerDisconnected(const QString& peerId);
    void onP2PTextUpdate(const QString& peerId, const QString& text);
    void onP2PNetworkStatus(bool active);
    void onP2PPublicEndpointDiscovered(const QString& publicIp, quint16 port);
    // A peer the presence client listed: dialled directly, and proven by its session like any
    // other; at most MaxPendingInternetDials such dials are under way at once.
    static constexpr int MaxPendingInternetDials = 16;
    void onInternetPeerDiscovered(const QString& peerId, const QString& username, const QString& publicIP);
    void onInternetConnectionEstablished(const QString& peerId, QTcpSocket* socket);
    void onInternetPeerLost(const QString& peerId);

    // ---- reachability (networkmanager_reachability.cpp) ----

    // A registration with the discovery server 500 ms after the last request for one.
    void scheduleDiscoveryRegistration();
    void onDiscoveryServerPeersFound(const QList<DiscoveryServerClient::PeerInfo>& peers);
    void logDiscoveryClientStatus() const;
    void setDiscoveryServer(const QString& url);
    QString getDiscoveryServerUrlForTrack() const;
    static QStringList collectLocalIPv4Addresses();
    static QStringList collectLocalIPv6Addresses();
    bool isLocalEndpoint(const QString& ip, quint16 port) const;

    // Binds the UDP socket the hole-punched sessions share (and checks the firewall for it).
    bool createSharedUdpSocket();
    void onHolePunchInitiated(const QString& requestId, const QString& targetAddress, quint16 targetPort);
    void onHolePunchRequested(const QString& requestId, const QString& initiatorAddress, quint16 initiatorPort);
    UdpSessions* udpSessions() const { return m_udpSessions; }
    HolePunchCoordinator* holePunching() const { return m_holePunch; }

    void setRelayHostingEnabled(bool enabled);
    // Looks for a connected, relay-enabled peer that can reach target.
    void initiateRelaySession(const QString& targetPeerId);
    RelayService* relayService() const { return m_relay; }

    // ---- connection share codes (networkmanager_sharecodes.cpp) ----

    // This node's share code; empty with a sentence for the user in *error when the node is
    // not ready to be reached.
    QString generateP2PShareCode(QString* error = nullptr);
    // Reads a code another user shared and dials that node; false with a sentence for the
    // user in *error when the code is damaged, is this node's own, or lists no way in.
    bool connectUsingShareCode(const QString& code, QString* error = nullptr);

    // ---- message families (networkmanager_families.cpp) ----

    // Whether a user id is a network administrator, as the composition root decides it (the
    // permission manager, from the ledger). Until one is set every administrator command and
    // log request is refused.
    using AdministratorVerifier = std::function<bool(const QString& userId)>;
    void setAdminVerifier(AdministratorVerifier verifier);
    bool isVerifiedAdministrator(const QString& userId) const;
    // A command to another node, signed as the account this node announces, with the time and a
    // fresh nonce the receiver checks; empty without an account key.
    QJsonObject signAdministratorCommand(const QJsonObject& command) const;

    QString textContent() const;
    void broadcastTextUpdate(const QString& text);
    void requestPeerText(const QString& peerId);

    bool isLogUploadOfferEnabled() const;
    void sendLogUploadOfferStatus(QTcpSocket* socket, bool available);
    // The number of peers asked.
    int requestLogUploadFromOptedInPeers();
    // Where this node's log files are, and where the files of peers are stored ("remote").
    void setLogFolder(const QString& folder);

public Q_SLOTS:
    void setUsername(const QString& username) override;
    void setDisplayName(const QString& displayName);
    void setTextContent(const QString& text);
    void setLogUploadOfferEnabled(bool enabled);

Q_SIGNALS:
    // Everything that waited for the settings key has started (see KeyLoading).
    void started();
    void streamMessageReceived(const QString& senderId, const QJsonObject& message);
    void streamAnnounced(const QString& streamId, const QString& streamerId, const QString& streamerName,
        const QString& title, const QString& description);
    void connectionStatusChanged(bool listening);
    // Listening failed; a sentence for the user.
    void serverError(const QString& message);
    void overlayMetadataChanged(
        const QList<QString>& overlayAddresses, bool overlayAvailable, quint16 serverPort);
    void updateError(const QString& error);
    void updateDownloadProgress(int percentage);
    void updateAvailable(const QString& version, const QString& description);
    void updateReadyToInstall(const QString& version);
    void updateInstalled(const QString& version);
    void usernameLoaded(const QString& username);
    void internetStatusChanged(bool enabled);
    void p2pStatusChanged(bool running);
    // The mesh gave up on a direct connection to the peer; it tries again when it next hears of it.
    void directConnectionFailed(const QString& peerId);
    void publicIPDetected(const QString& address);
    void overlayEnabledChanged(bool enabled);
    void relayHostingEnabledChanged(bool enabled);
    void manualPeersCleared();
    // A peer's connection was refused or closed for what it sent (reason in words).
    void peerRefused(const QString& address, const QString& reason);
    void textUpdateReceived(const QString& peerId, const QString& text);
    void peerTextReceived(const QString& peerId, const QString& text);
    void adminAnnouncementReceived(
        const QString& message, const QString& priority, const QString& adminName, qint64 timestamp);
    void adminKickReceived(const QString& reason, qint64 timestamp);
    void adminVerboseLoggingChanged(bool enabled, const QString& adminName, qint64 timestamp);
    void logUploadOfferChanged(const QString& peerId, bool available);
    void remoteLogsSaved(const QString& senderId, const QString& directory, int fileCount,
        const QString& requestId, const QString& error);

public Q_SLOTS:
    // Reads the datagrams of the discovery socket that signalled.
    void handleDiscoveryDataReceived();
    // Drains the main discovery socket without the per-signal limit.
    void onDiscoveryTimeout();

private Q_SLOTS:
    void onOverlayAddressesChanged(const QList<QString>& addresses);
    void onOverlayAvailabilityChanged(bool available);
    void onNewConnection();
    void onSocketReadyRead();
    void onSocketDisconnected();

private:
    // networkmanager.cpp
    void wireServices();
    // networkmanager_peers.cpp
    // A record of this very computer (the signed-in account on this device): never a peer.
    bool isThisComputer(const PeerInfo& record) const;
    // networkmanager_discovery.cpp
    void createLanDiscovery();
    // networkmanager_manualpeers.cpp
    void createManualPeerCache();
    // A remembered peer that introduced itself on a verified link: its name, port, address and
    // overlay addresses are kept up to date.
    void refreshManualPeer(const PeerInfo& record, QTcpSocket* socket);
    // Asks the overlay providers to peer with endpoints (an empty provider id: the first enabled
    // provider that accepts); false without an overlay manager.
    bool enrollOverlayEndpoints(const QMap<QString, QStringList>& listeners, const QString& logTag);
    void onPortMappingFinished(const PortMapper::Outcome& outcome);
    void expireSilentConnections();
    PeerConnection* adoptSocket(QTcpSocket* socket, PeerConnection::Direction direction);
    // Forgets a connection and everything that points at it, closes it and announces its
    // records as gone.
    void closeConnection(QTcpSocket* socket, bool announce);
    // The far end hung up: its records move to another link proven for the same peer, if any.
    void closeHungUpConnection(QTcpSocket* socket);

    // networkmanager_receive.cpp
    struct Inbound
    {
        QPointer<QTcpSocket> socket;
        QString peerKey;
        bool peerKeyGiven = false; // the caller vouches for peerKey (paths without a socket)
        bool encrypted = false;
    };
    // The connection of socket, when it is still the one with that serial.
    PeerConnection* stillOpen(const QPointer<QTcpSocket>& socket, quint64 serial) const;
    void readFrom(QTcpSocket* socket);
    // Starts opening the large envelopes waiting in the connection's inbox.
    void openInbox(PeerConnection* connection);
    // Hands on, in order, the frames at the head of the inbox that are ready.
    void drainInbox(const QPointer<QTcpSocket>& socket, quint64 serial);
    void handleFrame(PeerConnection* connection, const QByteArray& frame);
    // A frame once its envelope is opened: checks the envelopes' numbers (ending the session
    // when one is out of turn), then hands the message on; relayText is the relay data it held
    // when the outcome is Taken.
    void handleOpened(PeerConnection* connection, const QByteArray& frame,
        const PeerMessageCodec::Decoded& decoded, const QByteArray& relayText);
    void handleDecoded(PeerConnection* connection, const PeerMessageCodec::Decoded& decoded);
    // Relay traffic read from its text, without parsing it; false leaves it to the parser.
    bool takeRelayDataText(QTcpSocket* socket, const QByteArray& text);
    void dispatch(const Inbound& inbound, const PeerMessageBody& message);
    // The peer key messages on socket are attributed to; empty for a connection not introduced.
    QString senderKeyOf(QTcpSocket* socket) const;
    void handleStreamAnnounce(const QJsonObject& message, const QString& senderKey);
    QString streamSenderId(const QJsonObject& message, const QString& senderKey) const;
    void registerBuiltInHandlers();

    // networkmanager_mesh.cpp
    void wireMesh();
    static bool isMeshAllowedHere();
    // The id the mesh knows this computer by: the announced id with the device id.
    QString meshPeerId() const;
    // The session on socket was opened by the mesh for another computer than the one info
    // introduces.
    bool meshHintContradicted(QTcpSocket* socket, const UserInfoMessage& info) const;
    // A link that has introduced itself keeps its mark as a mesh link under the id it now speaks for.
    void renewMeshHint(QTcpSocket* socket, const UserInfoMessage& info);
    // A mesh link proved its peer: the mesh files the session under the proven id and device.
    void confirmMeshLink(QTcpSocket* socket, const UserInfoMessage& info);
    void sendMeshGossip(const QString& peerId, QTcpSocket* socket, const QJsonObject& envelope);

    // networkmanager_families.cpp
    void createMessageFamilies();

    // networkmanager_reachability.cpp
    static constexpr int RegistrationDebounceMs = 500;
    // How a peer without a TCP link of this node's own is reached.
    struct SessionPath
    {
        QString connectionType;
        QHostAddress address;
        quint16 port = 0;
        QString relaySessionId;
    };
    void createReachabilityServices();
    void registerWithDiscoveryServer();
    QJsonObject userInfoWithProof(const NetworkEncryption& cipher, const QString& connectionType) const;
    // Takes a peer's "user_info" on a UDP or relay session: its peer key once the session proof
    // verifies (and no live TCP link to that peer exists); awaiting while the proof waits for
    // its account's key; otherwise refused.
    SessionBinding bindSessionPeer(
        const QJsonObject& message, const NetworkEncryption& cipher, const SessionPath& path);
    // Files the verified peer of a UDP or relay session in the peer table: its key, or empty when
    // a live TCP link to it exists (the session is then not needed).
    QString fileSessionPeer(const UserInfoMessage& info, const SessionPath& path);
    // What the kept proof of a session has come to after the ledger's key changed.
    void applyProofChange(const SessionProofBook::Change& change);
    void applyPathProofChange(const SessionProofBook::Change& change);
    void deliverFromSession(const QString& peerKey, const PeerMessageBody& message);

    // networkmanager_session.cpp
    void sendUserInfo(QTcpSocket* socket, const QString& connectionType);
    // Files the peer a connection introduced (or the sender on a path without one) in the peer
    // table and answers as the handshake does. standingChanged: the introduction is not new, but
    // the peer's standing is (its proof verified later), so it is announced again however recent.
    void admitPeer(const UserInfoMessage& info, QTcpSocket* socket, bool verified, bool standingChanged);
    // Whether the far end of connection is this node: its session key is one of this node's own.
    bool isLinkToItself(const PeerConnection& connection) const;
    // A session proof too large to be a signature: bad input, not a key that changed.
    void refuseSessionProof(PeerConnection* connection, const UserInfoMessage& info);
    // Closes a second link to a peer after DuplicateLinkGraceMs, when no record uses it then.
    void retireDuplicateLink(QTcpSocket* socket, const QString& userId);
    static constexpr int DuplicateLinkGraceMs = 3000;
    // Refuses a link whose introduction claims a computer (the peer key claimed) that is
    // connected and verified on another link.
    void refuseClaimOfVerifiedPeer(QTcpSocket* socket, const UserInfoMessage& info, const QString& claimed);
    // A link the peer closed after this node introduced itself on it, without introducing
    // itself: the peer refused it, and is dialled again only after a pause (RedialBackoff).
    void holdBackRedialAfterRefusal(const PeerConnection& connection);
    // Whether the peer's record is unverified although the ledger holds its account's key, on a
    // link that kept no session proof to judge again: only a fresh session can prove it.
    bool needsProvingSession(const QString& key) const;
    // A link closed within this of this node's first introduction on it ended at once.
    static constexpr qint64 RefusedLinkWindowMs = 10000;
    QJsonObject userInfoFor(QTcpSocket* socket, const QString& connectionType) const;
    void flushHeldMessages(PeerConnection* connection);
    // Seals text for the connection (cipher null: in the clear) and writes the frame, or queues
    // it in the connection's outbox behind messages still being sealed.
    // Each envelope takes the next number of cipher's sending side.
    // data, when given, goes raw after the text; only where the connection seals frames of bytes.
    bool writeText(QTcpSocket* socket, const QByteArray& text, const QString& type, NetworkEncryption* cipher,
        const std::optional<QByteArray>& data = std::nullopt);
    bool queueText(PeerConnection* connection, const QByteArray& text, const std::optional<QByteArray>& data,
        const QString& type, NetworkEncryption* cipher);
    static QJsonObject withBase64Data(QJsonObject message, const QByteArray& data);
    // Writes, in order, the frames at the head of the outbox that are sealed.
    void drainOutbox(const QPointer<QTcpSocket>& socket, quint64 serial);
    // Whether bytes more may wait to be written to the socket; warns and says no otherwise.
    bool hasRoomToWrite(QTcpSocket* socket, qsizetype bytes, const QString& type) const;
    // mayDrop false: written even past the cap (room was made for it when it was queued).
    bool writeFrame(QTcpSocket* socket, const QByteArray& frame, const QString& type, bool encrypted,
        bool mayDrop = true);
    QString connectionTypeFor(QTcpSocket* socket) const;
    bool isLocalAddress(const QString& address) const;

    // networkmanager_peers.cpp
    void onDialConnected(QTcpSocket* socket, bool viaOverlay, const QString& peerId);
    // The connections held and the dials under way fill the connection limit.
    bool hasNoRoomToDial() const;
    // networkmanager_overlay.cpp: starts or stops the providers as the switch says.
    void applyOverlaySwitch();
    void onDialFailed(const QString& peerId, const QString& address, quint16 port);
    // Counts one protocol violation against the connection; a ban closes it.
    void rejectFrom(QTcpSocket* socket, const QString& reason);
    // Bans the connection and closes it. A proven account is banned with it; the address of a
    // peer that proved none is refused to new unproven connections for as long.
    void banConnection(PeerConnection* connection, qint64 durationMs, const QString& reason);
    PeerConnection* connectionForKey(const QString& peerKey) const;
    static QString accountBanId(const QString& userId);
    // Closes a connection that may not be admitted (its address wants a proof it did not give,
    // or its proven account is banned); true when it did.
    bool refuseAdmission(PeerConnection* connection, const QString& userId, bool verified);

    // networkmanager_sending.cpp
    // How a message reaches a peer: its connected socket, else its relay session. Neither
    // (and a warning) when it cannot be sent now.
    struct PeerRoute
    {
        QTcpSocket* socket = nullptr;
        QString relaySessionId;
    };
    std::optional<PeerRoute> routeToPeer(const QString& peerId, const QString& type) const;
    bool gossip(const QJsonObject& message);
    void sendToEveryConnectedRecord(const QJsonObject& message);
    static QString targetOf(const QJsonObject& message);
    QJsonObject stampConsensus(const QJsonObject& body, const QString& type) const;
    void logPeerEntries() const;

    static NetworkManager* s_instance;
    static NetworkServiceFactories s_factories;

    QTcpServer* m_tcpServer = nullptr;
    HybridNetworkEngine* m_hybridEngine = nullptr;
    SecureSettingsManager* m_secureSettings = nullptr;
    UPnPClient* m_upnpClient = nullptr;
    PortMapper* m_portMapper = nullptr;
    UpdateService* m_updateManager = nullptr;
    OverlayControl* m_overlayManager = nullptr;
    DiscoveryServerClient* m_discoveryClient = nullptr;
    UdpSessions* m_udpSessions = nullptr;
    HolePunchCoordinator* m_holePunch = nullptr;
    RelayService* m_relay = nullptr;
    QTimer* m_registrationTimer = nullptr;
    NodeIdentity* m_identity = nullptr;
    PeerDialer* m_dialer = nullptr;
    AdministratorMessages* m_administratorMessages = nullptr;
    PasswordResetMessages* m_passwordResetMessages = nullptr;
    PeerStatusMessages* m_peerStatus = nullptr;
    RemoteLogExchange* m_remoteLogs = nullptr;
    LanDiscovery* m_lanDiscovery = nullptr;

    // Mutable: the address tests are const but refresh the cached interface list.
    mutable LocalNetworks m_localNetworks;
    PeerTable m_peers;
    ManualPeerCache m_manualPeers;
    QTimer m_manualReconnectTimer;
    PeerConnections m_connections;
    PeerBanList m_bans;
    AddressRefusals m_addressRefusals;
    MessageDispatcher m_dispatcher;
    QObject m_builtInHandlers;
    NetworkSettings m_settings;
    BuildTrackPolicy m_buildTracks;
    GossipThrottle m_gossipThrottle;
    std::function<QString(const QString&)> m_accountKeyLookup;
    SessionProofBook m_proofs;
    RedialBackoff m_redials;
    RefusalReports m_refusalReports;

    QTimer m_handshakeTimer;
    bool m_started = false;
    int m_handshakeTimeoutMs = DefaultHandshakeTimeoutMs;
    qsizetype m_maximumFrameBytes = PeerFramer::DefaultMaximumFrameBytes;
    bool m_offersByteFrames = true;
    quint16 m_serverPort = 0;
    bool m_portMappingEnabled = true;
    quint16 m_upnpMappedPort = 0;
    QString m_publicIP;
    quint16 m_publicP2PPort = 0;
    // Mesh sessions and the peer id the mesh named for each, until their session proves who speaks.
    QHash<QTcpSocket*, QString> m_meshHints;
    QStringList m_overlayAddresses;
    bool m_overlayAvailable = false;
    QHash<QString, qint64> m_streamAnnounceTimes;
    QHash<QString, qint64> m_overlayDialAttempts;
    QElapsedTimer m_uptime;
    qint64 m_bytesSent = 0;
    qint64 m_bytesReceived = 0;
};
