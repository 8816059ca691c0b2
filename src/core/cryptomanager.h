#pragma once

#include "core/digitalsignature.h"
#include "core/keypair.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

namespace ZirovaCrypto {

// The one facade for hashing, key generation, signing, verification and encryption.
// It keeps nothing but the last error text, so a caller may create one for a single call.
// signString and verifyStringSignature may be called from several threads on one instance.
// Failures are reported by empty results or false; lastError() says why.
class CryptoManager : public QObject
{
    Q_OBJECT

public:
    static const QString SIGNATURE_ALGORITHM; // "SHA256withRSA"

    explicit CryptoManager(QObject* parent = nullptr);
    ~CryptoManager() override;

    // RSA-4096. On failure the key texts are empty while keyId and createdAt are set.
    KeyPair generateKeyPair();

    // RSA PKCS#1 v1.5 over SHA-256 of the text's UTF-8 bytes. An unusable pair gives a
    // signature with an empty signature text.
    DigitalSignature signString(const QString& text, const KeyPair& keyPair);
    bool verifyStringSignature(
        const QString& text, const DigitalSignature& signature, const QString& publicKeyPem);

    // 64 lowercase hex digits; the text form hashes UTF-8.
    QString sha256Hash(const QByteArray& data) const;
    QString sha256Hash(const QString& text) const;
    // The same as of text.toString(), without making its whole UTF-8 at once: for long texts.
    QString sha256Hash(QStringView text) const;

    // Private key under a passphrase: Base64 text (as bytes) of
    // 0x02 | salt(16) | iv(12) | tag(16) | AES-256-GCM ciphertext, key = PBKDF2-HMAC-SHA256 x 600000.
    QByteArray encryptPrivateKey(const QString& privateKeyPem, const QString& passphrase);
    // Opens that form and the older salt(16) | iv(16) | AES-256-CBC form (PBKDF2 x 10000).
    QString decryptPrivateKey(const QByteArray& encrypted, const QString& passphrase);

    QString derivePublicKeyFromPrivate(const QString& privateKeyPem);
    // All four parts present, both PEMs parse and the public key belongs to the private key.
    bool validateKeyPair(const KeyPair& keyPair);

    // First 16 hex digits of the SHA-256 of the PEM text; for log lines only.
    QString getPublicKeyFingerprint(const QString& publicKeyPem) const;
    // SHA-256 hex of the key's DER bytes, independent of line ends and blank lines. Falls back
    // to hashing the whole text when no Base64 body is found.
    static QString derKeyFingerprint(const QString& publicKeyPem);

    // Base64 of 0x01 | iv(12) | tag(16) | AES-256-GCM ciphertext of {"h":hash,"s":salt},
    // keyed by SHA-256 of the private-key PEM.
    QString encryptCredentialsForChain(
        const QString& passwordHash, const QString& passwordSalt, const QString& privateKeyPem);
    bool decryptCredentialsFromChain(
        const QString& encrypted, const QString& privateKeyPem, QString& hashOut, QString& saltOut);

    // RSA-OAEP (SHA-256, MGF1 SHA-256), Base64 result. publicKey may be PEM text or Base64 of
    // PEM text. At most 446 bytes fit a 4096-bit key.
    QString encryptForPublicKey(const QByteArray& plaintext, const QString& publicKey);
    QByteArray decryptWithPrivateKey(const QString& ciphertextBase64, const QString& privateKeyPem);

    // Any length: "ZNE1:" + Base64(u16 BE wrapped-key length | RSA-OAEP wrapped AES key | iv(12) |
    // tag(16) | AES-256-GCM ciphertext). A fresh key and IV per call.
    QString encryptEnvelopeForPublicKey(const QByteArray& plaintext, const QString& publicKeyPem);
    QByteArray decryptEnvelopeWithPrivateKey(const QString& envelope, const QString& privateKeyPem);

    // Why the most recent call failed; a successful call leaves it as it was.
    QString lastError() const;

Q_SIGNALS:
    void keyPairGenerated(const QString& keyId);
    void signatureCreated(const QString& keyId);
    void verificationCompleted(bool valid);

protected:
    // Test seams: the public members above draw salt and IV from the system's random source
    // and use the fixed iteration counts of the blob format. These take them as arguments so
    // that known vectors can be reproduced and error paths tested without the full key
    // derivation cost. Not for production callers.
    QByteArray sealPrivateKeyBlob(const QString& privateKeyPem, const QString& passphrase,
        const QByteArray& salt, const QByteArray& iv, int iterations);
    QString openPrivateKeyBlob(
        const QByteArray& encrypted, const QString& passphrase, int iterations, int legacyIterations);
    QString sealCredentials(const QString& passwordHash, const QString& passwordSalt,
        const QString& privateKeyPem, const QByteArray& iv);

private:
    void setLastError(const QString& text) const;
    QString openLegacyPrivateKeyBlob(const QByteArray& blob, const QString& passphrase, int iterations);

    mutable QMutex m_lastErrorMutex;
    mutable QString m_lastError; // guarded by m_lastErrorMutex
};

} // namespace ZirovaCrypto
