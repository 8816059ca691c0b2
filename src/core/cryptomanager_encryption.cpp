// Encryption for a public key: RSA-OAEP for short secrets and the "ZNE1:" hybrid envelope.
#include "cryptomanager.h"

#include "aescipher.h"
#include "opensslhandles.h"
#include "parsedkeycache.h"

#include <QtEndian>

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace ZirovaCrypto {

namespace {

// Marks the text as an envelope. decryptEnvelopeWithPrivateKey refuses text that does not start
// with it, so a changed prefix would make envelopes already stored or sent unreadable.
const QString EnvelopePrefix = QStringLiteral("ZNE1:");
// The wrapped key's length is stored in two bytes, high byte first, which allows up to 65535. A
// 4096-bit key gives a wrapped key of 512 bytes, stored as 0x02 0x00.
constexpr int WrappedKeyLengthSize = 2;

// Public keys reach us as PEM text or as Base64 of the PEM text (a form some peers send).
QString normalisedPublicKeyPem(const QString& publicKey)
{
    const QString trimmed = publicKey.trimmed();
    if (trimmed.startsWith(QLatin1String("-----BEGIN "))) {
        return trimmed;
    }
    // Strict decoding below stops at characters outside the Base64 alphabet, so the spaces and
    // line breaks of wrapped text have to go first. Characters outside Latin-1 turn into question
    // marks here and then fail the decoding.
    QByteArray compact = trimmed.toLatin1();
    compact.replace(' ', QByteArray()).replace('\n', QByteArray()).replace('\r', QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return QString();
    }
    const QString pem = QString::fromUtf8(decoded.decoded).trimmed();
    // The decoded bytes must be PEM text themselves. Base64 of a bare DER key gives empty text
    // here, which recipientKey reports as an unreadable key.
    return pem.startsWith(QLatin1String("-----BEGIN ")) ? pem : QString();
}

using KeyOperationInit = int (*)(EVP_PKEY_CTX*);
using KeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One RSA-OAEP (SHA-256, MGF1 SHA-256) encryption or decryption; empty on failure. An empty
// plaintext cannot be told apart from a failure, and no format here encrypts one.
QByteArray runOaep(EVP_PKEY* key, KeyOperationInit init, KeyOperation operation, const QByteArray& input)
{
    OpenSsl::KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const auto* inputBytes = reinterpret_cast<const unsigned char*>(input.constData());
    size_t length = 0;
    // The order matters: OpenSSL takes the two digest settings only once OAEP padding is chosen,
    // and the padding only after init. The last call passes no output buffer and merely asks how
    // many bytes the result may need.
    if (!context || init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1
        || operation(context.get(), nullptr, &length, inputBytes, size_t(input.size())) != 1) {
        // OpenSSL's error queue belongs to the thread and outlives this call. Entries left behind
        // could be taken for the reason of some later, unrelated failure.
        ERR_clear_error();
        return QByteArray();
    }
    QByteArray output(qsizetype(length), Qt::Uninitialized);
    // On entry length is the capacity of the buffer, on return the number of bytes written. For a
    // decryption the first call gives only an upper bound, so the result is cut to the real length
    // afterwards.
    if (operation(context.get(), reinterpret_cast<unsigned char*>(output.data()), &length, inputBytes,
            size_t(input.size()))
        != 1) {
        // A failed decryption may have left part of a secret in the buffer.
        OPENSSL_cleanse(output.data(), size_t(output.size()));
        ERR_clear_error();
        return QByteArray();
    }
    output.truncate(qsizetype(length));
    return output;
}

QByteArray oaepEncrypt(EVP_PKEY* key, const QByteArray& plaintext)
{
    return runOaep(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plaintext);
}

QByteArray oaepDecrypt(EVP_PKEY* key, const QByteArray& ciphertext)
{
    return runOaep(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ciphertext);
}

OpenSsl::SharedKey privateRsaKey(const QString& privateKeyPem)
{
    // A key that parses but is not a usable RSA key becomes null, so callers have a single case to
    // test and report.
    OpenSsl::SharedKey key = ParsedKeyCache::instance().privateKey(privateKeyPem);
    return OpenSsl::isUsableRsaKey(key.get()) ? key : OpenSsl::SharedKey();
}

// The key to encrypt plaintext for; null with the reason in error when there is nothing to
// encrypt or the key cannot be used.
OpenSsl::SharedKey recipientKey(const QByteArray& plaintext, const QString& publicKey, QString& error)
{
    // A key of nothing but white space counts as missing. Both encrypting methods come through
    // here, so an empty plaintext is turned away before runOaep, where an empty result means
    // failure.
    if (plaintext.isEmpty() || publicKey.trimmed().isEmpty()) {
        error = QStringLiteral("Nothing to encrypt or no public key");
        return OpenSsl::SharedKey();
    }
    const QString pem = normalisedPublicKeyPem(publicKey);
    // Text that could not be normalised skips the cache and ends in the same error as a key that
    // does not parse.
    OpenSsl::SharedKey key = pem.isEmpty() ? OpenSsl::SharedKey() : ParsedKeyCache::instance().publicKey(pem);
    if (!OpenSsl::isUsableRsaKey(key.get())) {
        qWarning() << "[CryptoManager] Encryption: the public key could not be read";
        error = QStringLiteral("The public key could not be read as an RSA key of at least 2048 bits");
        return OpenSsl::SharedKey();
    }
    return key;
}

} // namespace

// Encrypts the plaintext directly with RSA, which limits its length: OAEP with SHA-256 uses up 66
// bytes of the key size. A 2048-bit key takes at most 256 - 66 = 190 bytes, a 4096-bit key 512 -
// 66 = 446. Longer data needs encryptEnvelopeForPublicKey. The result is Base64 without a prefix,
// or empty text with the reason in the last error.
QString CryptoManager::encryptForPublicKey(const QByteArray& plaintext, const QString& publicKey)
{
    QString error;
    const OpenSsl::SharedKey key = recipientKey(plaintext, publicKey, error);
    if (!key) {
        setLastError(error);
        return QString();
    }
    const QByteArray ciphertext = oaepEncrypt(key.get(), plaintext);
    if (ciphertext.isEmpty()) {
        qWarning() << "[CryptoManager] RSA-OAEP envelope encryption failed";
        setLastError(
            QStringLiteral("RSA-OAEP encryption failed (is the plaintext longer than the key allows?)"));
        return QString();
    }
    return QString::fromLatin1(ciphertext.toBase64());
}

// Reverses encryptForPublicKey; envelopes need decryptEnvelopeWithPrivateKey. An empty result
// means failure, with the reason in the last error.
QByteArray CryptoManager::decryptWithPrivateKey(const QString& ciphertextBase64, const QString& privateKeyPem)
{
    // White space is removed at the ends only. A line break inside the text makes the strict
    // decoding fail.
    const auto decoded = QByteArray::fromBase64Encoding(
        ciphertextBase64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        setLastError(QStringLiteral("The ciphertext is not Base64 text"));
        return QByteArray();
    }
    const OpenSsl::SharedKey key = privateRsaKey(privateKeyPem);
    if (!key) {
        setLastError(QStringLiteral("The private key could not be read as an RSA key of at least 2048 bits"));
        return QByteArray();
    }
    const QByteArray plaintext = oaepDecrypt(key.get(), decoded.decoded);
    if (plaintext.isEmpty()) {
        setLastError(QStringLiteral("RSA-OAEP decryption failed: wrong key or damaged ciphertext"));
    }
    return plaintext;
}

// Seals the plaintext with a fresh AES-GCM content key and encrypts only that key with RSA, so the
// RSA key size does not limit the plaintext. The text is the prefix followed by Base64 of the two
// length bytes, the wrapped key and the sealed data.
QString CryptoManager::encryptEnvelopeForPublicKey(const QByteArray& plaintext, const QString& publicKeyPem)
{
    QString error;
    const OpenSsl::SharedKey key = recipientKey(plaintext, publicKeyPem, error);
    if (!key) {
        setLastError(error);
        return QString();
    }
    QByteArray contentKey = OpenSsl::randomBytes(AesCipher::KeySize);
    // Declared after contentKey, so it is destroyed first, while the array still exists, on each
    // way out of the method.
    OpenSsl::ScopedWipe wipeContentKey(contentKey);
    const QByteArray iv = OpenSsl::randomBytes(AesCipher::GcmIvSize);
    if (contentKey.isEmpty() || iv.isEmpty()) {
        qCritical() << "[CryptoManager] Random source failed while sealing an envelope";
        setLastError(QStringLiteral("The system's random source failed"));
        return QString();
    }
    const QByteArray wrappedKey = oaepEncrypt(key.get(), contentKey);
    // The IV gets no field of its own in the payload. gcmOpen is given only the key and the sealed
    // bytes, so the sealed data has to carry it.
    const QByteArray sealed = AesCipher::gcmSeal(contentKey, iv, plaintext);
    if (wrappedKey.isEmpty() || sealed.isEmpty()) {
        qWarning() << "[CryptoManager] RSA-OAEP envelope encryption failed";
        setLastError(QStringLiteral("Envelope encryption failed"));
        return QString();
    }
    QByteArray payload;
    payload.reserve(WrappedKeyLengthSize + wrappedKey.size() + sealed.size());
    // High byte first, as qFromBigEndian expects when the envelope is opened. A length of 256 is
    // written as 0x01 0x00.
    payload.append(char(wrappedKey.size() >> 8)).append(char(wrappedKey.size() & 0xff));
    payload.append(wrappedKey).append(sealed);
    const QByteArray encoded = payload.toBase64();
    QString envelope;
    envelope.reserve(EnvelopePrefix.size() + encoded.size());
    envelope.append(EnvelopePrefix).append(QLatin1String(encoded));
    return envelope;
}

QByteArray CryptoManager::decryptEnvelopeWithPrivateKey(const QString& envelope, const QString& privateKeyPem)
{
    const QString trimmed = envelope.trimmed();
    if (!trimmed.startsWith(EnvelopePrefix)) {
        setLastError(QStringLiteral("Not an encrypted envelope"));
        return QByteArray();
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        trimmed.mid(EnvelopePrefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray payload = decoded ? decoded.decoded : QByteArray();
    // Catches failed Base64 decoding too, which leaves the payload empty. Without this test the
    // read of the two length bytes could run past the end.
    if (payload.size() < WrappedKeyLengthSize) {
        setLastError(QStringLiteral("The envelope is damaged"));
        return QByteArray();
    }
    const int wrappedLength = qFromBigEndian<quint16>(payload.constData());
    const qsizetype sealedStart = WrappedKeyLengthSize + wrappedLength;
    // The length comes from the envelope and must be checked before the payload is cut up. With
    // 512 wrapped bytes the sealed part starts at 514, and the payload must be longer than 514
    // plus the GCM overhead. At least one byte of content is therefore required, matching the
    // refusal to seal empty plaintext.
    if (wrappedLength == 0 || payload.size() <= sealedStart + AesCipher::GcmOverhead) {
        setLastError(QStringLiteral("The envelope is damaged"));
        return QByteArray();
    }
    const OpenSsl::SharedKey key = privateRsaKey(privateKeyPem);
    if (!key) {
        setLastError(QStringLiteral("The private key could not be read as an RSA key of at least 2048 bits"));
        return QByteArray();
    }
    // A failed unwrapping gives an empty content key, which is not tested here: this step relies
    // on gcmOpen refusing it, and the message below covers both kinds of failure.
    QByteArray contentKey = oaepDecrypt(key.get(), payload.mid(WrappedKeyLengthSize, wrappedLength));
    OpenSsl::ScopedWipe wipeContentKey(contentKey);
    QByteArray plaintext;
    if (!AesCipher::gcmOpen(contentKey, payload.mid(sealedStart), plaintext)) {
        setLastError(QStringLiteral("The envelope does not open with this key or was changed"));
        return QByteArray();
    }
    return plaintext;
}

} // namespace ZirovaCrypto
