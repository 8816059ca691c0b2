// The peers the user reached with share codes, remembered and dialled again after a restart
// (ManualPeerCache does the work; these members are its face).
#include "networkmanager.h"

#include "network/hybridnetworkengine.h"
#include "network/overlaycontrol.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpSocket>

namespace {

// The first pass after start, and the pace of the passes after it (each peer is tried at most
// once a minute, so an unreachable peer is tried again about every minute).
constexpr int FirstReconnectPassMs = 2500;
constexpr int ReconnectPassIntervalMs = 60000;

} // namespace

// Connects the cache to the rest of the manager: the cache chooses which peer to try, and the
// hooks do the dialling, the mesh introduction and the overlay enrollment. The store and the hooks
// are set before the records are loaded, and the passes are scheduled last.
void NetworkManager::createManualPeerCache()
{
    m_manualPeers.setStore(m_secureSettings);
    ManualPeerCache::Hooks hooks;
    hooks.secureStorageUsable = [this] { return isEncryptionEnabled(); };
    // A peer counts as taken care of once it has an entry in the peer table or a dial under way,
    // which keeps a pass from opening a second link to it.
    hooks.isConnectedOrDialling = [this](const QString& peerId) {
        return !m_peers.resolvePeerKey(peerId).isEmpty() || hasPendingConnectionForPeer(peerId);
    };
    hooks.dial = [this](const QString& address, quint16 port, const QString& peerId,
                     const QStringList& overlayAddresses) { connectToPeer(address, port, peerId, overlayAddresses); };
    // False tells the cache that the mesh is off or not running. True says only that the peer was
    // handed to the engine, not that a session exists.
    hooks.introduceToMesh = [this](const ManualPeerRecord& record, const QStringList& directAddresses) {
        if (!m_settings.p2pEnabled || !m_hybridEngine || !m_hybridEngine->isP2PNetworkActive()) {
            return false;
        }
        P2PPeerInfo info;
        info.peerId = record.peerId;
        info.username = record.username;
        info.publicIP = record.publicIP;
        info.nodeHash = record.nodeHash;
        // The first port that is not 0 wins, in the order public, fallback, local. With public 0,
        // fallback 45000 and local 45001 the mesh gets 45000; with all three 0 it gets 0.
        info.port = record.publicP2PPort != 0 ? record.publicP2PPort
            : record.fallbackP2PPort != 0     ? record.fallbackP2PPort
                                              : record.localP2PPort;
        info.publicPort = record.publicP2PPort;
        info.localPort = record.localP2PPort;
        // A record without a usable time, meaning a value below 1, is presented as seen just now.
        info.lastSeen = record.lastUpdated >= 1 ? record.lastUpdated : QDateTime::currentMSecsSinceEpoch();
        m_hybridEngine->addManualPeer(info, directAddresses, nullptr);
        return true;
    };
    hooks.enrollOverlayEndpoints = [this](const QMap<QString, QStringList>& listeners) {
        return enrollOverlayEndpoints(listeners, QStringLiteral("[NetworkManager][ManualPeers]"));
    };
    m_manualPeers.setHooks(hooks);
    loadManualPeerCache();

    // The repeating timer first fires after a full interval, so this single shot provides the
    // early pass: the passes come roughly 2.5, 60 and 120 seconds after this point. With the
    // manager as context, the shot is dropped if the manager is destroyed first.
    QTimer::singleShot(FirstReconnectPassMs, Qt::CoarseTimer, this, &NetworkManager::attemptManualPeerReconnects);
    m_manualReconnectTimer.setInterval(ReconnectPassIntervalMs);
    connect(&m_manualReconnectTimer, &QTimer::timeout, this, &NetworkManager::attemptManualPeerReconnects);
    m_manualReconnectTimer.start();
}

void NetworkManager::loadManualPeerCache()
{
    m_manualPeers.load();
}

void NetworkManager::saveManualPeerCache() const
{
    m_manualPeers.save();
}

void NetworkManager::persistManualPeerRecord(const ManualPeerRecord& record)
{
    m_manualPeers.persist(record);
}

// The signal follows the clearing, so a listener that reads the cache finds it already emptied.
void NetworkManager::clearManualPeerCache()
{
    m_manualPeers.clear();
    Q_EMIT manualPeersCleared();
}

void NetworkManager::attemptManualPeerReconnects()
{
    m_manualPeers.attemptReconnects();
}

void NetworkManager::attemptManualPeerReconnect(const ManualPeerRecord& record)
{
    m_manualPeers.attemptReconnect(record);
}

QStringList NetworkManager::sanitizeAddressList(const QStringList& list) const
{
    return ManualPeerCache::sanitizeAddressList(list);
}

QStringList NetworkManager::variantToStringList(const QVariant& value) const
{
    return ManualPeerCache::variantToStringList(value);
}

QString NetworkManager::buildPeerCacheKey(const QString& userId, const QString& deviceId) const
{
    return PeerTable::buildPeerCacheKey(userId, deviceId);
}

// Updates a peer that is already remembered and never adds one. An empty name, a port of 0, a
// missing socket or an empty overlay list leaves the remembered value as it was.
void NetworkManager::refreshManualPeer(const PeerInfo& peer, QTcpSocket* socket)
{
    // Only a proven identity may point a remembered peer at another address.
    if (!peer.verified || !m_manualPeers.records().contains(peer.userId)) {
        return;
    }
    ManualPeerRecord record = m_manualPeers.records().value(peer.userId);
    const ManualPeerRecord before = record;
    if (!peer.username.isEmpty()) {
        record.username = peer.username;
    }
    if (peer.port != 0) {
        record.serverPort = peer.port;
    }
    const QString address = socket ? PeerConnection::addressKey(socket->peerAddress()) : QString();
    if (!address.isEmpty()) {
        // Moves the address now in use to the front without duplicating it: with A, B remembered
        // and the link at B, the list becomes B, A.
        record.directAddresses.removeAll(address);
        record.directAddresses.prepend(address);
    }
    if (!peer.overlayAddresses.isEmpty()) {
        record.overlayAddresses = peer.overlayAddresses;
    }
    record.directAddresses = ManualPeerCache::dialAddresses(record);
    record.overlayAddresses = ManualPeerCache::sanitizeAddressList(record.overlayAddresses);
    // Compared before lastUpdated is touched. With the new time already in the record, each
    // introduction would look like a change and be written to the store.
    if (record == before) {
        return;
    }
    record.lastUpdated = QDateTime::currentMSecsSinceEpoch();
    persistManualPeerRecord(record);
}

// Offers each endpoint on its own, so one refusal does not hold up the rest. The result says only
// whether there was an overlay manager to ask: true is returned even when every endpoint was
// refused, and the log tells which ones were.
bool NetworkManager::enrollOverlayEndpoints(const QMap<QString, QStringList>& listeners, const QString& logTag)
{
    if (!m_overlayManager) {
        return false;
    }
    for (auto it = listeners.cbegin(); it != listeners.cend(); ++it) {
        const QString& providerId = it.key();
        for (const QString& endpoint : it.value()) {
            if (endpoint.isEmpty()) {
                continue;
            }
            qInfo().noquote() << logTag << "Attempting overlay enrollment" << providerId << endpoint;
            // An endpoint without a provider is offered to the enabled ones in order.
            const QStringList candidates
                = providerId.isEmpty() ? m_overlayManager->enabledProviders() : QStringList { providerId };
            // Keeps the first refusal that has a text. If three providers are tried and all
            // refuse, the warning shows the first one's words; if no provider is enabled, the loop
            // below does not run and the warning has an empty reason.
            QString reason;
            bool accepted = false;
            for (const QString& candidate : candidates) {
                QString refusal;
                if (m_overlayManager->addPeerEndpoint(candidate, endpoint, &refusal)) {
                    qInfo().noquote() << logTag << "Overlay enrollment succeeded" << candidate << endpoint;
                    accepted = true;
                    // One provider is enough, so the remaining candidates are not asked about this
                    // endpoint.
                    break;
                }
                if (reason.isEmpty()) {
                    reason = refusal;
                }
            }
            if (!accepted) {
                qWarning().noquote() << logTag << "Failed to enroll overlay endpoint" << endpoint << "for provider"
                                     << providerId << reason;
            }
        }
    }
    return true;
}
