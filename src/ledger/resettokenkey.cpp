/*
 * Turns a reset token and its salt into an Ed25519 key pair, so that knowledge of the token can be
 * shown by a signature. The token leads to the secret, the secret to the public key, and the
 * public key to the token hash; signing needs the secret, verifying only the public key. Failures
 * travel as empty values: an empty salt gives an empty secret, which gives an empty public key and
 * signature.
 */
#include "ledger/resettokenkey.h"

#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// OpenSSL objects must go back through their own free function; with these deleters every early
// return below releases them.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

constexpr size_t KeySize = 32;
constexpr size_t SignatureSize = 64;

// An empty secret, which is what secretOf() returns on failure, ends here as a null key that
// callers test for.
Pkey privateKeyOf(const QByteArray& secret)
{
    if (secret.size() != int(KeySize)) {
        return nullptr;
    }
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<const unsigned char*>(secret.constData()), size_t(secret.size())));
}

} // namespace

QString ResetTokenKey::newSalt()
{
    QByteArray salt(16, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1) {
        return QString();
    }
    return QString::fromLatin1(salt.toBase64());
}

QByteArray ResetTokenKey::secretOf(const QString& token, const QString& salt)
{
    // " ab12 " and "AB12" give the same key, so letter case and surrounding spaces do not matter
    // when a token is typed in.
    const QByteArray normalised = token.trimmed().toUpper().toUtf8();
    // The label keeps this derivation apart from every other use of the same token.
    const QByteArray saltBytes = QByteArrayLiteral("zirovanet reset token key|") + salt.toLatin1();
    if (normalised.isEmpty() || salt.isEmpty()) {
        return QByteArray();
    }
    QByteArray secret(int(KeySize), Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(normalised.constData(), int(normalised.size()),
            reinterpret_cast<const unsigned char*>(saltBytes.constData()), int(saltBytes.size()), Iterations,
            EVP_sha256(), int(secret.size()), reinterpret_cast<unsigned char*>(secret.data()))
        != 1) {
        return QByteArray();
    }
    return secret;
}

// Needs only the public key, not the token. The label and the base64 text are both hashed, so
// changing either form changes every hash.
QString ResetTokenKey::tokenHashOf(const QString& publicKey)
{
    if (publicKey.isEmpty()) {
        return QString();
    }
    return QString::fromLatin1(QCryptographicHash::hash(
        QByteArrayLiteral("zirovanet reset token id|") + publicKey.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64());
}

QString ResetTokenKey::publicKeyOf(const QByteArray& secret)
{
    const Pkey key = privateKeyOf(secret);
    unsigned char raw[KeySize];
    size_t length = sizeof(raw);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != KeySize) {
        return QString();
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(length)).toBase64());
}

QString ResetTokenKey::sign(const QByteArray& secret, const QString& text)
{
    const Pkey key = privateKeyOf(secret);
    const MdContext context(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest argument, and the message is signed
    // whole in a single call.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return QString();
    }
    const QByteArray message = text.toUtf8();
    unsigned char signature[SignatureSize];
    size_t length = sizeof(signature);
    if (EVP_DigestSign(context.get(), signature, &length,
            reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
        != 1) {
        return QString();
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(signature), int(length)).toBase64());
}

bool ResetTokenKey::verify(const QString& publicKey, const QString& text, const QString& signature)
{
    const QByteArray raw = QByteArray::fromBase64(publicKey.toLatin1());
    const QByteArray signatureBytes = QByteArray::fromBase64(signature.toLatin1());
    // Checked on the decoded bytes: 32 for the key, 64 for the signature.
    if (raw.size() != int(KeySize) || signatureBytes.size() != int(SignatureSize)) {
        return false;
    }
    const Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.constData()), size_t(raw.size())));
    const MdContext context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    const QByteArray message = text.toUtf8();
    // Only 1 means a match. Errors can be negative, which a plain truth test would take for
    // success.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signatureBytes.constData()),
               size_t(signatureBytes.size()), reinterpret_cast<const unsigned char*>(message.constData()),
               size_t(message.size()))
        == 1;
}
