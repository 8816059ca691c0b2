// The RSA structure reader below is deprecated in OpenSSL 3 but stays supported; it is the one
// fast way to read a SubjectPublicKeyInfo there (see readRsaPublicKey).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "opensslhandles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ZirovaCrypto::OpenSsl {

namespace {

// Refuses instead of prompting on the terminal for a passphrase-protected PEM.
int refusePassword(char*, int, int, void*)
{
    return -1;
}

using PemKeyReader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

SharedKey readKey(const QByteArray& pem, PemKeyReader reader)
{
    if (pem.isEmpty()) {
        return SharedKey();
    }
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EVP_PKEY* key = bio ? reader(bio.get(), nullptr, refusePassword, nullptr) : nullptr;
    if (!key) {
        ERR_clear_error();
        return SharedKey();
    }
    return SharedKey(key, Deleter());
}

struct OpenSslFree
{
    void operator()(void* pointer) const { OPENSSL_free(pointer); }
};

// OpenSSL 3's generic key decoder tries every decoder its providers offer and costs several
// RSA-4096 verifications for one public key; a ledger with more signers than the
// parsed-key cache holds met that cost on most checks. An RSA SubjectPublicKeyInfo, the only
// kind this program verifies with, is read here by the plain ASN.1 reader instead and handed
// to the provider as its modulus and exponent: the same key, for a small fraction of the cost.
// Anything else (another kind, RSA-PSS, trailing bytes, PEM headers) goes the generic way, so
// what is accepted and refused stays exactly as before.
SharedKey readRsaPublicKey(const QByteArray& pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) {
        ERR_clear_error();
        return SharedKey();
    }
    const std::unique_ptr<char, OpenSslFree> ownedName(name);
    const std::unique_ptr<char, OpenSslFree> ownedHeader(header);
    const std::unique_ptr<unsigned char, OpenSslFree> ownedDer(der);
    if (qstrcmp(name, PEM_STRING_PUBLIC) != 0 || (header && *header) || length <= 0) {
        return SharedKey();
    }
    const unsigned char* cursor = der;
    std::unique_ptr<RSA, decltype(&RSA_free)> rsa(d2i_RSA_PUBKEY(nullptr, &cursor, length), &RSA_free);
    if (!rsa || cursor != der + length || RSA_test_flags(rsa.get(), RSA_FLAG_TYPE_MASK) != RSA_FLAG_TYPE_RSA) {
        ERR_clear_error();
        return SharedKey();
    }
    const BIGNUM* modulus = nullptr;
    const BIGNUM* exponent = nullptr;
    RSA_get0_key(rsa.get(), &modulus, &exponent, nullptr);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!builder || !modulus || !exponent || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus) != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent) != 1) {
        ERR_clear_error();
        return SharedKey();
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> parameters(
        OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!parameters || !context || EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parameters.get()) != 1) {
        ERR_clear_error();
        return SharedKey();
    }
    return SharedKey(key, Deleter());
}

QString bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data) {
        return QString();
    }
    return QString::fromLatin1(data, length);
}

} // namespace

QString takeErrorText()
{
    QStringList parts;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        parts.append(QString::fromLatin1(buffer));
    }
    return parts.isEmpty() ? QStringLiteral("no OpenSSL error queued") : parts.join(QStringLiteral("; "));
}

SharedKey readPublicKey(const QByteArray& pem)
{
    if (pem.isEmpty()) {
        return SharedKey();
    }
    SharedKey key = readRsaPublicKey(pem);
    return key ? key : readKey(pem, PEM_read_bio_PUBKEY);
}

SharedKey readPrivateKey(const QByteArray& pem)
{
    return readKey(pem, PEM_read_bio_PrivateKey);
}

QString writePublicKeyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        return QString();
    }
    return bioText(bio.get());
}

QString writePrivateKeyPem(EVP_PKEY* key)
{
    // The secure-memory BIO clears its buffer when freed.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return QString();
    }
    return bioText(bio.get());
}

bool isUsableRsaKey(EVP_PKEY* key)
{
    return key && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) >= 2048;
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return bytes;
}

const EVP_MD* sha256Digest()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char*>(digest.data()),
            &length, sha256Digest(), nullptr)
        != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return digest;
}

} // namespace ZirovaCrypto::OpenSsl
