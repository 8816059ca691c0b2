/*
 * Peers go into a QSettings array and come back from it, through a store opened anew for each
 * call. save() filters by trusted id, then sorts by lastSeen, then cuts to the cap, so an
 * untrusted peer never takes a trusted one's place. The trusted ids live only in memory and load()
 * does not restore them: a loaded peer must be marked again before the next save(), or it drops
 * out of the array.
 */
#include "meshpeercache.h"

#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <memory>

namespace {

std::unique_ptr<QSettings> openStore(const QString& fileName)
{
    if (!fileName.isEmpty()) {
        return std::make_unique<QSettings>(fileName, QSettings::IniFormat);
    }
    return std::make_unique<QSettings>(QStringLiteral("ZirovaNet"), QStringLiteral("P2PCache"));
}

} // namespace

QList<P2PPeerInfo> MeshPeerCache::load(qint64 now) const
{
    QList<P2PPeerInfo> peers;
    auto store = openStore(m_fileName);
    const int size = store->beginReadArray(QStringLiteral("cachedPeers"));
    // The cap counts accepted peers, not entries read, so stale entries that are skipped use up no
    // places.
    for (int i = 0; i < size && peers.size() < MaxEntries; ++i) {
        store->setArrayIndex(i);
        P2PPeerInfo peer;
        peer.peerId = store->value(QStringLiteral("peerId")).toString();
        peer.username = store->value(QStringLiteral("username")).toString();
        peer.publicIP = store->value(QStringLiteral("publicIP")).toString();
        peer.port = static_cast<quint16>(store->value(QStringLiteral("port")).toUInt());
        // An entry without a publicPort key takes its port instead; a stored 0 stays 0.
        peer.publicPort = static_cast<quint16>(
            store->value(QStringLiteral("publicPort"), store->value(QStringLiteral("port"))).toUInt());
        peer.localPort = static_cast<quint16>(store->value(QStringLiteral("localPort")).toUInt());
        peer.lastSeen = store->value(QStringLiteral("lastSeen")).toLongLong();
        peer.nodeHash = store->value(QStringLiteral("nodeHash")).toString();
        peer.addresses = store->value(QStringLiteral("addresses")).toStringList();
        // An entry with no address list still gets one contact candidate.
        if (peer.addresses.isEmpty() && !peer.publicIP.isEmpty()) {
            peer.addresses.append(peer.publicIP);
        }
        // The limit is strict: an entry exactly MaxAgeMs old is dropped. With now at 3000000000
        // the cutoff is 408000000, so 408000001 is the oldest lastSeen that passes.
        if (!peer.peerId.isEmpty() && peer.lastSeen > now - MaxAgeMs) {
            peers.append(peer);
        }
    }
    store->endArray();
    return peers;
}

int MeshPeerCache::save(const QList<P2PPeerInfo>& peers) const
{
    QList<P2PPeerInfo> kept;
    for (const P2PPeerInfo& peer : peers) {
        if (m_trusted.contains(peer.peerId)) {
            kept.append(peer);
        }
    }
    // Peers with equal lastSeen keep the caller's order, which then decides who falls beyond the
    // cap.
    std::stable_sort(kept.begin(), kept.end(),
        [](const P2PPeerInfo& a, const P2PPeerInfo& b) { return a.lastSeen > b.lastSeen; });
    if (kept.size() > MaxEntries) {
        kept = kept.mid(0, MaxEntries);
    }

    auto store = openStore(m_fileName);
    // Removing the array first drops the entries of an earlier, longer one.
    store->remove(QStringLiteral("cachedPeers"));
    store->beginWriteArray(QStringLiteral("cachedPeers"), static_cast<int>(kept.size()));
    for (int i = 0; i < kept.size(); ++i) {
        const P2PPeerInfo& peer = kept.at(i);
        store->setArrayIndex(i);
        store->setValue(QStringLiteral("peerId"), peer.peerId);
        store->setValue(QStringLiteral("username"), peer.username);
        store->setValue(QStringLiteral("publicIP"), peer.publicIP);
        store->setValue(QStringLiteral("port"), static_cast<uint>(peer.port));
        store->setValue(
            QStringLiteral("publicPort"), static_cast<uint>(peer.publicPort != 0 ? peer.publicPort : peer.port));
        store->setValue(QStringLiteral("localPort"), static_cast<uint>(peer.localPort));
        store->setValue(QStringLiteral("lastSeen"), peer.lastSeen);
        store->setValue(QStringLiteral("nodeHash"), peer.nodeHash);
        store->setValue(QStringLiteral("addresses"), peer.addresses);
    }
    store->endArray();
    store->sync();
    return static_cast<int>(kept.size());
}
