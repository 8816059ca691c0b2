#include "identity/localidentitystorage.h"

#include "core/securesettingsmanager.h"

#include <QList>
#include <QPair>
#include <QVariant>

namespace {

// Every field of the record under its name, in declaration order.
QList<QPair<QString, QVariant>> fieldsOf(const GlobalIdentity& identity)
{
    return {
        { QStringLiteral("userId"), identity.userId },
        { QStringLiteral("username"), identity.username },
        { QStringLiteral("displayName"), identity.displayName },
        { QStringLiteral("avatarHash"), identity.avatarHash },
        { QStringLiteral("publicKey"), identity.publicKey },
        { QStringLiteral("status"), identity.status },
        { QStringLiteral("registrationTimestamp"), identity.registrationTimestamp },
        { QStringLiteral("reputationScore"), identity.reputationScore },
        { QStringLiteral("communityContributions"), identity.communityContributions },
        { QStringLiteral("isVerified"), identity.isVerified },
        { QStringLiteral("isZirovaNetAdmin"), identity.isZirovaNetAdmin },
        { QStringLiteral("isBanned"), identity.isBanned },
        { QStringLiteral("banReason"), identity.banReason },
        { QStringLiteral("communityMemberships"), identity.communityMemberships },
        { QStringLiteral("lastKnownIP"), identity.lastKnownIP },
        { QStringLiteral("lastSeen"), identity.lastSeen },
        { QStringLiteral("passwordHash"), identity.passwordHash },
        { QStringLiteral("passwordSalt"), identity.passwordSalt },
        { QStringLiteral("encryptedCredentials"), identity.encryptedCredentials },
        { QStringLiteral("verifiedAge"), identity.verifiedAge },
        { QStringLiteral("ageVerified"), identity.ageVerified },
        { QStringLiteral("overlayAddresses"), QStringList(identity.overlayAddresses) },
        { QStringLiteral("overlayPort"), int(identity.overlayPort) },
        { QStringLiteral("overlayReachable"), identity.overlayReachable },
        { QStringLiteral("overlayLastUpdated"), identity.overlayLastUpdated },
    };
}

} // namespace

QString LocalIdentityStorage::userPrefix(const QString& username)
{
    return QStringLiteral("users/%1/").arg(username);
}

void LocalIdentityStorage::saveCurrent(SecureSettingsManager& settings, const GlobalIdentity& identity)
{
    for (const auto& [name, value] : fieldsOf(identity)) {
        settings.setSecureValue(QStringLiteral("identity/") + name, value);
    }
}

void LocalIdentityStorage::saveUser(
    SecureSettingsManager& settings, const QString& username, const GlobalIdentity& identity)
{
    const QString prefix = userPrefix(username);
    for (const auto& [name, value] : fieldsOf(identity)) {
        settings.setSecureValue(
            prefix + (name == QLatin1String("passwordSalt") ? QStringLiteral("salt") : name), value);
    }
}

void LocalIdentityStorage::migrateUser(
    SecureSettingsManager& settings, const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty() || newName.isEmpty() || oldName == newName) {
        return;
    }
    const QString oldPrefix = userPrefix(oldName);
    const QString newPrefix = userPrefix(newName);
    const QStringList keys = settings.getAllSecureKeys();
    for (const QString& key : keys) {
        if (!key.startsWith(oldPrefix)) {
            continue;
        }
        settings.setSecureValue(newPrefix + key.mid(oldPrefix.size()), settings.getSecureValue(key));
        settings.removeSecureKey(key);
    }
    const QString lastUserKey = QStringLiteral("system/lastUser");
    if (settings.getSecureValue(lastUserKey).toString() == oldName) {
        settings.setSecureValue(lastUserKey, newName);
    }
}
