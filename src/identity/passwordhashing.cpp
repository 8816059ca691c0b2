#include "identity/passwordhashing.h"

#include <QByteArray>
#include <QDebug>

#include <openssl/evp.h>
#include <openssl/rand.h>

QString PasswordHashing::generateSalt()
{
    QByteArray salt(SaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SaltBytes) != 1) {
        qCritical() << "[GlobalIdentityManager] The random source failed while making a salt";
        return QString();
    }
    return QString::fromLatin1(salt.toHex());
}

QString PasswordHashing::hashPassword(const QString& password, const QString& salt, int iterations)
{
    QByteArray passwordBytes = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    QByteArray derived(HashBytes, '\0');
    const int result = PKCS5_PBKDF2_HMAC(passwordBytes.constData(), int(passwordBytes.size()),
        reinterpret_cast<const unsigned char*>(saltBytes.constData()), int(saltBytes.size()), iterations,
        EVP_sha256(), HashBytes, reinterpret_cast<unsigned char*>(derived.data()));
    passwordBytes.fill('\0');
    if (result != 1) {
        qCritical() << "[GlobalIdentityManager] PBKDF2 failed while hashing a password";
        return QString();
    }
    return QString::fromLatin1(derived.toBase64());
}
