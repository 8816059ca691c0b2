// Signing and verification: RSA PKCS#1 v1.5 over SHA-256. Safe to call from several threads.
#include "cryptomanager.h"

#include "core/clock.h"
#include "opensslhandles.h"
#include "parsedkeycache.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace ZirovaCrypto {

namespace {

// Returns the raw signature, or empty bytes on failure. OpenSSL's error queue is left untouched on
// failure because signString reads the reason from it.
QByteArray signBytes(EVP_PKEY* key, const QByteArray& data)
{
    OpenSsl::DigestContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr; // owned by the digest context
    size_t length = 0;
    // EVP_DigestSignInit has to come first, since it supplies the keyContext on which the padding
    // is set. EVP_DigestSign without an output buffer then only reports the signature's size, 512
    // bytes for a 4096-bit key, and the second call does the signing.
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, OpenSsl::sha256Digest(), nullptr, key) != 1
        || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1
        || EVP_DigestSign(context.get(), nullptr, &length,
               reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()))
            != 1) {
        return QByteArray();
    }
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()))
        != 1) {
        return QByteArray();
    }
    // The second call stores the true length, which may be below the size first reported.
    signature.truncate(qsizetype(length));
    return signature;
}

} // namespace

// Signs the UTF-8 form of the text and returns the signature with the details needed to check it.
// On failure the returned signature is empty and the last error holds the reason.
DigitalSignature CryptoManager::signString(const QString& text, const KeyPair& keyPair)
{
    if (!keyPair.isValid()) {
        qWarning() << "[CryptoManager] Invalid key pair";
        setLastError(QStringLiteral("Invalid key pair"));
        return DigitalSignature();
    }
    const OpenSsl::SharedKey key = ParsedKeyCache::instance().privateKey(keyPair.privateKey);
    if (!key || !OpenSsl::isUsableRsaKey(key.get())) {
        qCritical() << "[CryptoManager] Failed to load private key for signing";
        setLastError(QStringLiteral("The private key could not be read as an RSA key of at least 2048 bits"));
        return DigitalSignature();
    }
    // These exact bytes are signed and hashed. verifyStringSignature encodes the text the same
    // way, so a different encoding on one side would make signatures fail.
    const QByteArray data = text.toUtf8();
    const QByteArray rawSignature = signBytes(key.get(), data);
    if (rawSignature.isEmpty()) {
        const QString reason = OpenSsl::takeErrorText();
        qCritical() << "[CryptoManager] Signing failed:" << reason;
        setLastError(QStringLiteral("Signing failed: ") + reason);
        return DigitalSignature();
    }
    DigitalSignature result;
    result.signature = QString::fromLatin1(rawSignature.toBase64());
    result.publicKeyId = keyPair.keyId;
    result.algorithm = SIGNATURE_ALGORITHM;
    // Taken after signing and not part of the signed bytes, which are the text alone.
    result.timestamp = Clock::system().nowUtc();
    result.dataHash = sha256Hash(data);
    Q_EMIT signatureCreated(keyPair.keyId);
    return result;
}

bool CryptoManager::verifyStringSignature(
    const QString& text, const DigitalSignature& signature, const QString& publicKeyPem)
{
    // DigitalSignature::isValid does not look at dataHash. A signature without one gets past this
    // test and is refused by the comparison below.
    if (!signature.isValid() || publicKeyPem.isEmpty()) {
        setLastError(QStringLiteral("Incomplete signature or empty public key"));
        return false;
    }
    // One digest serves both the signature's own claim about the text and the RSA check.
    const QByteArray digest = OpenSsl::sha256(text.toUtf8());
    // The comparison is exact and toHex gives lower-case digits, so a hash in capitals is refused.
    // A mismatch ends the check before any key is parsed.
    if (digest.isEmpty() || signature.dataHash.toLatin1() != digest.toHex()) {
        setLastError(QStringLiteral("The signature's data hash does not match the text"));
        return false;
    }
    // The text is not trimmed, so white space around the signature makes it invalid.
    const auto decoded = QByteArray::fromBase64Encoding(
        signature.signature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        setLastError(QStringLiteral("The signature text is not valid Base64"));
        return false;
    }
    // The shared pointer keeps the key alive until this check ends, even if the cache lets go of
    // it meanwhile.
    const std::shared_ptr<const VerificationKey> key = ParsedKeyCache::instance().verificationKey(publicKeyPem);
    if (!key || !OpenSsl::isUsableRsaKey(key->key())) {
        qCritical() << "[CryptoManager] Failed to load public key for verification";
        setLastError(QStringLiteral("The public key could not be read as an RSA key of at least 2048 bits"));
        return false;
    }
    // Gets the digest compared above and not the text, so the text is hashed only once. A negative
    // outcome is an error in the check itself, 1 is a match, and anything else is a mismatch.
    const int outcome = key->verifyDigest(digest, decoded.decoded);
    if (outcome < 0) {
        const QString reason = OpenSsl::takeErrorText();
        qCritical() << "[CryptoManager] Signature verification error:" << reason;
        setLastError(QStringLiteral("Signature verification error: ") + reason);
        return false;
    }
    // A signature that does not match leaves reasons in the error queue; they say nothing new.
    ERR_clear_error();
    const bool valid = outcome == 1;
    if (!valid) {
        setLastError(QStringLiteral("The signature does not match the text and key"));
    }
    // Emitted only when the RSA check gave an answer, good or bad. The earlier returns set the
    // last error without a signal, so listeners cannot count on one for each call.
    Q_EMIT verificationCompleted(valid);
    return valid;
}

} // namespace ZirovaCrypto
