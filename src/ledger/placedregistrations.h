#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

// The first registration of each user that a stored block carries: its block and the key it
// brought. A block appended to the chain never changes which registration of a user came
// first once one is in a block, so what is remembered here holds across catch-up answers and
// ordinary blocks alike; only taking blocks back (a reorganisation, a rolled-back store, a
// rebuild or a fresh ledger) can change it, and each of those forgets everything. Pending
// registrations and users without one are never remembered: the pool can change them at any
// time. Safe on any thread.
class PlacedRegistrations
{
public:
    struct Placed
    {
        qint64 blockNumber = 0;
        QString publicKey;
    };

    // Users remembered at most; past it the memory starts over, so a chain of ever new users
    // cannot make it grow without end.
    static constexpr int Capacity = 65536;

    std::optional<Placed> lookup(const QString& userId) const;
    void remember(const QString& userId, const Placed& placed);
    void clear();

private:
    mutable QMutex m_mutex;
    QHash<QString, Placed> m_entries; // guarded by m_mutex
};
