#pragma once

#include "network/p2ppeerinfo.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

// Every mesh peer this node knows, keyed by peer id, and the rule by which an announcement
// (from a datagram, gossip or a bootstrap answer) is merged into it. Announcements are
// unauthenticated, so the table is bounded: a peer keeps at most MaxAddressesPerPeer contact
// candidates, and new peers are refused while MaxPeers are known.
class MeshPeerTable
{
public:
    static constexpr int MaxPeers = 512;
    static constexpr int MaxAddressesPerPeer = 8;
    // Longer ids or addresses are not something any node sends; they are refused whole.
    static constexpr int MaxIdLength = 256;
    static constexpr int MaxAddressLength = 64;

    struct Merge
    {
        bool accepted = false;
        bool isNew = false;
        P2PPeerInfo record;
    };

    // Merges one peer object. Its id is the object's "peerId", else fallbackId; an object for
    // ownId, without an id, or a new peer while the table is full changes nothing. lastSeen
    // becomes receivedAt, this node's clock, whatever time the announcer claims.
    Merge merge(const QJsonObject& peer, const QString& fallbackId, const QString& ownId,
        const QString& sourceAddress, qint64 receivedAt);
    // Stores a record as it is (manual peers), replacing one of the same id; its addresses are
    // cut to the cap. False when the table is full and the id is new.
    bool insert(P2PPeerInfo record);

    bool contains(const QString& peerId) const { return m_peers.contains(peerId); }
    P2PPeerInfo value(const QString& peerId) const { return m_peers.value(peerId); }
    QList<P2PPeerInfo> peers() const { return m_peers.values(); } // ascending peer id
    QStringList ids() const { return m_peers.keys(); }
    int size() const { return m_peers.size(); }
    bool isEmpty() const { return m_peers.isEmpty(); }
    void remove(const QString& peerId) { m_peers.remove(peerId); }
    void clear() { m_peers.clear(); }
    // Drops the peers last heard from more than maxAgeMs before now; returns how many.
    int removeStale(qint64 now, qint64 maxAgeMs);

private:
    QMap<QString, P2PPeerInfo> m_peers;
};
