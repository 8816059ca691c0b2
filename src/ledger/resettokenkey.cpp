#include "ledger/resettokenkey.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

#include <memory>

namespace {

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

// The seed is kept apart from the token's published hash by a label of its own.
Pkey privateKeyOf(const QString& token)
{
    const QString normalised = token.trimmed().toUpper();
    if (normalised.isEmpty()) {
        return nullptr;
    }
    const QByteArray seed = QCryptographicHash::hash(
        QByteArrayLiteral("zirovanet reset token key|") + normalised.toUtf8(), QCryptographicHash::Sha256);
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<const unsigned char*>(seed.constData()), size_t(seed.size())));
}

} // namespace

QString ResetTokenKey::publicKeyOf(const QString& token)
{
    const Pkey key = privateKeyOf(token);
    unsigned char raw[KeySize];
    size_t length = sizeof(raw);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != KeySize) {
        return QString();
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(length)).toBase64());
}

QString ResetTokenKey::sign(const QString& token, const QString& text)
{
    const Pkey key = privateKeyOf(token);
    const MdContext context(EVP_MD_CTX_new());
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
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signatureBytes.constData()),
               size_t(signatureBytes.size()), reinterpret_cast<const unsigned char*>(message.constData()),
               size_t(message.size()))
        == 1;
}
