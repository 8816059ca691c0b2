#pragma once

#include <QPointer>
#include <QString>

class SecureSettingsManager;

// Checks a user's own account password against the account kept on this machine: the way a
// parent proves, at the family computer, that a change to a child's protections is theirs.
class LocalPasswordCheck
{
public:
    explicit LocalPasswordCheck(SecureSettingsManager* settings);

    // False for an id with no account here, a wrong password, or no settings store.
    bool matches(const QString& userId, const QString& password) const;

private:
    QPointer<SecureSettingsManager> m_settings;
};
