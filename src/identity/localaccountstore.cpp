#include "identity/localaccountstore.h"

#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/rememberedsession.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

const QString s_usersPrefix = QStringLiteral("users/");
const QString s_userIdSuffix = QStringLiteral("/userId");
const QString s_mirrorPrefix = QStringLiteral("identity/");

QByteArray compactArray(const QStringList& texts)
{
    return QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact);
}

// The stored JSON array's texts; false when the entry holds no array.
bool readTextArray(const QVariant& stored, QStringList* texts)
{
    const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray());
    if (!document.isArray()) {
        return false;
    }
    texts->clear();
    const QJsonArray array = document.array();
    for (const QJsonValue& element : array) {
        texts->append(element.toString());
    }
    return true;
}

} // namespace

LocalAccountStore::LocalAccountStore(SecureSettingsManager* settings)
    : m_settings(settings)
{ }

bool LocalAccountStore::isAvailable() const
{
    return !m_settings.isNull();
}

SecureSettingsManager* LocalAccountStore::settings() const
{
    return m_settings.data();
}

QString LocalAccountStore::accountKey(const QString& username, const QString& field)
{
    return s_usersPrefix + username + QLatin1Char('/') + field;
}

QVariant LocalAccountStore::value(const QString& key) const
{
    return m_settings ? m_settings->getSecureValue(key) : QVariant();
}

QString LocalAccountStore::text(const QString& key) const
{
    return value(key).toString();
}

void LocalAccountStore::setValue(const QString& key, const QVariant& value)
{
    if (m_settings) {
        m_settings->setSecureValue(key, value);
    }
}

void LocalAccountStore::remove(const QString& key)
{
    if (m_settings) {
        m_settings->removeSecureKey(key);
    }
}

void LocalAccountStore::sync()
{
    if (m_settings) {
        m_settings->sync();
    }
}

void LocalAccountStore::saveAccount(const QString& username, const GlobalIdentity& identity)
{
    if (!m_settings) {
        return;
    }
    writeIdentity(accountKey(username, QString()), identity, QStringLiteral("salt"));
    sync();
}

void LocalAccountStore::saveMirror(const GlobalIdentity& identity)
{
    if (!m_settings) {
        return;
    }
    setValue(s_mirrorPrefix + QStringLiteral("username"), identity.username);
    writeIdentity(s_mirrorPrefix, identity, QStringLiteral("passwordSalt"));
    sync();
}

void LocalAccountStore::writeIdentity(
    const QString& prefix, const GlobalIdentity& identity, const QString& saltField)
{
    const auto key = [&prefix](const char* field) { return prefix + QLatin1String(field); };
    setValue(key("userId"), identity.userId);
    setValue(key("displayName"), identity.displayName);
    setValue(key("avatarHash"), identity.avatarHash);
    setValue(key("status"), identity.status);
    setValue(key("registrationTimestamp"), qint64(identity.registrationTimestamp));
    setValue(key("reputationScore"), identity.reputationScore);
    setValue(key("communityContributions"), quint64(identity.communityContributions));
    setValue(key("isVerified"), identity.isVerified);
    setValue(key("isZirovaNetAdmin"), identity.isZirovaNetAdmin);
    setValue(key("isBanned"), identity.isBanned);
    setValue(key("banReason"), identity.banReason);
    setValue(key("lastSeen"), qint64(identity.lastSeen));
    setValue(key("passwordHash"), identity.passwordHash);
    setValue(prefix + saltField, identity.passwordSalt);
    setValue(key("verifiedAge"), qint32(identity.verifiedAge));
    setValue(key("ageVerified"), identity.ageVerified);
    setValue(key("publicKey"), QString::fromLatin1(identity.publicKey.toBase64()));
    setValue(key("communityMemberships"), compactArray(identity.communityMemberships));
    if (identity.overlayAddresses.isEmpty()) {
        remove(key("overlayAddresses"));
    } else {
        setValue(key("overlayAddresses"), compactArray(identity.overlayAddresses));
    }
    setValue(key("overlayPort"), qint32(identity.overlayPort));
    setValue(key("overlayReachable"), identity.overlayReachable);
    setValue(key("overlayLastUpdated"), qint64(identity.overlayLastUpdated));
}

QStringList LocalAccountStore::storedUsernames() const
{
    QStringList names;
    if (!m_settings) {
        return names;
    }
    const QStringList keys = m_settings->getAllSecureKeys();
    for (const QString& key : keys) {
        if (!key.startsWith(s_usersPrefix) || !key.endsWith(s_userIdSuffix)) {
            continue;
        }
        const QString name
            = key.mid(s_usersPrefix.size(), key.lastIndexOf(QLatin1Char('/')) - s_usersPrefix.size());
        if (!names.contains(name)) {
            names.append(name);
        }
    }
    return names;
}

bool LocalAccountStore::hasAccount(const QString& username) const
{
    return m_settings && m_settings->containsSecureKey(accountKey(username, QStringLiteral("userId")));
}

void LocalAccountStore::migrateAccount(const QString& oldName, const QString& newName)
{
    if (!m_settings || oldName.trimmed().isEmpty() || newName.trimmed().isEmpty() || oldName == newName) {
        return;
    }
    const QString oldPrefix = accountKey(oldName, QString());
    const QString newPrefix = accountKey(newName, QString());
    const QStringList keys = m_settings->getAllSecureKeys();
    for (const QString& key : keys) {
        if (!key.startsWith(oldPrefix)) {
            continue;
        }
        const QVariant stored = value(key);
        remove(key);
        setValue(newPrefix + key.mid(oldPrefix.size()), stored);
    }
    const QVariant lastUserValue = value(QLatin1String(LastUserKey));
    if (lastUserValue.isValid() && lastUserValue.toString() == oldName) {
        setValue(QLatin1String(LastUserKey), newName);
    }
    sync();
}

bool LocalAccountStore::readAccount(const QString& username, GlobalIdentity* identity) const
{
    if (!hasAccount(username)) {
        return false;
    }
    const auto field
        = [this, &username](const char* name) { return value(accountKey(username, QLatin1String(name))); };

    GlobalIdentity read;
    read.userId = field("userId").toString();
    read.username = username;
    read.displayName = field("displayName").toString();
    read.avatarHash = field("avatarHash").toString();
    read.status = field("status").toString();
    read.registrationTimestamp = field("registrationTimestamp").toLongLong();
    read.reputationScore = field("reputationScore").toDouble();
    read.communityContributions = field("communityContributions").toULongLong();
    read.isVerified = field("isVerified").toBool();
    read.isZirovaNetAdmin = field("isZirovaNetAdmin").toBool();
    read.isBanned = field("isBanned").toBool();
    read.banReason = field("banReason").toString();
    read.lastSeen = GlobalIdentity::lastSeenInMilliseconds(field("lastSeen").toLongLong());
    read.passwordHash = field("passwordHash").toString();
    read.passwordSalt = field("salt").toString();

    const QVariant verifiedAge = field("verifiedAge");
    read.verifiedAge = verifiedAge.isValid() ? verifiedAge.toInt() : -1;
    const QVariant ageVerified = field("ageVerified");
    read.ageVerified = ageVerified.isValid() ? ageVerified.toBool() : read.verifiedAge >= 0;

    read.publicKey = QByteArray::fromBase64(field("publicKey").toString().toLatin1());
    if (read.publicKey.isEmpty()) {
        read.publicKey
            = QByteArray::fromBase64(text(s_mirrorPrefix + QStringLiteral("publicKey")).toLatin1());
    }

    readTextArray(field("communityMemberships"), &read.communityMemberships);

    const QVariant addresses = field("overlayAddresses");
    QStringList storedAddresses;
    if (readTextArray(addresses, &storedAddresses)) {
        for (const QString& address : std::as_const(storedAddresses)) {
            const QString trimmed = address.trimmed();
            if (!trimmed.isEmpty() && !read.overlayAddresses.contains(trimmed)) {
                read.overlayAddresses.append(trimmed);
            }
        }
    }
    read.overlayPort = quint16(field("overlayPort").toInt() & 0xffff);
    read.overlayReachable = field("overlayReachable").toBool();
    read.overlayLastUpdated = field("overlayLastUpdated").toLongLong();

    *identity = read;
    return true;
}

QString LocalAccountStore::passwordHash(const QString& username) const
{
    return text(accountKey(username, QStringLiteral("passwordHash")));
}

QString LocalAccountStore::passwordSalt(const QString& username) const
{
    return text(accountKey(username, QStringLiteral("salt")));
}

bool LocalAccountStore::hasCredentialEntries(const QString& username) const
{
    return m_settings && m_settings->containsSecureKey(accountKey(username, QStringLiteral("passwordHash")))
        && m_settings->containsSecureKey(accountKey(username, QStringLiteral("salt")));
}

void LocalAccountStore::setCredentials(const QString& username, const QString& hash, const QString& salt)
{
    setValue(accountKey(username, QStringLiteral("passwordHash")), hash);
    setValue(accountKey(username, QStringLiteral("salt")), salt);
}

QString LocalAccountStore::storedPrivateKey(const QString& username) const
{
    return text(accountKey(username, QStringLiteral("privateKey")));
}

void LocalAccountStore::setStoredPrivateKey(const QString& username, const QString& sealedKey)
{
    setValue(accountKey(username, QStringLiteral("privateKey")), sealedKey);
}

void LocalAccountStore::setPublicKey(const QString& username, const QByteArray& publicKeyPem)
{
    setValue(accountKey(username, QStringLiteral("publicKey")), QString::fromLatin1(publicKeyPem.toBase64()));
}

void LocalAccountStore::setAdministratorFlag(const QString& username, bool isAdministrator)
{
    setValue(accountKey(username, QStringLiteral("isZirovaNetAdmin")), isAdministrator);
}

ZirovaCrypto::KeyPair LocalAccountStore::restoreRememberedKey(
    const QString& username, ZirovaCrypto::CryptoManager* crypto)
{
    const QString privateKey = text(accountKey(username, QStringLiteral("cachedPrivateKey")));
    if (privateKey.isEmpty()) {
        qDebug().noquote() << "[GlobalIdentityManager] No cached key pair available for user:" << username;
        return {};
    }
    if (!privateKey.trimmed().startsWith(QLatin1String("-----BEGIN"))) {
        qWarning().noquote()
            << "[GlobalIdentityManager] Cached private key is legacy non-PEM format for user:" << username
            << "- clearing stale cache. Password re-authentication required for key upgrade.";
        removeRememberedKey(username);
        return {};
    }

    ZirovaCrypto::KeyPair keyPair;
    keyPair.privateKey = privateKey;
    keyPair.publicKey = text(accountKey(username, QStringLiteral("cachedPublicKey")));
    keyPair.keyId = text(accountKey(username, QStringLiteral("cachedKeyId")));
    keyPair.createdAt = QDateTime::fromMSecsSinceEpoch(
        value(accountKey(username, QStringLiteral("cachedKeyCreatedAt"))).toLongLong(), Qt::UTC);
    qDebug().noquote() << "[GlobalIdentityManager] Restored cached key pair for auto-login user:" << username;

    if (!crypto || crypto->validateKeyPair(keyPair)) {
        return keyPair;
    }
    qCritical().noquote() << "[GlobalIdentityManager] Cached keypair MISMATCH for user:" << username
                          << "— deriving correct public key from private key";
    const QString derived = crypto->derivePublicKeyFromPrivate(keyPair.privateKey);
    if (derived.isEmpty()) {
        qCritical().noquote() << "[GlobalIdentityManager] Failed to derive public key from private key for:"
                              << username << "— clearing invalid cached keypair";
        removeRememberedKey(username);
        return {};
    }
    keyPair.publicKey = derived;
    setValue(accountKey(username, QStringLiteral("cachedPublicKey")), derived);
    setPublicKey(username, derived.toUtf8());
    qDebug().noquote() << "[GlobalIdentityManager] Corrected public key for user:" << username;
    return keyPair;
}

void LocalAccountStore::removeRememberedKey(const QString& username)
{
    if (m_settings) {
        ZirovaIdentity::clearRememberedKey(*m_settings, username);
    }
}

QString LocalAccountStore::lastUser() const
{
    return text(QLatin1String(LastUserKey));
}

void LocalAccountStore::setLastUser(const QString& username)
{
    setValue(QLatin1String(LastUserKey), username);
}

void LocalAccountStore::removeLastUser()
{
    remove(QLatin1String(LastUserKey));
}
