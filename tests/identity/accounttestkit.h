#pragma once

#include "core/keypair.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class SecureSettingsManager;

// Settings stores for account tests: the data-path registry points the encrypted settings and
// the ledger data at a temporary folder, and the settings' master key lives in a key file
// there, so two stores opened one after the other behave like two starts of the program on
// one machine.
class AccountTestKit
{
public:
    AccountTestKit();
    ~AccountTestKit();

    QString directory() const;

    // A store whose master key is loaded (created on first use): secure values are encrypted.
    std::unique_ptr<SecureSettingsManager> openEncryptedSettings() const;
    // A store that was never given a key: "secure" values are not encrypted.
    std::unique_ptr<SecureSettingsManager> openUnencryptedSettings() const;

    // Removes every settings file and the key, for a fresh machine.
    void wipeSettings() const;

    // A fixture key pair sealed under the password as "users/<name>/privateKey" holds it
    // (one slow key derivation).
    static QString sealedPrivateKey(const ZirovaCrypto::KeyPair& keyPair, const QString& password);

private:
    QTemporaryDir m_directory;
};
