#pragma once

#include "core/keypair.h"
#include "core/securesettingsmanager.h"

#include <QObject>
#include <QPointer>
#include <QString>

// Who this node says it is: its persistent user id, the device id of its settings store, the
// user name and display name it shows, and, once someone logs in, the account whose id it
// announces instead and whose key signs its session proofs. The id and the name persist in the
// settings store (encrypted once a key from an earlier run is loaded, plain before).
class NodeIdentity : public QObject
{
    Q_OBJECT

public:
    static constexpr const char* LoadingUsername = "Loading...";

    explicit NodeIdentity(QObject* parent = nullptr);

    void setSettings(SecureSettingsManager* settings) { m_settings = settings; }
    SecureSettingsManager* settings() const { return m_settings; }

    // 16 lowercase hex digits: MD5 of the time in milliseconds followed by a random number.
    static QString generateUserId();
    QString loadOrGeneratePersistentUserId();
    void loadSavedUsername();
    void saveUsername();
    void migrateUsernameToSecureStorage();
    void migrateUserIdToSecureStorage();
    // Loads or creates the settings store's key and moves older plain values into it; true
    // when the store holds a usable key.
    bool initializeUserSecurity();
    // What initializeUserSecurity does once the store reported its key status (a key settled
    // on another thread): moves the older plain values into the store; true for a usable key.
    bool adoptKeyStatus(int status);
    // A key from an earlier run is loaded (a key made during this run does not count).
    bool isSettingsKeyLoaded() const;

    QString userId() const { return m_userId; }
    void setUserId(const QString& userId) { m_userId = userId; }
    QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString& deviceId) { m_deviceId = deviceId; }
    QString username() const { return m_username; }
    // False when the name is the current one (nothing is saved or emitted then).
    bool setUsername(const QString& username);
    QString displayName() const { return m_displayName; }
    void setDisplayName(const QString& displayName) { m_displayName = displayName; }

    // The logged-in account: its user id replaces the node id in "user_info", and its key
    // signs the session proofs. False when the key is not a usable pair.
    bool setAccount(const QString& userId, const ZirovaCrypto::KeyPair& signingKey);
    void clearAccount();
    bool hasAccount() const { return !m_accountUserId.isEmpty(); }
    QString accountUserId() const { return m_accountUserId; }
    const ZirovaCrypto::KeyPair& accountKey() const { return m_accountKey; }
    // The id peers know this node by: the account's while someone is logged in.
    QString announcedUserId() const { return hasAccount() ? m_accountUserId : m_userId; }

Q_SIGNALS:
    void usernameLoaded(const QString& username);

private:
    QPointer<SecureSettingsManager> m_settings;
    QString m_userId;
    QString m_deviceId;
    QString m_username;
    QString m_displayName;
    QString m_accountUserId;
    ZirovaCrypto::KeyPair m_accountKey;
};
