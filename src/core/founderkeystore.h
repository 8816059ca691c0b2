#pragma once

#include "core/keypair.h"

#include <QString>

// The founder's key pair in "founder_keystore.json", the private key sealed under a passphrase.
// Read on the founder's own machine when it has no usable copy of the founder key; written only
// by the founding tool. A value is loaded, unlocked at most once and discarded.
class FounderKeystore
{
public:
    static constexpr char FileName[] = "founder_keystore.json";
    static constexpr int FormatVersion = 1;

    // The JSON members, exactly as read.
    QString userId;
    QString fingerprint; // DER fingerprint of publicKeyPem, lowercase hex
    QString publicKeyPem;
    QString encryptedKey; // Base64 private-key blob of the crypto facade
    QString createdAt; // canonical timestamp text

    // directory + "/" + "founder_keystore.json", with exactly one "/" between them.
    static QString defaultPath(const QString& directory);

    // True when the file was read and holds the required members. A file that is refused
    // leaves the keystore untouched.
    static bool load(const QString& filePath, FounderKeystore& keystore);

    bool isLoaded() const;

    // The founder's key pair (keyId = userId), or an empty pair when the passphrase is wrong or
    // the file's parts do not belong together. Does not check the pinned founder key: callers
    // apply FirstAdminConfig::verifyFounderIdentity to the result.
    ZirovaCrypto::KeyPair unlock(const QString& passphrase) const;

    // A keystore holding keyPair for userId, the private key sealed under passphrase.
    // Not loaded (and errorText set) when the pair is unusable or the passphrase empty.
    static FounderKeystore seal(const QString& userId, const ZirovaCrypto::KeyPair& keyPair,
        const QString& passphrase, QString* errorText = nullptr);

    // Writes the file (format version 1, readable by its owner only). Never replaces an
    // existing keystore: a founder key that is overwritten is lost for good.
    bool save(const QString& filePath, QString* errorText = nullptr) const;
};
