#include "identity/peeridentitycache.h"

bool PeerIdentityCache::put(const GlobalIdentity& identity, qint64 nowMs)
{
    if (identity.userId.isEmpty()) {
        return false;
    }
    if (!m_entries.contains(identity.userId) && m_entries.size() >= Capacity) {
        evictOldest();
    }
    m_entries.insert(identity.userId, Entry { identity, nowMs });
    return true;
}

std::optional<GlobalIdentity> PeerIdentityCache::find(const QString& userId) const
{
    const auto found = m_entries.constFind(userId);
    if (found == m_entries.constEnd()) {
        return std::nullopt;
    }
    return found->identity;
}

bool PeerIdentityCache::contains(const QString& userId) const
{
    return m_entries.contains(userId);
}

bool PeerIdentityCache::isFresh(const QString& userId, qint64 nowMs) const
{
    const auto found = m_entries.constFind(userId);
    return found != m_entries.constEnd() && nowMs - found->cachedAtMs <= FreshForMs;
}

bool PeerIdentityCache::markSeen(const QString& userId, qint64 nowMs)
{
    const auto found = m_entries.find(userId);
    if (found == m_entries.end()) {
        return false;
    }
    found->identity.lastSeen = nowMs;
    found->cachedAtMs = nowMs;
    return true;
}

void PeerIdentityCache::remove(const QString& userId)
{
    m_entries.remove(userId);
}

QStringList PeerIdentityCache::removeStale(qint64 nowMs)
{
    QStringList removed;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (nowMs - it->cachedAtMs > FreshForMs) {
            removed.append(it.key());
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

void PeerIdentityCache::evictOldest()
{
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->cachedAtMs < oldest->cachedAtMs) {
            oldest = it;
        }
    }
    if (oldest != m_entries.end()) {
        m_entries.erase(oldest);
    }
}
