#pragma once

#include <QDateTime>
#include <QString>

namespace ZirovaCrypto {

// An RSA key pair as the rest of the program passes it around: PEM texts plus the id that
// signatures made with it carry. A default pair is empty and means "no key pair loaded".
struct KeyPair
{
    QString publicKey; // PEM SubjectPublicKeyInfo
    QString privateKey; // PEM PKCS#8, unencrypted
    QDateTime createdAt; // UTC
    QString keyId; // a UUID without braces when generated here

    // Only says whether all four parts are present; whether the keys parse and belong
    // together is CryptoManager::validateKeyPair's job.
    bool isValid() const;
};

} // namespace ZirovaCrypto
