// The peer cache and the peers the user supplies.
#include "p2pmanager.h"

#include "network/meshaddressrules.h"

void P2PManager::loadPeerCache()
{
    m_cachedPeers = m_peerCache.load(QDateTime::currentMSecsSinceEpoch());
    // They were worth remembering when they were saved; heard from again, they stay so.
    for (const P2PPeerInfo& peer : std::as_const(m_cachedPeers)) {
        m_peerCache.markTrusted(peer.peerId);
    }
    qDebug() << "Loaded" << m_cachedPeers.size() << "cached peers";
}

void P2PManager::savePeerCache()
{
    const int saved = m_peerCache.save(m_discoveredPeers.peers());
    qDebug() << "Saved" << saved << "peers to cache";
}

bool P2PManager::addManualPeer(const P2PPeerInfo& peer, const QStringList& addresses, QString* error)
{
    if (!m_running) {
        if (error) {
            *error = tr("P2P network is not active. Enable P2P mode first.");
        }
        return false;
    }
    if (peer.peerId.isEmpty()) {
        if (error) {
            *error = tr("Peer ID is missing from the shared code.");
        }
        return false;
    }
    if (peer.port == 0 && peer.publicPort == 0 && peer.localPort == 0) {
        if (error) {
            *error = tr("Shared peer information did not include a valid port.");
        }
        return false;
    }

    P2PPeerInfo record = peer;
    record.addresses.clear();
    for (const QString& address : addresses) {
        if (!address.isEmpty() && !record.addresses.contains(address)) {
            record.addresses.append(address);
        }
    }
    if (record.port == 0) {
        record.port = record.publicPort != 0 ? record.publicPort : record.localPort;
    }
    if (record.publicPort == 0) {
        record.publicPort = record.port;
    }
    if (record.addresses.isEmpty() && !record.publicIP.isEmpty()) {
        record.addresses.append(record.publicIP);
    }
    record.lastSeen = QDateTime::currentMSecsSinceEpoch();
    if (!m_discoveredPeers.insert(record)) {
        if (error) {
            *error = tr("Too many mesh peers are known; try again later.");
        }
        return false;
    }
    record = m_discoveredPeers.value(record.peerId);
    m_peerCache.markTrusted(record.peerId);

    for (const QString& address : std::as_const(record.addresses)) {
        const QHostAddress parsed(address);
        if (parsed.isNull()) {
            continue;
        }
        const quint16 port = MeshAddressRules::selectTargetPort(record, address);
        if (port != 0) {
            sendBootstrapQuery(address, port);
        }
    }
    attemptDirectConnection(record);
    savePeerCache();
    return true;
}
