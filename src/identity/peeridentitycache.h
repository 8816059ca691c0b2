#pragma once

#include "ledger/globalidentity.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The identities this node has learnt from its ledger and from peers, each with the time it
// was cached. An entry is fresh for an hour; stale entries are still answered until a
// clean-up drops them. Bounded, since peers decide how many users they tell about: once
// full, a new user replaces the entry cached longest ago. Times are passed in (milliseconds
// since the epoch), so the rules can be checked without waiting. GUI thread only.
class PeerIdentityCache
{
public:
    static constexpr qint64 FreshForMs = 3600000;
    static constexpr int Capacity = 5000;

    // Caches a copy under its user id with the given time; an empty user id is not cached.
    bool put(const GlobalIdentity& identity, qint64 nowMs);
    std::optional<GlobalIdentity> find(const QString& userId) const;
    bool contains(const QString& userId) const;
    // Cached no more than FreshForMs ago.
    bool isFresh(const QString& userId, qint64 nowMs) const;
    // The user was seen now: the entry's lastSeen and time move to now. False when not cached.
    bool markSeen(const QString& userId, qint64 nowMs);
    void remove(const QString& userId);
    // Drops every entry cached more than FreshForMs ago; returns their user ids.
    QStringList removeStale(qint64 nowMs);
    void clear() { m_entries.clear(); }
    int size() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        GlobalIdentity identity;
        qint64 cachedAtMs = 0;
    };

    void evictOldest();

    QHash<QString, Entry> m_entries;
};
