// Entry cipher of the encrypted settings: AES-256-CBC with a random IV, authenticated by
// HMAC-SHA256 over the entry's name, the IV and the ciphertext (encrypt-then-MAC), with both
// keys derived from the master key by PBKDF2.
#include "core/securesettingsmanager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace {

constexpr int s_keySize = 32;
constexpr int s_ivSize = 16;
constexpr int s_macSize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& array)
{
    return reinterpret_cast<const unsigned char*>(array.constData());
}

unsigned char* bytes(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

QByteArray mac(const QByteArray& key, const QString& entryName, const QByteArray& ivAndCiphertext)
{
    const QByteArray message = entryName.toUtf8() + '\0' + ivAndCiphertext;
    QByteArray digest(s_macSize, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytes(message), size_t(message.size()),
            bytes(digest), &length)
        || int(length) != s_macSize) {
        return {};
    }
    return digest;
}

} // namespace

bool SecureSettingsManager::deriveKeys(
    const QByteArray& masterKey, const QByteArray& salt, int iterations, DerivedKeys& keys)
{
    QByteArray material(2 * s_keySize, '\0');
    if (PKCS5_PBKDF2_HMAC(masterKey.constData(), int(masterKey.size()), bytes(salt), int(salt.size()),
            iterations, EVP_sha256(), int(material.size()), bytes(material))
        != 1) {
        return false;
    }
    keys.encryptionKey = material.left(s_keySize);
    keys.authenticationKey = material.mid(s_keySize);
    OPENSSL_cleanse(material.data(), size_t(material.size()));
    return true;
}

QByteArray SecureSettingsManager::sealEntry(
    const DerivedKeys& keys, const QString& entryName, const QByteArray& plaintext)
{
    const QByteArray iv = randomBytes(s_ivSize);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (iv.isEmpty() || !context || keys.encryptionKey.size() != s_keySize) {
        return {};
    }
    QByteArray ciphertext(plaintext.size() + s_ivSize, '\0');
    int length = 0;
    int finalLength = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(keys.encryptionKey), bytes(iv))
            != 1
        || EVP_EncryptUpdate(
               context.get(), bytes(ciphertext), &length, bytes(plaintext), int(plaintext.size()))
            != 1
        || EVP_EncryptFinal_ex(context.get(), bytes(ciphertext) + length, &finalLength) != 1) {
        return {};
    }
    ciphertext.resize(length + finalLength);
    const QByteArray body = iv + ciphertext;
    const QByteArray tag = mac(keys.authenticationKey, entryName, body);
    return tag.isEmpty() ? QByteArray() : body + tag;
}

bool SecureSettingsManager::openEntry(
    const DerivedKeys& keys, const QString& entryName, const QByteArray& sealed, QByteArray& plaintext)
{
    if (sealed.size() < s_ivSize + s_ivSize + s_macSize || keys.encryptionKey.size() != s_keySize) {
        return false;
    }
    const QByteArray body = sealed.left(sealed.size() - s_macSize);
    const QByteArray expected = mac(keys.authenticationKey, entryName, body);
    if (expected.isEmpty()
        || CRYPTO_memcmp(expected.constData(), sealed.constData() + body.size(), size_t(s_macSize)) != 0) {
        return false;
    }
    const QByteArray iv = body.left(s_ivSize);
    const QByteArray ciphertext = body.mid(s_ivSize);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray output(ciphertext.size() + s_ivSize, '\0');
    int length = 0;
    int finalLength = 0;
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(keys.encryptionKey), bytes(iv))
            != 1
        || EVP_DecryptUpdate(context.get(), bytes(output), &length, bytes(ciphertext), int(ciphertext.size()))
            != 1
        || EVP_DecryptFinal_ex(context.get(), bytes(output) + length, &finalLength) != 1) {
        OPENSSL_cleanse(output.data(), size_t(output.size()));
        return false;
    }
    output.resize(length + finalLength);
    plaintext = output;
    return true;
}

QByteArray SecureSettingsManager::keyCheck(const DerivedKeys& keys)
{
    return mac(
        keys.authenticationKey, QStringLiteral("key-check"), QByteArrayLiteral("ZirovaNet secure settings"));
}

QByteArray SecureSettingsManager::randomBytes(int count)
{
    QByteArray random(count, '\0');
    if (RAND_bytes(bytes(random), count) != 1) {
        return {};
    }
    return random;
}

bool SecureSettingsManager::runSelfTest()
{
    DerivedKeys keys;
    const QByteArray master = randomBytes(s_keySize);
    const QByteArray salt = randomBytes(16);
    if (master.isEmpty() || salt.isEmpty() || !deriveKeys(master, salt, 1000, keys)) {
        return false;
    }
    const QByteArray sample = QByteArrayLiteral("{\"type\":\"QString\",\"value\":\"self-test\"}");
    QByteArray sealed = sealEntry(keys, QStringLiteral("encrypted_selftest"), sample);
    QByteArray opened;
    if (sealed.isEmpty() || !openEntry(keys, QStringLiteral("encrypted_selftest"), sealed, opened)
        || opened != sample) {
        return false;
    }
    // The authentication must refuse a changed byte and an entry moved to another name.
    QByteArray rejected;
    const bool renamedRefused = !openEntry(keys, QStringLiteral("encrypted_other"), sealed, rejected);
    sealed[s_ivSize] = char(sealed.at(s_ivSize) ^ 0x01);
    const bool tamperedRefused = !openEntry(keys, QStringLiteral("encrypted_selftest"), sealed, rejected);
    return renamedRefused && tamperedRefused;
}
