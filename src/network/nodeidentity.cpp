#include "nodeidentity.h"

#include "core/securesettingsmanager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>

namespace {

const QString PersistentUserIdKey = QStringLiteral("persistent_user_id");
const QString UsernameKey = QStringLiteral("username");
const QString OlderUserIdKey = QStringLiteral("userId");

} // namespace

NodeIdentity::NodeIdentity(QObject* parent)
    : QObject(parent)
    , m_username(QString::fromLatin1(LoadingUsername))
{ }

QString NodeIdentity::generateUserId()
{
    const QString text = QString::number(QDateTime::currentMSecsSinceEpoch())
        + QString::number(QRandomGenerator::global()->generate());
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().left(16));
}

bool NodeIdentity::isSettingsKeyLoaded() const
{
    return m_settings && m_settings->keyStatus() == SecureSettingsManager::ExistingKeyLoaded;
}

QString NodeIdentity::loadOrGeneratePersistentUserId()
{
    qDebug() << "[NetworkManager] loadOrGeneratePersistentUserId() called";
    if (m_settings) {
        qDebug() << "[NetworkManager] Attempting to load from secure storage...";
        const QString secure = m_settings->getSecureValue(PersistentUserIdKey, QString()).toString();
        if (!secure.isEmpty()) {
            qDebug() << "[NetworkManager] Loaded persistent user ID from secure storage:" << secure;
            return secure;
        }
        qDebug() << "[NetworkManager] No secure user ID found, trying plain storage...";
        const QString plain = m_settings->getPlainValue(PersistentUserIdKey, QString()).toString();
        if (!plain.isEmpty()) {
            qDebug() << "[NetworkManager] Loaded persistent user ID from plain storage:" << plain;
            m_settings->setSecureValue(PersistentUserIdKey, plain);
            return plain;
        }
    }
    const QString id = generateUserId();
    qDebug() << "[NetworkManager] Generated new persistent user ID:" << id;
    if (m_settings) {
        m_settings->setSecureValue(PersistentUserIdKey, id);
        m_settings->setPlainValue(PersistentUserIdKey, id);
        qDebug() << "[NetworkManager] Saved persistent user ID to both secure and plain storage";
    }
    return id;
}

void NodeIdentity::loadSavedUsername()
{
    QString name;
    if (m_settings) {
        if (isSettingsKeyLoaded()) {
            name = m_settings->getSecureValue(UsernameKey, QString()).toString();
            qDebug() << "[NetworkManager] Loading username from secure storage:" << name;
        } else {
            name = m_settings->getPlainValue(UsernameKey, QString()).toString();
            qDebug() << "[NetworkManager] Loading username from plain storage (fallback):" << name;
        }
    }
    if (!name.isEmpty()) {
        m_username = name;
        qDebug() << "[NetworkManager] Loaded saved username:" << name;
    } else {
        m_username = QStringLiteral("User_") + m_userId.left(8);
        saveUsername();
        qDebug() << "[NetworkManager] Generated new username:" << m_username;
    }
    Q_EMIT usernameLoaded(m_username);
}

void NodeIdentity::saveUsername()
{
    if (!m_settings) {
        qWarning() << "[NetworkManager] Cannot save username: SecureSettingsManager not available";
        return;
    }
    if (isSettingsKeyLoaded()) {
        m_settings->setSecureValue(UsernameKey, m_username);
        m_settings->sync();
        qDebug() << "[NetworkManager] Saved username to secure storage:" << m_username;
        const QVariant plain = m_settings->getPlainValue(UsernameKey);
        if (plain.isValid() && plain.toString() == m_username) {
            m_settings->setPlainValue(UsernameKey, QString());
            qDebug() << "[NetworkManager] Migrated username from plain to secure storage";
        }
        return;
    }
    m_settings->setPlainValue(UsernameKey, m_username);
    m_settings->sync();
    qDebug() << "[NetworkManager] Saved username to plain storage (fallback):" << m_username;
}

void NodeIdentity::migrateUsernameToSecureStorage()
{
    if (!isSettingsKeyLoaded()) {
        return;
    }
    const QString plain = m_settings->getPlainValue(UsernameKey, QString()).toString();
    if (plain.isEmpty() || !m_settings->getSecureValue(UsernameKey, QString()).toString().isEmpty()) {
        return;
    }
    m_settings->setSecureValue(UsernameKey, plain);
    m_settings->setPlainValue(UsernameKey, QString());
    if (m_username != plain) {
        m_username = plain;
        Q_EMIT usernameLoaded(m_username);
    }
    qDebug() << "[NetworkManager] Migrated username to secure storage:" << plain;
}

void NodeIdentity::migrateUserIdToSecureStorage()
{
    if (!isSettingsKeyLoaded()) {
        return;
    }
    const QString plain = m_settings->getPlainValue(OlderUserIdKey, QString()).toString();
    if (plain.isEmpty() || !m_settings->getSecureValue(OlderUserIdKey, QString()).toString().isEmpty()) {
        return;
    }
    m_settings->setSecureValue(OlderUserIdKey, plain);
    m_settings->setPlainValue(OlderUserIdKey, QString());
    if (m_userId != plain) {
        m_userId = plain;
        qDebug() << "[NetworkManager] Updated local user ID from migrated value:" << plain;
    }
    qDebug() << "[NetworkManager] Migrated user ID to secure storage:" << plain;
}

bool NodeIdentity::initializeUserSecurity()
{
    qDebug() << "[NetworkManager] *** Initializing user security... ***";
    if (!m_settings) {
        qCritical() << "[NetworkManager] *** CRITICAL: m_secureSettings is null! ***";
        return false;
    }
    qDebug() << "[NetworkManager] Calling m_secureSettings->initializeUserSecurity()...";
    const int status = m_settings->initializeUserSecurity();
    qDebug() << "[NetworkManager] initializeUserSecurity() returned keyStatus:" << status;
    return adoptKeyStatus(status);
}

bool NodeIdentity::adoptKeyStatus(int status)
{
    switch (status) {
    case SecureSettingsManager::NewKeyGenerated:
        qDebug() << "[NetworkManager] *** SUCCESS: New user security key generated ***";
        m_settings->migrateFromPlainSettings();
        // A name made now from a user id that is not loaded yet would be "User_" for good:
        // the constructor loads the name once the id is known.
        if (m_username == QLatin1String(LoadingUsername) && !m_userId.isEmpty()) {
            loadSavedUsername();
        }
        loadOrGeneratePersistentUserId();
        return true;
    case SecureSettingsManager::ExistingKeyLoaded:
        qDebug() << "[NetworkManager] *** SUCCESS: User security loaded successfully ***";
        migrateUsernameToSecureStorage();
        migrateUserIdToSecureStorage();
        return true;
    case SecureSettingsManager::KeyFailed:
        qWarning() << "[NetworkManager] *** ERROR: Failed to initialize user security ***";
        return false;
    default:
        qDebug() << "[NetworkManager] *** WARNING: No security key available, using plain storage ***";
        return false;
    }
}

bool NodeIdentity::setUsername(const QString& username)
{
    if (username == m_username) {
        return false;
    }
    m_username = username;
    saveUsername();
    Q_EMIT usernameLoaded(username);
    return true;
}

bool NodeIdentity::setAccount(const QString& userId, const ZirovaCrypto::KeyPair& signingKey)
{
    if (userId.isEmpty() || !signingKey.isValid()) {
        return false;
    }
    m_accountUserId = userId;
    m_accountKey = signingKey;
    return true;
}

void NodeIdentity::clearAccount()
{
    m_accountUserId.clear();
    m_accountKey = ZirovaCrypto::KeyPair();
}
