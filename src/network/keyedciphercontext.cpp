#include "network/keyedciphercontext.h"

#include <openssl/evp.h>

namespace {

// AES-256-GCM, looked up once: OpenSSL otherwise looks the implementation up again for every
// context it keys.
const EVP_CIPHER* aes256Gcm()
{
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

} // namespace

KeyedCipherContext::KeyedCipherContext(bool encrypting)
    : m_encrypting(encrypting)
{ }

bool KeyedCipherContext::initialise(EVP_CIPHER_CTX* context, const QByteArray* key, const unsigned char* iv) const
{
    // With no cipher and no key the context keeps its key schedule and takes only the IV,
    // which starts a new message.
    const EVP_CIPHER* cipher = key ? aes256Gcm() : nullptr;
    const auto* keyBytes = key ? reinterpret_cast<const unsigned char*>(key->constData()) : nullptr;
    return context
        && (m_encrypting ? EVP_EncryptInit_ex(context, cipher, nullptr, keyBytes, iv)
                         : EVP_DecryptInit_ex(context, cipher, nullptr, keyBytes, iv))
        == 1;
}

KeyedCipherContext::Lease KeyedCipherContext::lease(const QByteArray& key, const unsigned char* iv)
{
    Lease lease;
    lease.m_keptInUse = std::unique_lock(m_keptMutex, std::try_to_lock);
    if (lease.m_keptInUse.owns_lock()) {
        const bool keyed = m_kept != nullptr;
        if (!keyed) {
            m_kept.reset(EVP_CIPHER_CTX_new());
        }
        if (keyed ? initialise(m_kept.get(), nullptr, iv) : initialise(m_kept.get(), &key, iv)) {
            lease.m_context = m_kept.get();
            return lease;
        }
        // A context that failed to set up is not trusted with the next message either.
        m_kept.reset();
        lease.m_keptInUse.unlock();
        return lease;
    }
    lease.m_own.reset(EVP_CIPHER_CTX_new());
    if (initialise(lease.m_own.get(), &key, iv)) {
        lease.m_context = lease.m_own.get();
    }
    return lease;
}

void KeyedCipherContext::forget()
{
    const std::lock_guard keptInUse(m_keptMutex);
    m_kept.reset();
}
