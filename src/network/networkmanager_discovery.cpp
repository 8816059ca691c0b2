// LAN discovery (LanDiscovery does the work; these members are its face), the discovery
// switches that the peers window tunes, and the traffic figures of the debug console's
// statistics pane.
#include "networkmanager.h"

#include "core/securesettingsmanager.h"
#include "network/discoveryserverclient.h"
#include "network/hybridnetworkengine.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>
#include <QUdpSocket>

namespace {

// A node run where its broadcasts could reach a network it does not own (a test on a developer's
// machine) keeps LAN discovery off.
constexpr const char* LanDiscoveryDisabledVariable = "ZIROVA_LAN_DISCOVERY_DISABLED";

} // namespace

// Builds m_lanDiscovery and hands it its view of this manager as a set of callbacks, then either
// opens the sockets or stops discovery. It has to run before the other discovery members below,
// because they use m_lanDiscovery without a null check.
void NetworkManager::createLanDiscovery()
{
    m_lanDiscovery = new LanDiscovery(&m_localNetworks, this);
    LanDiscovery::Hooks hooks;
    // The hooks capture this and read the members when called, so a later change to the overlay
    // state or the settings shows up without installing the hooks again.
    hooks.self = [this] {
        LanDiscovery::Self self;
        self.userId = getUserId();
        self.deviceId = getDeviceId();
        self.username = getUsername();
        // The port is reported only while the TCP server is listening. If m_serverPort holds 5000
        // but listening failed or has ended, the hook gives 0.
        self.serverPort = m_tcpServer->isListening() ? m_serverPort : 0;
        self.buildTrack = getCurrentBuildTrack();
        self.overlayEnabled = m_settings.overlayEnabled;
        self.overlayAvailable = m_overlayAvailable;
        self.overlayAddresses = m_overlayAddresses;
        return self;
    };
    hooks.localModeOn = [this] { return m_settings.isLocalDiscoveryEnabled(); };
    hooks.acceptsTrack = [this](const QString& track) { return shouldAcceptPeerWithTrack(track); };
    // An exact key match wins; otherwise the user and device pair is looked up, which finds a
    // computer already recorded under a different key.
    hooks.knownPeerKey = [this](const QString& key, const QString& userId, const QString& deviceId) {
        // The account's other computer is not this one: it is dialled like any new peer.
        return m_peers.contains(key) ? key : m_peers.keyOfComputer(userId, deviceId);
    };
    hooks.refreshKnownPeer = [this](const QString& peerKey, const QStringList& overlayAddresses,
                                 bool overlayEnabled, bool overlayAvailable) {
        // A key with no record is ignored: this hook updates peers but does not add them.
        if (PeerInfo* record = m_peers.find(peerKey)) {
            record->lastSeen = QDateTime::currentMSecsSinceEpoch();
            // An empty list leaves the stored addresses as they were, while the two flags below
            // are overwritten on each call.
            if (!overlayAddresses.isEmpty()) {
                record->overlayAddresses = overlayAddresses;
            }
            record->overlayEnabled = overlayEnabled;
            record->overlayAvailable = overlayAvailable;
        }
    };
    hooks.dial = [this](const QString& address, quint16 port, const QString& peerKey,
                     const QStringList& overlayAddresses) { connectToPeer(address, port, peerKey, overlayAddresses); };
    hooks.askDiscoveryServer = [this] {
        if (m_discoveryClient && m_settings.internetEnabled) {
            qInfo() << "[NetworkManager] Manual discovery: Requesting peers from discovery server";
            m_discoveryClient->discoverPeers();
        }
    };
    // Hooks and the stored switch go in before setUpSockets(), so both are in place by the time
    // sockets exist.
    m_lanDiscovery->setHooks(hooks);
    m_lanDiscovery->setAutoDiscoveryEnabled(m_settings.autoDiscoveryEnabled);
    // Only the presence of the variable counts, not its value: setting it to 0 also keeps
    // discovery off.
    if (qEnvironmentVariableIsSet(LanDiscoveryDisabledVariable)) {
        qDebug() << "[NetworkManager] LAN discovery switched off for this process";
        m_lanDiscovery->stop();
        // Returning here skips setUpSockets(), but the object and its hooks remain, so the
        // forwarding members still have a target.
        return;
    }
    m_lanDiscovery->setUpSockets();
}

void NetworkManager::setAutoDiscoveryEnabled(bool enabled)
{
    // The comparison is with the state LanDiscovery holds, not with m_settings. A repeated value
    // ends here and reaches neither the settings nor the hybrid engine.
    if (enabled == m_lanDiscovery->isAutoDiscoveryEnabled()) {
        return;
    }
    m_settings.autoDiscoveryEnabled = enabled;
    qDebug() << "[NetworkManager] Auto-discovery" << (enabled ? "enabled" : "disabled");
    if (m_hybridEngine) {
        m_hybridEngine->setP2PAutoDiscoveryEnabled(enabled);
    }
    m_lanDiscovery->setAutoDiscoveryEnabled(enabled);
}

void NetworkManager::setDiscoveryInterval(int milliseconds)
{
    // The stored interval is clamped, so a request of 0 or a negative number cannot put a value
    // below MinimumIntervalMs into the settings.
    m_settings.discoveryIntervalMs
        = qBound(DiscoverySchedule::MinimumIntervalMs, milliseconds, DiscoverySchedule::MaximumIntervalMs);
    m_lanDiscovery->setDiscoveryInterval(milliseconds);
}

void NetworkManager::triggerManualDiscovery()
{
    m_lanDiscovery->triggerManualDiscovery();
}

void NetworkManager::sendPeerDiscovery()
{
    m_lanDiscovery->sendPeerDiscovery();
}

void NetworkManager::handleDiscoveryDataReceived()
{
    // sender() names the socket whose signal invoked this slot, which lets one slot serve several
    // sockets. Called directly, outside a signal, it yields null and the method only logs a
    // warning.
    auto* socket = qobject_cast<QUdpSocket*>(sender());
    if (!socket) {
        qWarning() << "[NetworkManager] handleDiscoveryDataReceived called but sender is not a UDP socket";
        return;
    }
    m_lanDiscovery->readDatagrams(socket);
}

void NetworkManager::onDiscoveryTimeout()
{
    m_lanDiscovery->onDiscoveryTimeout();
}

// Message and address are passed on as they came; nothing is checked at this level.
void NetworkManager::handlePeerDiscovery(const QJsonObject& message, const QString& senderAddress)
{
    m_lanDiscovery->handlePeerDiscovery(message, senderAddress);
}

void NetworkManager::sendDiscoveryResponse(const QString& address, quint16 port)
{
    m_lanDiscovery->sendDiscoveryResponse(address, port);
}

void NetworkManager::registerDiscoveryActivity(const QString& source)
{
    m_lanDiscovery->registerDiscoveryActivity(source);
}

void NetworkManager::scheduleNextDiscovery(bool immediate)
{
    m_lanDiscovery->scheduleNextDiscovery(immediate);
}

void NetworkManager::applyDiscoveryQuietPenalty()
{
    m_lanDiscovery->applyDiscoveryQuietPenalty();
}

void NetworkManager::resetDiscoveryBackoff()
{
    m_lanDiscovery->resetDiscoveryBackoff();
}

// Fills a fresh snapshot by value on each call, so a caller has to ask again to see newer figures.
NetworkManager::TrafficStatistics NetworkManager::trafficStatistics() const
{
    TrafficStatistics statistics;
    statistics.bytesSent = m_bytesSent;
    statistics.bytesReceived = m_bytesReceived;
    // Uptime reads 0 until m_uptime is valid, as elapsed() has no meaningful result before then.
    statistics.uptimeMs = m_uptime.isValid() ? m_uptime.elapsed() : 0;
    // Peers and connections are counted by separate calls, so the two figures need not match.
    statistics.connectedPeers = int(getConnectedPeers().size());
    statistics.openConnections = liveConnectionCount();
    return statistics;
}
