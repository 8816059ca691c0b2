#pragma once

#include "opensslhandles.h"

#include <QByteArray>
#include <QMutex>

#include <memory>

namespace ZirovaCrypto {

// A public key made ready for RSA PKCS#1 v1.5 checks over SHA-256. Setting up a check
// through EVP_DigestVerifyInit looks the signature scheme and the digest up in OpenSSL's
// provider tables each time, about a fifth of an RSA-4096 check; here that is done once per
// key, and each check works on a copy of the prepared context, so no state of one check
// (nor of another key) can reach the next. Safe to use from several threads.
class VerificationKey
{
public:
    // Null when the key cannot be prepared for such checks.
    static std::shared_ptr<const VerificationKey> prepare(const OpenSsl::SharedKey& key);

    // 1 when signature is this key's signature over the bytes whose SHA-256 is digest, 0 when
    // it is not, -1 when the library could not run the check (its errors stay queued).
    int verifyDigest(const QByteArray& digest, const QByteArray& signature) const;

    EVP_PKEY* key() const { return m_key.get(); }

private:
    VerificationKey(OpenSsl::SharedKey key, OpenSsl::KeyContext prepared);

    OpenSsl::SharedKey m_key;
    // Only ever copied, never used for a check itself. Copies are made under the lock: OpenSSL
    // does not promise that a context may be copied by several threads at once.
    OpenSsl::KeyContext m_prepared;
    mutable QMutex m_copyMutex;
};

} // namespace ZirovaCrypto
