#pragma once

#include "network/peerinfo.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QTcpSocket;

// The peers the node knows, one record per peer key ("userId::deviceId", or the user id alone
// when the device id is empty), iterated in ascending key order; that order breaks every tie
// where several records match. Any operation that takes a peer id accepts a key or a bare user
// id, which stands for the user's first record.
class PeerTable
{
public:
    static QString buildPeerCacheKey(const QString& userId, const QString& deviceId);

    QString resolvePeerKey(const QString& id) const;
    QString resolvePeerKey(const QString& userId, const QString& deviceId) const;
    // The record of the computer an introduction of userId and deviceId comes from: the one
    // under its key, or of that user and device, or the user's record from before the computer
    // named a device (a bare one, without device id). Never a record of the account's other
    // computer, which resolvePeerKey(userId, deviceId) falls back to: one account may be signed in
    // on two computers, and each of them is a peer of its own. Empty when none is held.
    QString keyOfComputer(const QString& userId, const QString& deviceId) const;

    bool contains(const QString& key) const { return m_records.contains(key); }
    // A copy; a blank record for a key the table does not hold.
    PeerInfo value(const QString& key) const { return m_records.value(key); }
    // The stored record, null when absent. Valid until the table next changes.
    PeerInfo* find(const QString& key);
    void insert(const QString& key, const PeerInfo& record) { m_records.insert(key, record); }
    bool remove(const QString& key) { return m_records.remove(key) > 0; }
    void clear() { m_records.clear(); }

    // Keys of the records that use this connection, in key order.
    QStringList keysForSocket(const QTcpSocket* socket) const;
    QString firstKeyForSocket(const QTcpSocket* socket) const;
    QStringList keys() const { return m_records.keys(); }
    QList<PeerInfo> records() const { return m_records.values(); }
    int size() const { return int(m_records.size()); }
    const QMap<QString, PeerInfo>& map() const { return m_records; }

private:
    QMap<QString, PeerInfo> m_records;
};
