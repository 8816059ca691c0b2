#pragma once

#include "core/keypair.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Makes signing key pairs for releases (and validators) and writes them for safekeeping: the
// private key as passphrase-encrypted PKCS#8 PEM (AES-256-CBC under PBKDF2-HMAC-SHA256), which
// the openssl tool and this program's release tool read with the passphrase, the public key as
// plain PEM. The folder is made private to the user (0700) and each file 0600; every file is
// written to a temporary name first, so a failure leaves no partial file behind.
class ReleaseKeyWriter
{
public:
    static constexpr int Pbkdf2Iterations = 600000;

    // One pair to make: files "<fileStem>_private.key" and "<fileStem>_public.key".
    struct KeySpec
    {
        QString fileStem;
        QString keyId;
        QString label; // "DEV", "RELEASE", ...
    };
    struct WrittenKey
    {
        QString keyId;
        QString label;
        QString publicKey; // PEM
        QString privateKeyPath;
        QString publicKeyPath;
    };
    struct Result
    {
        bool ok = false;
        QString error; // a complete sentence when not ok
        QString folder;
        QList<WrittenKey> keys;
    };

    ReleaseKeyWriter();

    // Where the pairs come from (RSA-4096 from the crypto facade unless replaced).
    void setKeySource(std::function<ZirovaCrypto::KeyPair()> source) { m_keySource = std::move(source); }

    // Generates one pair per spec and writes them all into folder, or nothing at all. Long
    // work: call it off the GUI thread. The passphrase must not be empty.
    Result generateAndWrite(const QString& folder, const QList<KeySpec>& specs, const QString& passphrase);

    // The private key PEM re-encoded as encrypted PKCS#8 PEM; empty on failure.
    static QByteArray encryptedPkcs8(const QString& privateKeyPem, const QString& passphrase);

private:
    std::function<ZirovaCrypto::KeyPair()> m_keySource;
};
