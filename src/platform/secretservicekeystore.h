#pragma once

#include "platform/platformkeystore.h"

#include <memory>

// The master key as a secret of the desktop's Secret Service (GNOME Keyring, KWallet), looked
// up by application and user. Every call gives up after a short time, so a session without a
// keyring never hangs the start.
class SecretServiceKeyStore : public PlatformKeyStore
{
public:
    static constexpr int TimeoutMs = 1500;

    // Null when the build has no libsecret, no session bus is known, or no service answers.
    static std::unique_ptr<SecretServiceKeyStore> createIfAvailable();

    QString name() const override;
    ReadResult readMasterKey(QByteArray& key, QString* errorText = nullptr) override;
    bool writeMasterKey(const QByteArray& key, QString* errorText = nullptr) override;
    bool deleteMasterKey(QString* errorText = nullptr) override;

private:
    SecretServiceKeyStore() = default;
};
