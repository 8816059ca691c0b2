#pragma once

#include "core/keypair.h"
#include "ledger/globalidentity.h"

#include <QPointer>
#include <QString>
#include <QStringList>

class SecureSettingsManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// The accounts kept on this machine, in the encrypted settings store: one set of
// "users/<name>/<field>" entries per account that registered or logged in here (the name is
// used exactly as given), the "identity/<field>" mirror of the current identity, and the
// machine-wide "system/lastUser". Every operation is a no-op (or answers empty) without a
// settings store. Writes reach the file with sync().
class LocalAccountStore
{
public:
    static constexpr char LastUserKey[] = "system/lastUser";
    static constexpr char RememberMeKey[] = "system/rememberMe";

    explicit LocalAccountStore(SecureSettingsManager* settings);

    bool isAvailable() const;
    SecureSettingsManager* settings() const;

    // "users/<username>/<field>"
    static QString accountKey(const QString& username, const QString& field);

    // Every per-account field of the identity under the username (the salt as "salt"; no
    // username entry: the name is the middle of the keys). An empty overlay list removes its
    // entry. Then syncs.
    void saveAccount(const QString& username, const GlobalIdentity& identity);
    // The "identity/" mirror of the identity, then syncs.
    void saveMirror(const GlobalIdentity& identity);

    // Names of the accounts that have a user-id entry, each once, in the store's key order.
    QStringList storedUsernames() const;
    bool hasAccount(const QString& username) const;

    // Moves every entry of oldName's account to newName (overwriting), makes "system/lastUser"
    // follow when it named oldName, and syncs. Nothing happens for blank names or equal ones.
    void migrateAccount(const QString& oldName, const QString& newName);

    // The stored account as a fresh identity (nothing of any earlier identity carries over),
    // with the username set to the name asked for. False, leaving *identity alone, when the
    // account has no user-id entry. The remembered key is not read here.
    bool readAccount(const QString& username, GlobalIdentity* identity) const;

    QString passwordHash(const QString& username) const;
    QString passwordSalt(const QString& username) const;
    // True when both the hash and the salt entry exist (whatever their text).
    bool hasCredentialEntries(const QString& username) const;
    void setCredentials(const QString& username, const QString& hash, const QString& salt);
    // The Base64 text of the private-key blob sealed under the account password.
    QString storedPrivateKey(const QString& username) const;
    void setStoredPrivateKey(const QString& username, const QString& sealedKey);
    void setPublicKey(const QString& username, const QByteArray& publicKeyPem);
    void setAdministratorFlag(const QString& username, bool isAdministrator);

    // The remembered signing key of the account, checked and repaired where it can be: an
    // entry in an older non-PEM form is removed; a public half that does not belong to the
    // private key is derived anew (and the account's public key with it); a pair that cannot
    // be repaired is removed. Empty when nothing usable is remembered.
    ZirovaCrypto::KeyPair restoreRememberedKey(const QString& username, ZirovaCrypto::CryptoManager* crypto);
    void removeRememberedKey(const QString& username);

    QString lastUser() const;
    void setLastUser(const QString& username);
    void removeLastUser();

    void sync();

private:
    // Every field but the username, under prefix + field name; the salt under saltField.
    void writeIdentity(const QString& prefix, const GlobalIdentity& identity, const QString& saltField);
    QVariant value(const QString& key) const;
    QString text(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QPointer<SecureSettingsManager> m_settings;
};
