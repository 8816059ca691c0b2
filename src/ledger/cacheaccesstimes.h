#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// When each entry of the store's caches (blocks, transactions, identities, all keyed by their
// id text) was last put or used, in milliseconds since the epoch: one table for all of them,
// read when a cache is trimmed, when an identity is checked for freshness and when idle
// entries are dropped. A hash of plain numbers, since a catch-up touches it for every block
// and transaction it stores.
class CacheAccessTimes
{
public:
    void touch(const QString& key, qint64 atMs) { m_times.insert(key, atMs); }
    // 0 when the key was never touched (or was forgotten).
    qint64 lastUse(const QString& key) const { return m_times.value(key, 0); }
    void forget(const QString& key) { m_times.remove(key); }
    void clear() { m_times.clear(); }

    // The count keys of the list used least recently, oldest first; a key never touched
    // counts as the oldest.
    QStringList leastRecent(const QStringList& keys, qsizetype count) const;
    // Forgets the keys last used before cutoffMs and gives them back.
    QStringList takeIdleSince(qint64 cutoffMs);

private:
    QHash<QString, qint64> m_times;
};
