#pragma once

// What the fuzz targets share: the check that stops a run, the silenced log, and the signing
// key of the targets that check signatures.

#include "core/keypair.h"

#include <QDateTime>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>

namespace FuzzSupport {

inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

inline void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) { }

inline QString pemOf(EVP_PKEY* key, bool privatePart)
{
    BIO* bio = BIO_new(BIO_s_mem());
    const int written = privatePart ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(bio, key);
    require(written == 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QString pem = QString::fromLatin1(data, qsizetype(size));
    BIO_free(bio);
    return pem;
}

// RSA-2048, the smallest key the signature check accepts: a verification costs a fraction of
// what one with the network's 4096-bit keys does, so signatures stay out of the way of the run.
inline ZirovaCrypto::KeyPair smallSigningKey(const QString& keyId)
{
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    require(rsa != nullptr);
    ZirovaCrypto::KeyPair key;
    key.publicKey = pemOf(rsa, false);
    key.privateKey = pemOf(rsa, true);
    key.createdAt = QDateTime::currentDateTimeUtc();
    key.keyId = keyId;
    EVP_PKEY_free(rsa);
    return key;
}

} // namespace FuzzSupport
