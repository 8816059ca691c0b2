/*
 * Finds peer records by key, by user and device, or by connection. The id lookups try the exact
 * key first and scan the records only when that fails, comparing the ids stored in them. They
 * differ in how far they fall back: resolvePeerKey settles for another record of the same user,
 * keyOfComputer does not. An empty string means that nothing matched.
 */
#include "peertable.h"

#include <QTcpSocket>

QString PeerTable::buildPeerCacheKey(const QString& userId, const QString& deviceId)
{
    return deviceId.isEmpty() ? userId : userId + QStringLiteral("::") + deviceId;
}

QString PeerTable::resolvePeerKey(const QString& id) const
{
    if (id.isEmpty()) {
        return {};
    }
    if (m_records.contains(id)) {
        return id;
    }
    // One account may be connected from two computers, one of them unverified (it still holds
    // a key the account replaced): a bare user id names the verified one.
    QString unverified;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->userId == id) {
            if (it->verified) {
                return it.key();
            }
            // Only the first unverified match is remembered, and the scan goes on. With "u::a"
            // unverified and "u::b" verified, "u" gives "u::b"; with both unverified it gives
            // "u::a".
            if (unverified.isEmpty()) {
                unverified = it.key();
            }
        }
    }
    return unverified;
}

QString PeerTable::resolvePeerKey(const QString& userId, const QString& deviceId) const
{
    if (userId.isEmpty()) {
        return {};
    }
    const QString key = buildPeerCacheKey(userId, deviceId);
    if (m_records.contains(key)) {
        return key;
    }
    if (deviceId.isEmpty()) {
        return resolvePeerKey(userId);
    }
    // A record may be filed under a key that its present ids would not build, so the stored fields
    // are compared as well.
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->userId == userId && it->deviceId == deviceId) {
            return it.key();
        }
    }
    return resolvePeerKey(userId);
}

QString PeerTable::keyOfComputer(const QString& userId, const QString& deviceId) const
{
    if (userId.isEmpty()) {
        return {};
    }
    if (deviceId.isEmpty()) {
        // A computer that names no device cannot be told from the account's others.
        return resolvePeerKey(userId);
    }
    const QString key = buildPeerCacheKey(userId, deviceId);
    if (m_records.contains(key)) {
        return key;
    }
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->userId == userId && it->deviceId == deviceId) {
            return it.key();
        }
    }
    // Accepted only while the record has no device id. Asked for "u" and "b", a table with a bare
    // "u" gives "u", but one with just "u::a" gives nothing.
    const auto bare = m_records.constFind(userId);
    return bare != m_records.cend() && bare->userId == userId && bare->deviceId.isEmpty() ? userId
                                                                                          : QString();
}

PeerInfo* PeerTable::find(const QString& key)
{
    const auto it = m_records.find(key);
    return it == m_records.end() ? nullptr : &it.value();
}

QStringList PeerTable::keysForSocket(const QTcpSocket* socket) const
{
    QStringList keys;
    // Without this check, null would match every record that has no socket.
    if (!socket) {
        return keys;
    }
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->socket.data() == socket) {
            keys.append(it.key());
        }
    }
    return keys;
}

QString PeerTable::firstKeyForSocket(const QTcpSocket* socket) const
{
    if (!socket) {
        return {};
    }
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->socket.data() == socket) {
            return it.key();
        }
    }
    return {};
}
