/*
 * merge() works on a copy of the known record and stores it only at the end, so a refused
 * announcement leaves the map untouched. The helpers read JSON members into that copy and leave a
 * field alone when the member is missing or has the wrong type. Both merge() and insert() refuse a
 * new id once the table is full but still update known ones; removeStale() makes room again,
 * judging by the lastSeen that merge() stamps.
 */
#include "meshpeertable.h"

#include <QJsonArray>

namespace {

// A member counts only with the right JSON type; anything else keeps the previous value.
bool readText(const QJsonObject& object, const char* key, QString* value)
{
    const QJsonValue member = object.value(QLatin1String(key));
    if (!member.isString()) {
        return false;
    }
    *value = member.toString();
    return true;
}

bool readPort(const QJsonObject& object, const char* key, quint16* value)
{
    const QJsonValue member = object.value(QLatin1String(key));
    if (!member.isDouble()) {
        return false;
    }
    *value = static_cast<quint16>(member.toInteger());
    return true;
}

// Appends a candidate when it is new and the list has room (reserved places stay free).
void addAddress(QStringList* addresses, const QString& text, int reserved)
{
    if (text.isEmpty() || text.size() > MeshPeerTable::MaxAddressLength || addresses->contains(text)) {
        return;
    }
    // With a cap of 8 and one place reserved, a list of 7 is already full here: 7 + 1 >= 8.
    if (addresses->size() + reserved >= MeshPeerTable::MaxAddressesPerPeer) {
        return;
    }
    addresses->append(text);
}

} // namespace

MeshPeerTable::Merge MeshPeerTable::merge(const QJsonObject& peer, const QString& fallbackId,
    const QString& ownId, const QString& sourceAddress, qint64 receivedAt)
{
    Merge result;
    QString id = peer.value(QLatin1String("peerId")).toString();
    if (id.isEmpty()) {
        id = fallbackId;
    }
    if (id.isEmpty() || id == ownId || id.size() > MaxIdLength) {
        return result;
    }
    const auto existing = m_peers.constFind(id);
    result.isNew = existing == m_peers.constEnd();
    // isNew is already true when a full table refuses the peer, so callers must look at accepted
    // first.
    if (result.isNew && m_peers.size() >= MaxPeers) {
        return result;
    }
    P2PPeerInfo record = result.isNew ? P2PPeerInfo() : existing.value();
    record.peerId = id;

    QString username;
    if (readText(peer, "username", &username) && username.size() <= MaxIdLength) {
        record.username = username;
    }
    readPort(peer, "port", &record.port);
    const quint16 previousPublic = record.publicPort;
    // Without an announced public port the known one stays, and a peer that has none takes port. A
    // new peer announcing only port 5000 gets publicPort 5000.
    if (!readPort(peer, "publicPort", &record.publicPort)) {
        record.publicPort = previousPublic != 0 ? previousPublic : record.port;
    }
    readPort(peer, "localPort", &record.localPort);
    // A public port overrides port: 5000 announced with publicPort 6000 ends as 6000 in both. The
    // local port is used only when neither of the others is known.
    if (record.publicPort != 0) {
        record.port = record.publicPort;
    } else if (record.port == 0) {
        record.port = record.localPort;
    }
    QString nodeHash;
    if (readText(peer, "nodeHash", &nodeHash) && nodeHash.size() <= MaxIdLength) {
        record.nodeHash = nodeHash;
    }
    record.lastSeen = receivedAt;

    // The address the datagram really came from is the one candidate an announcer cannot
    // invent, so it keeps a place even when the announced list would fill the cap.
    const bool sourcePending = !sourceAddress.isEmpty() && !record.addresses.contains(sourceAddress);
    const int reserved = sourcePending ? 1 : 0;
    QString publicIP;
    if (readText(peer, "publicIP", &publicIP) && !publicIP.isEmpty() && publicIP.size() <= MaxAddressLength) {
        record.publicIP = publicIP;
        addAddress(&record.addresses, publicIP, reserved);
    }
    const QJsonArray announced = peer.value(QLatin1String("addresses")).toArray();
    for (const QJsonValue& address : announced) {
        if (address.isString()) {
            addAddress(&record.addresses, address.toString(), reserved);
        }
    }
    if (sourcePending && sourceAddress.size() <= MaxAddressLength) {
        // The reserved place means the list can be full here only if the stored record already
        // held eight addresses. The last of them then gives way to the source.
        if (record.addresses.size() >= MaxAddressesPerPeer) {
            record.addresses.removeLast();
        }
        record.addresses.append(sourceAddress);
    }
    if (record.addresses.isEmpty() && !record.publicIP.isEmpty()) {
        record.addresses.append(record.publicIP);
    }

    m_peers.insert(id, record);
    result.accepted = true;
    result.record = record;
    return result;
}

bool MeshPeerTable::insert(P2PPeerInfo record)
{
    if (!m_peers.contains(record.peerId) && m_peers.size() >= MaxPeers) {
        return false;
    }
    if (record.addresses.size() > MaxAddressesPerPeer) {
        record.addresses = record.addresses.mid(0, MaxAddressesPerPeer);
    }
    m_peers.insert(record.peerId, record);
    return true;
}

int MeshPeerTable::removeStale(qint64 now, qint64 maxAgeMs)
{
    int removed = 0;
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        // A peer exactly maxAgeMs old stays: with now 10000 and maxAgeMs 3000, 7000 is kept and
        // 6999 goes.
        if (it->lastSeen < now - maxAgeMs) {
            // erase() returns the following element, so the loop advances in only one of the two
            // branches.
            it = m_peers.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}
