/*
 * Remembers registrations by user in a mutex-guarded hash, handing out copies so that no reader
 * holds a reference into it.
 */
#include "ledger/placedregistrations.h"

#include <QMutexLocker>

std::optional<PlacedRegistrations::Placed> PlacedRegistrations::lookup(const QString& userId) const
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_entries.constFind(userId);
    if (found == m_entries.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

void PlacedRegistrations::remember(const QString& userId, const Placed& placed)
{
    QMutexLocker locker(&m_mutex);
    // Replacing a known user's entry adds none, so a full hash is kept then.
    if (m_entries.size() >= Capacity && !m_entries.contains(userId)) {
        m_entries.clear();
    }
    m_entries.insert(userId, placed);
}

void PlacedRegistrations::clear()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
}
