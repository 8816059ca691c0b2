// Passphrase-protected private keys and the credential blob that travels with a ledger identity.
#include "cryptomanager.h"

#include "aescipher.h"
#include "opensslhandles.h"

#include <QJsonDocument>

#include <openssl/err.h>

namespace ZirovaCrypto {

namespace {

// Current private-key form: 0x02 | salt | iv | tag | ciphertext.
constexpr char CurrentKeyBlobVersion = 0x02;
// The count is not stored in the blob, so changing it would leave every blob already written with
// it unopenable.
constexpr int CurrentKeyIterations = 600000;
constexpr int SaltSize = 16;
// With a 12-byte IV and a 16-byte tag this is 1 + 16 + 28 = 45 bytes, and the minimum below is 46
// because an empty key is not sealed.
constexpr int CurrentKeyBlobHeaderSize = 1 + SaltSize + AesCipher::GcmOverhead;
constexpr int CurrentKeyBlobMinimumSize = CurrentKeyBlobHeaderSize + 1;

// Older private-key form, without version byte: salt | iv | AES-256-CBC ciphertext.
constexpr int LegacyKeyIterations = 10000;
// 16 + 16 + 16 = 48 bytes: padded CBC output has at least one whole block.
constexpr int LegacyKeyBlobMinimumSize = SaltSize + AesCipher::CbcIvSize + AesCipher::BlockSize;

// Credentials: 0x01 | iv | tag | ciphertext of {"h":…,"s":…}.
constexpr char CredentialsVersion = 0x01;
// 1 + 28 + 1 = 30 bytes, the last being the least possible ciphertext.
constexpr int CredentialsMinimumSize = 1 + AesCipher::GcmOverhead + 1;

// These names are part of the stored form: sealCredentials() writes them and
// decryptCredentialsFromChain() looks them up, so renaming one would make existing blobs
// unreadable.
const QString HashMember = QStringLiteral("h");
const QString SaltMember = QStringLiteral("s");

// Stored Base64 may have been wrapped or padded with white space; anything else that is not
// Base64 is refused rather than silently skipped.
QByteArray decodeStrictBase64(const QByteArray& text)
{
    // simplified() trims the ends and turns each run of white space, line breaks included, into
    // one space, so removing the spaces leaves "QUJD\r\n REVG" as "QUJDREVG". A decoding error
    // gives an empty array, which callers catch by its size.
    QByteArray compact = text.simplified();
    compact.replace(' ', QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

// Empty when the derivation fails.
QByteArray deriveKey(const QString& passphrase, const QByteArray& salt, int iterations)
{
    QByteArray passphraseBytes = passphrase.toUtf8();
    // The guard is declared after the array it refers to, so it is destroyed first, while the
    // bytes still exist, on every way out. The other guards here follow the same order.
    OpenSsl::ScopedWipe wipePassphrase(passphraseBytes);
    QByteArray key(AesCipher::KeySize, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(passphraseBytes.constData(), int(passphraseBytes.size()),
            reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), iterations,
            EVP_sha256(), AesCipher::KeySize, reinterpret_cast<unsigned char*>(key.data()))
        != 1) {
        // OpenSSL queues errors per thread. Emptying the queue keeps this failure from being taken
        // for that of a later call.
        ERR_clear_error();
        return QByteArray();
    }
    return key;
}

// False on a bad length, a failed derivation or bad padding (how a wrong passphrase usually
// shows: CBC has no integrity check).
bool decryptLegacyBlob(
    const QByteArray& blob, const QString& passphrase, int iterations, QByteArray& plaintext)
{
    // openPrivateKeyBlob() also comes here with blobs checked only against the 46-byte minimum, so
    // the 48 bytes must be tested again before slicing.
    if (blob.size() < LegacyKeyBlobMinimumSize) {
        return false;
    }
    QByteArray key = deriveKey(passphrase, blob.left(SaltSize), iterations);
    OpenSsl::ScopedWipe wipeKey(key);
    // Salt is bytes 0 to 15, IV 16 to 31, and ciphertext starts at 32. An empty key stops the
    // expression before the cipher is called.
    return !key.isEmpty()
        && AesCipher::cbcDecrypt(key, blob.mid(SaltSize, AesCipher::CbcIvSize),
            blob.mid(SaltSize + AesCipher::CbcIvSize), plaintext);
}

const char* const LegacyDecryptedLine
    = "[CryptoManager] Decrypted legacy v1 encrypted key — will re-encrypt as v2 on next save";

} // namespace

QByteArray CryptoManager::encryptPrivateKey(const QString& privateKeyPem, const QString& passphrase)
{
    // A new salt and IV for each call make two blobs of the same key and passphrase differ. An
    // empty array means the random source failed.
    const QByteArray salt = OpenSsl::randomBytes(SaltSize);
    const QByteArray iv = OpenSsl::randomBytes(AesCipher::GcmIvSize);
    if (salt.isEmpty() || iv.isEmpty()) {
        qCritical() << "[CryptoManager] Random source failed while encrypting a private key";
        setLastError(QStringLiteral("The system's random source failed"));
        return QByteArray();
    }
    return sealPrivateKeyBlob(privateKeyPem, passphrase, salt, iv, CurrentKeyIterations);
}

QString CryptoManager::decryptPrivateKey(const QByteArray& encrypted, const QString& passphrase)
{
    return openPrivateKeyBlob(encrypted, passphrase, CurrentKeyIterations, LegacyKeyIterations);
}

QByteArray CryptoManager::sealPrivateKeyBlob(const QString& privateKeyPem, const QString& passphrase,
    const QByteArray& salt, const QByteArray& iv, int iterations)
{
    // The opener cuts the blob at fixed offsets, so a salt or IV of another length would produce a
    // blob that could not be opened again.
    if (privateKeyPem.isEmpty() || salt.size() != SaltSize || iv.size() != AesCipher::GcmIvSize) {
        setLastError(QStringLiteral("No private key to encrypt, or a wrong salt or IV size"));
        return QByteArray();
    }
    QByteArray key = deriveKey(passphrase, salt, iterations);
    OpenSsl::ScopedWipe wipeKey(key);
    if (key.isEmpty()) {
        qCritical() << "[CryptoManager] PKCS5_PBKDF2_HMAC failed during encryption";
        setLastError(QStringLiteral("Key derivation failed"));
        return QByteArray();
    }
    QByteArray plaintext = privateKeyPem.toUtf8();
    OpenSsl::ScopedWipe wipePlaintext(plaintext);
    const QByteArray sealed = AesCipher::gcmSeal(key, iv, plaintext);
    if (sealed.isEmpty()) {
        qCritical() << "[CryptoManager] AES-256-GCM encryption of the private key failed";
        setLastError(QStringLiteral("Encryption failed"));
        return QByteArray();
    }
    // The sealed part already carries the IV and tag. The salt stands outside it in the clear,
    // since it is needed to derive the key before anything can be opened.
    return (QByteArray(1, CurrentKeyBlobVersion) + salt + sealed).toBase64();
}

QString CryptoManager::openPrivateKeyBlob(
    const QByteArray& encrypted, const QString& passphrase, int iterations, int legacyIterations)
{
    const QByteArray blob = decodeStrictBase64(encrypted);
    if (blob.isEmpty()) {
        qWarning() << "[CryptoManager] Encrypted key is not Base64 text";
        setLastError(QStringLiteral("The encrypted key is not Base64 text"));
        return QString();
    }
    // The older form starts directly with its random salt, so any first byte other than 0x02 is
    // taken for it.
    if (blob.at(0) != CurrentKeyBlobVersion) {
        return openLegacyPrivateKeyBlob(blob, passphrase, legacyIterations);
    }
    // Trying such a short blob as the older form would be pointless: it has at most 45 bytes and
    // that form needs 48.
    if (blob.size() < CurrentKeyBlobMinimumSize) {
        qWarning() << "[CryptoManager] v2 encrypted key too small";
        setLastError(QStringLiteral("The encrypted key is too small"));
        return QString();
    }
    QByteArray key = deriveKey(passphrase, blob.mid(1, SaltSize), iterations);
    OpenSsl::ScopedWipe wipeKey(key);
    if (key.isEmpty()) {
        qCritical() << "[CryptoManager] PKCS5_PBKDF2_HMAC failed during decryption";
        setLastError(QStringLiteral("Key derivation failed"));
        return QString();
    }
    QByteArray plaintext;
    OpenSsl::ScopedWipe wipePlaintext(plaintext);
    // GCM checks the tag over the ciphertext, so success means that both passphrase and data
    // matched and the text needs no further test.
    if (AesCipher::gcmOpen(key, blob.mid(1 + SaltSize), plaintext)) {
        return QString::fromUtf8(plaintext);
    }
    // A failed tag does not end the call yet. Through decryptPrivateKey(), a wrong passphrase
    // costs 600000 rounds above and, for blobs of 48 bytes or more, another 10000 below.
    qWarning() << "[CryptoManager] AES-256-GCM authentication failed — wrong passphrase or tampered data";
    setLastError(QStringLiteral("Wrong passphrase or damaged encrypted key"));
    // The older form has no version byte, so one legacy blob in 256 begins with 0x02 by chance
    // and would otherwise never open again. Try it as the older form too, trusting the result
    // only when it is a PEM text, since CBC cannot tell a wrong passphrase reliably.
    if (decryptLegacyBlob(blob, passphrase, legacyIterations, plaintext)
        && plaintext.startsWith("-----BEGIN ")) {
        qDebug() << LegacyDecryptedLine;
        return QString::fromUtf8(plaintext);
    }
    return QString();
}

QString CryptoManager::openLegacyPrivateKeyBlob(
    const QByteArray& blob, const QString& passphrase, int iterations)
{
    // decryptLegacyBlob() makes the same test but returns a bare false for every failure. Testing
    // here first lets a short blob be reported with its own message.
    if (blob.size() < LegacyKeyBlobMinimumSize) {
        qWarning() << "[CryptoManager] Legacy encrypted key too small to be valid";
        setLastError(QStringLiteral("The encrypted key is too small"));
        return QString();
    }
    QByteArray plaintext;
    OpenSsl::ScopedWipe wipePlaintext(plaintext);
    if (!decryptLegacyBlob(blob, passphrase, iterations, plaintext)) {
        qWarning() << "[CryptoManager] Legacy key decryption failed — wrong passphrase or damaged data";
        setLastError(QStringLiteral("Wrong passphrase or damaged encrypted key"));
        return QString();
    }
    qDebug() << LegacyDecryptedLine;
    return QString::fromUtf8(plaintext);
}

QString CryptoManager::encryptCredentialsForChain(
    const QString& passwordHash, const QString& passwordSalt, const QString& privateKeyPem)
{
    // The key depends only on the private key's text and is the same on each call. GCM loses its
    // protection when an IV repeats under one key, so each sealing needs a new one.
    const QByteArray iv = OpenSsl::randomBytes(AesCipher::GcmIvSize);
    if (iv.isEmpty()) {
        qCritical() << "[CryptoManager] Random source failed while encrypting credentials";
        setLastError(QStringLiteral("The system's random source failed"));
        return QString();
    }
    return sealCredentials(passwordHash, passwordSalt, privateKeyPem, iv);
}

QString CryptoManager::sealCredentials(const QString& passwordHash, const QString& passwordSalt,
    const QString& privateKeyPem, const QByteArray& iv)
{
    // Without this test the key would be the hash of an empty text, which anyone can compute.
    if (privateKeyPem.isEmpty()) {
        setLastError(QStringLiteral("No private key to encrypt the credentials with"));
        return QString();
    }
    // One hash without salt or rounds suffices because the PEM text is itself a long random
    // secret, unlike a passphrase. The exact text counts: the same key with other line ends gives
    // another AES key.
    QByteArray key = OpenSsl::sha256(privateKeyPem.toUtf8());
    OpenSsl::ScopedWipe wipeKey(key);
    const QJsonObject credentials { { HashMember, passwordHash }, { SaltMember, passwordSalt } };
    QByteArray plaintext = QJsonDocument(credentials).toJson(QJsonDocument::Compact);
    OpenSsl::ScopedWipe wipePlaintext(plaintext);
    const QByteArray sealed = AesCipher::gcmSeal(key, iv, plaintext);
    if (sealed.isEmpty()) {
        qWarning() << "[CryptoManager] Credential encryption failed";
        setLastError(QStringLiteral("Credential encryption failed"));
        return QString();
    }
    return QString::fromLatin1((QByteArray(1, CredentialsVersion) + sealed).toBase64());
}

bool CryptoManager::decryptCredentialsFromChain(
    const QString& encrypted, const QString& privateKeyPem, QString& hashOut, QString& saltOut)
{
    const QByteArray blob = decodeStrictBase64(encrypted.toLatin1());
    // Text that is not Base64 decodes to an empty array and is refused here as well, which also
    // ensures that the first byte exists for the version test.
    if (blob.size() < CredentialsMinimumSize) {
        setLastError(QStringLiteral("The encrypted credentials are too short"));
        return false;
    }
    if (blob.at(0) != CredentialsVersion) {
        setLastError(QStringLiteral("Unknown version of the encrypted credentials"));
        return false;
    }
    if (privateKeyPem.isEmpty()) {
        setLastError(QStringLiteral("No private key to open the credentials with"));
        return false;
    }
    // This must derive the key exactly as sealCredentials() does, from the UTF-8 of the unchanged
    // PEM text.
    QByteArray key = OpenSsl::sha256(privateKeyPem.toUtf8());
    OpenSsl::ScopedWipe wipeKey(key);
    QByteArray plaintext;
    OpenSsl::ScopedWipe wipePlaintext(plaintext);
    if (!AesCipher::gcmOpen(key, blob.mid(1), plaintext)) {
        setLastError(QStringLiteral("The encrypted credentials do not open with this key"));
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(plaintext);
    // If parsing failed, object() is empty and both lookups give undefined values, so reading them
    // before the isObject() test does no harm.
    const QJsonValue hash = document.object().value(HashMember);
    const QJsonValue salt = document.object().value(SaltMember);
    if (!document.isObject() || !hash.isString() || !salt.isString()) {
        setLastError(QStringLiteral("The decrypted credentials are not the expected JSON"));
        return false;
    }
    // The outputs are written only after every check has passed, so a false result leaves the
    // caller's strings untouched. Empty strings are accepted as values.
    hashOut = hash.toString();
    saltOut = salt.toString();
    return true;
}

} // namespace ZirovaCrypto
