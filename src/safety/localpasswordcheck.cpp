/*
 * Proves a password for a user id by walking the stored accounts until one carries that id, then
 * checking the password against that account's own salt and hash.
 */
#include "safety/localpasswordcheck.h"

#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "identity/passwordhasher.h"

LocalPasswordCheck::LocalPasswordCheck(SecureSettingsManager* settings)
    : m_settings(settings)
{ }

bool LocalPasswordCheck::matches(const QString& userId, const QString& password) const
{
    if (!m_settings || userId.isEmpty() || password.isEmpty()) {
        return false;
    }
    const LocalAccountStore accounts(m_settings);
    for (const QString& username : accounts.storedUsernames()) {
        GlobalIdentity identity;
        if (!accounts.readAccount(username, &identity) || identity.userId != userId) {
            continue;
        }
        const QString hash = accounts.passwordHash(username);
        const QString salt = accounts.passwordSalt(username);
        // The first account with the id decides: an empty hash or a failed check returns false
        // without a look at later accounts.
        return !hash.isEmpty() && PasswordHasher::verifyPassword(password, salt, hash);
    }
    return false;
}
