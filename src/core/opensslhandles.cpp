#include "opensslhandles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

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
    return readKey(pem, PEM_read_bio_PUBKEY);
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

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char*>(digest.data()),
            &length, EVP_sha256(), nullptr)
        != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return digest;
}

} // namespace ZirovaCrypto::OpenSsl
