#include "ledger/administratorrightscache.h"

#include <QMutexLocker>

std::optional<bool> AdministratorRightsCache::lookup(const QString& userId) const
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_answers.constFind(userId);
    if (found == m_answers.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

quint64 AdministratorRightsCache::generation() const
{
    QMutexLocker locker(&m_mutex);
    return m_generation;
}

void AdministratorRightsCache::remember(
    const QString& userId, bool isAdministrator, quint64 workedOutInGeneration)
{
    QMutexLocker locker(&m_mutex);
    if (workedOutInGeneration != m_generation) {
        return;
    }
    if (m_answers.size() >= Capacity && !m_answers.contains(userId)) {
        m_answers.clear();
    }
    m_answers.insert(userId, isAdministrator);
}

void AdministratorRightsCache::invalidate()
{
    QMutexLocker locker(&m_mutex);
    m_answers.clear();
    ++m_generation;
}
