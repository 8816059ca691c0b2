#include "identity/passwordhasher.h"

#include "core/opensslhandles.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDebug>
#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr int SaltBytes = 16;

QString toBase64Text(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Constant time over the common length; a length difference is no secret (both formats are
// 44 characters, so only damaged entries differ in length).
bool sameText(const QString& computed, const QString& stored)
{
    const QByteArray left = computed.toUtf8();
    const QByteArray right = stored.toUtf8();
    if (left.size() != right.size() || left.isEmpty()) {
        return false;
    }
    return CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

} // namespace

QString PasswordHasher::hashPassword(const QString& password, const QString& salt)
{
    QByteArray passwordBytes = password.toUtf8();
    ZirovaCrypto::OpenSsl::ScopedWipe wipePassword(passwordBytes);
    const QByteArray saltBytes = salt.toUtf8();
    QByteArray derived(HashBytes, Qt::Uninitialized);
    ZirovaCrypto::OpenSsl::ScopedWipe wipeDerived(derived);

    const int result = PKCS5_PBKDF2_HMAC(passwordBytes.constData(), int(passwordBytes.size()),
        reinterpret_cast<const unsigned char*>(saltBytes.constData()), int(saltBytes.size()), Iterations,
        EVP_sha256(), HashBytes, reinterpret_cast<unsigned char*>(derived.data()));
    if (result != 1) {
        ERR_clear_error();
        qCritical().noquote() << "[GlobalIdentityManager] PKCS5_PBKDF2_HMAC failed in hashPassword";
        return hashPasswordLegacy(password, salt);
    }
    return toBase64Text(derived);
}

QString PasswordHasher::hashPasswordLegacy(const QString& password, const QString& salt)
{
    QByteArray digest = password.toUtf8() + salt.toUtf8();
    ZirovaCrypto::OpenSsl::ScopedWipe wipeDigest(digest);
    for (int round = 0; round < LegacyRounds; ++round) {
        digest = QCryptographicHash::hash(digest, QCryptographicHash::Sha256);
    }
    return toBase64Text(digest);
}

PasswordHasher::Match PasswordHasher::matchPassword(
    const QString& password, const QString& salt, const QString& storedHash)
{
    if (sameText(hashPassword(password, salt), storedHash)) {
        return Match::Current;
    }
    if (sameText(hashPasswordLegacy(password, salt), storedHash)) {
        qDebug().noquote()
            << "[GlobalIdentityManager] Password matched with legacy hash — credential upgrade needed";
        return Match::Legacy;
    }
    return Match::None;
}

bool PasswordHasher::verifyPassword(const QString& password, const QString& salt, const QString& storedHash)
{
    return matchPassword(password, salt, storedHash) != Match::None;
}

QString PasswordHasher::generateSalt()
{
    QByteArray bytes(SaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), SaltBytes) != 1) {
        ERR_clear_error();
        qWarning().noquote()
            << "[GlobalIdentityManager] RAND_bytes failed for salt generation, using UUID fallback";
        return QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    return QString::fromLatin1(bytes.toHex());
}
