// Key pairs: generation, derivation, validation and fingerprints.
#include "cryptomanager.h"

#include "opensslhandles.h"
#include "parsedkeycache.h"

#include <QUuid>

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace ZirovaCrypto {

namespace {

// Twice the 2048 bits that the error messages name as the minimum. Signatures and wrapped keys
// made with such a key are 512 bytes long.
constexpr int GeneratedKeyBits = 4096;

} // namespace

KeyPair CryptoManager::generateKeyPair()
{
    KeyPair pair;
    pair.keyId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    pair.createdAt = QDateTime::currentDateTimeUtc();

    // Reads OpenSSL's reason first, then empties both key texts so that a half-finished pair
    // cannot be used. The returned copy still carries its keyId and createdAt, so callers have to
    // look at the keys to recognise a failure.
    const auto fail = [this, &pair](const char* step) {
        const QString reason = OpenSsl::takeErrorText();
        qCritical() << "[CryptoManager] Key pair generation failed:" << step << "-" << reason;
        setLastError(QStringLiteral("Key pair generation failed: %1 (%2)").arg(QLatin1String(step), reason));
        pair.publicKey.clear();
        pair.privateKey.clear();
        return pair;
    };

    OpenSsl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context) {
        return fail("no key context");
    }
    if (EVP_PKEY_keygen_init(context.get()) != 1) {
        return fail("key generation could not start");
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), GeneratedKeyBits) != 1) {
        return fail("key size not accepted");
    }
    // Has to start as null: EVP_PKEY_generate then allocates the key itself instead of filling an
    // existing one.
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_generate(context.get(), &generated) != 1 || !generated) {
        return fail("key generation");
    }
    // Takes over the raw pointer at once, so the key is freed on the failing return below as well.
    const OpenSsl::Key key(generated);
    pair.publicKey = OpenSsl::writePublicKeyPem(key.get());
    pair.privateKey = OpenSsl::writePrivateKeyPem(key.get());
    if (pair.publicKey.isEmpty() || pair.privateKey.isEmpty()) {
        return fail("PEM output");
    }
    qDebug() << "[CryptoManager] Generated RSA-4096 key pair" << pair.keyId;
    // Emitted only for a complete pair. Directly connected slots run before the caller has
    // received the pair, so they get its id but cannot count on it being stored.
    Q_EMIT keyPairGenerated(pair.keyId);
    return pair;
}

QString CryptoManager::derivePublicKeyFromPrivate(const QString& privateKeyPem)
{
    // The key is parsed from a local UTF-8 copy that is wiped on return; the caller's string stays
    // as it is. The key is read directly here and not through ParsedKeyCache.
    QByteArray privatePem = privateKeyPem.toUtf8();
    OpenSsl::ScopedWipe wipePem(privatePem);
    const OpenSsl::SharedKey key = OpenSsl::readPrivateKey(privatePem);
    if (!key) {
        setLastError(QStringLiteral("The private key could not be read"));
        return QString();
    }
    const QString publicPem = OpenSsl::writePublicKeyPem(key.get());
    if (publicPem.isEmpty()) {
        setLastError(QStringLiteral("The public key could not be written: ") + OpenSsl::takeErrorText());
    }
    return publicPem;
}

// Checks that both keys can be read and belong together. The reason for a refusal is left in the
// last error.
bool CryptoManager::validateKeyPair(const KeyPair& keyPair)
{
    if (!keyPair.isValid()) {
        setLastError(QStringLiteral("Invalid key pair"));
        return false;
    }
    const OpenSsl::SharedKey publicKey = ParsedKeyCache::instance().publicKey(keyPair.publicKey);
    QByteArray privatePem = keyPair.privateKey.toUtf8();
    OpenSsl::ScopedWipe wipePem(privatePem);
    const OpenSsl::SharedKey privateKey = OpenSsl::readPrivateKey(privatePem);
    if (!publicKey || !privateKey) {
        setLastError(QStringLiteral("Invalid key pair: a key could not be read"));
        return false;
    }
    // Only 1 means equal. OpenSSL returns 0 for different keys and negative values for different
    // key types or an unsupported comparison, so a plain truth test would accept those.
    if (EVP_PKEY_eq(publicKey.get(), privateKey.get()) != 1) {
        ERR_clear_error();
        setLastError(QStringLiteral("Invalid key pair: the public key does not belong to the private key"));
        return false;
    }
    return true;
}

QString CryptoManager::getPublicKeyFingerprint(const QString& publicKeyPem) const
{
    // Hashes the PEM text as it stands and keeps the first 16 characters. The same key with other
    // line endings gives another fingerprint, unlike in derKeyFingerprint.
    return sha256Hash(publicKeyPem).left(16);
}

// Hashes the decoded key bytes, so line length, line endings and surrounding blank lines do not
// change the result: 64 lower-case hex digits.
QString CryptoManager::derKeyFingerprint(const QString& publicKeyPem)
{
    const QByteArray pemBytes = publicKeyPem.toUtf8();
    QByteArray body;
    for (const QByteArray& line : pemBytes.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // Leaves out the BEGIN and END lines, so that only the Base64 body is collected.
        if (trimmed.isEmpty() || trimmed.startsWith("-----")) {
            continue;
        }
        body.append(trimmed);
    }
    // This decoding is lenient and skips characters that are not Base64. If nothing remains, the
    // text itself is hashed, so input without a body still gets a fingerprint.
    const QByteArray der = QByteArray::fromBase64(body);
    return QString::fromLatin1(OpenSsl::sha256(der.isEmpty() ? pemBytes : der).toHex());
}

} // namespace ZirovaCrypto
