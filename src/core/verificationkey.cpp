#include "verificationkey.h"

#include <QMutexLocker>

#include <openssl/rsa.h>

namespace ZirovaCrypto {

std::shared_ptr<const VerificationKey> VerificationKey::prepare(const OpenSsl::SharedKey& key)
{
    if (!key) {
        return nullptr;
    }
    OpenSsl::KeyContext prepared(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!prepared || EVP_PKEY_verify_init(prepared.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(prepared.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(prepared.get(), OpenSsl::sha256Digest()) != 1) {
        return nullptr;
    }
    return std::shared_ptr<const VerificationKey>(new VerificationKey(key, std::move(prepared)));
}

VerificationKey::VerificationKey(OpenSsl::SharedKey key, OpenSsl::KeyContext prepared)
    : m_key(std::move(key))
    , m_prepared(std::move(prepared))
{ }

int VerificationKey::verifyDigest(const QByteArray& digest, const QByteArray& signature) const
{
    OpenSsl::KeyContext context;
    {
        QMutexLocker locker(&m_copyMutex);
        context.reset(EVP_PKEY_CTX_dup(m_prepared.get()));
    }
    if (!context) {
        return -1;
    }
    const int result = EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
        size_t(signature.size()), reinterpret_cast<const unsigned char*>(digest.constData()), size_t(digest.size()));
    return result == 1 ? 1 : 0;
}

} // namespace ZirovaCrypto
