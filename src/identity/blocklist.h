#pragma once

#include <QString>
#include <QStringList>

class SecureSettingsManager;

// The users this node blocks, in the order they were blocked, each once. Saved whole under
// the secure setting "blocked_users" on every change and read back at start-up.
class BlockList
{
public:
    static constexpr const char* SettingKey = "blocked_users";

    void load(SecureSettingsManager* settings);
    // False when the id is empty or already listed (nothing changes then).
    bool add(const QString& userId, SecureSettingsManager* settings);
    // False when the id is not listed.
    bool remove(const QString& userId, SecureSettingsManager* settings);
    bool contains(const QString& userId) const { return m_userIds.contains(userId); }
    QStringList userIds() const { return m_userIds; }

private:
    void save(SecureSettingsManager* settings) const;

    QStringList m_userIds;
};
