#include "identity/blocklist.h"

#include "core/securesettingsmanager.h"

void BlockList::load(SecureSettingsManager* settings)
{
    m_userIds.clear();
    if (!settings) {
        return;
    }
    const QStringList stored = settings->getSecureValue(QLatin1String(SettingKey)).toStringList();
    for (const QString& userId : stored) {
        if (!userId.isEmpty() && !m_userIds.contains(userId)) {
            m_userIds.append(userId);
        }
    }
}

bool BlockList::add(const QString& userId, SecureSettingsManager* settings)
{
    if (userId.isEmpty() || m_userIds.contains(userId)) {
        return false;
    }
    m_userIds.append(userId);
    save(settings);
    return true;
}

bool BlockList::remove(const QString& userId, SecureSettingsManager* settings)
{
    if (!m_userIds.removeOne(userId)) {
        return false;
    }
    save(settings);
    return true;
}

void BlockList::save(SecureSettingsManager* settings) const
{
    if (settings) {
        settings->setSecureValue(QLatin1String(SettingKey), m_userIds);
    }
}
