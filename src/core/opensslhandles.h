#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

// Small internal helpers of the cryptographic facade: owning handles for OpenSSL objects, so
// every early return frees what it allocated, and PEM reading and writing through memory BIOs.
namespace ZirovaCrypto::OpenSsl {

struct Deleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using SharedKey = std::shared_ptr<EVP_PKEY>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

// Overwrites a buffer that held key material when the scope ends, whichever way it ends.
class ScopedWipe
{
public:
    explicit ScopedWipe(QByteArray& bytes)
        : m_bytes(bytes)
    { }
    ~ScopedWipe() { OPENSSL_cleanse(m_bytes.data(), size_t(m_bytes.size())); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    QByteArray& m_bytes;
};

// The calling thread's queued OpenSSL errors as one line; the queue is left empty, so a
// failed call never leaks stale errors into the next operation on this thread.
QString takeErrorText();

// Null when the text holds no key of that kind. A PEM-encrypted private key is refused,
// never prompted for.
SharedKey readPublicKey(const QByteArray& pem);
SharedKey readPrivateKey(const QByteArray& pem);

// SubjectPublicKeyInfo and unencrypted PKCS#8 PEM texts; empty on failure.
QString writePublicKeyPem(EVP_PKEY* key);
QString writePrivateKeyPem(EVP_PKEY* key);

// RSA of at least 2048 bits: the only keys this program signs, verifies or encrypts with.
bool isUsableRsaKey(EVP_PKEY* key);

// Empty when the system's random source fails.
QByteArray randomBytes(int count);

QByteArray sha256(const QByteArray& data);

// SHA-256 as fetched once from the default provider. OpenSSL 3 looks a digest named by
// EVP_sha256() up in its provider tables again at every use; a fetched one is read-only and
// may be shared by every thread.
const EVP_MD* sha256Digest();

} // namespace ZirovaCrypto::OpenSsl
