#include "ledger/useraliases.h"

#include <QMutexLocker>

bool UserAliases::add(const QString& aliasId, const QString& keptId)
{
    if (aliasId.isEmpty() || keptId.isEmpty() || aliasId == keptId) {
        return false;
    }
    QMutexLocker locker(&m_mutex);
    if (keptIdOfLocked(keptId) == aliasId) {
        return false;
    }
    m_keptIds.insert(aliasId, keptId);
    return true;
}

QString UserAliases::keptIdOf(const QString& userId) const
{
    QMutexLocker locker(&m_mutex);
    return keptIdOfLocked(userId);
}

QString UserAliases::keptIdOfLocked(const QString& userId) const
{
    // add() refuses cycles, so the walk ends; the bound only guards against a broken map.
    QString current = userId;
    for (qsizetype step = 0; step <= m_keptIds.size(); ++step) {
        const auto next = m_keptIds.constFind(current);
        if (next == m_keptIds.constEnd()) {
            return current;
        }
        current = next.value();
    }
    return userId;
}

QStringList UserAliases::aliasesOf(const QString& keptId) const
{
    QMutexLocker locker(&m_mutex);
    QStringList aliases;
    for (auto it = m_keptIds.constBegin(); it != m_keptIds.constEnd(); ++it) {
        if (keptIdOfLocked(it.key()) == keptId) {
            aliases.append(it.key());
        }
    }
    aliases.sort();
    return aliases;
}

void UserAliases::clear()
{
    QMutexLocker locker(&m_mutex);
    m_keptIds.clear();
}
