// Entry cipher of the encrypted settings: AES-256-CBC with a random IV, authenticated by
// HMAC-SHA256 over the entry's name, the IV and the ciphertext (encrypt-then-MAC), with both
// keys derived from the master key by PBKDF2.
#include "core/securesettingsmanager.h"

#include "core/base64codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

// HMAC-SHA256 over the entry's name, a zero byte and the IV with the ciphertext, fed in place
// (a settings value can be hundreds of kilobytes: no copy of it is made to authenticate it).
bool mac(const QByteArray& key, const QString& entryName, QByteArrayView ivAndCiphertext, unsigned char* digest)
{
    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(
        EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!algorithm) {
        return false;
    }
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
        EVP_MAC_CTX_new(algorithm.get()), &EVP_MAC_CTX_free);
    char digestName[] = "SHA256";
    const OSSL_PARAM parameters[]
        = { OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_construct_end() };
    const QByteArray name = entryName.toUtf8();
    const unsigned char separator = 0;
    size_t length = 0;
    return context && EVP_MAC_init(context.get(), bytes(key), size_t(key.size()), parameters) == 1
        && EVP_MAC_update(context.get(), bytes(name), size_t(name.size())) == 1
        && EVP_MAC_update(context.get(), &separator, 1) == 1
        && EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(ivAndCiphertext.data()),
               size_t(ivAndCiphertext.size()))
            == 1
        && EVP_MAC_final(context.get(), digest, &length, s_macSize) == 1 && length == size_t(s_macSize);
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
    const DerivedKeys& keys, const QString& entryName, std::initializer_list<QByteArrayView> plaintext)
{
    qsizetype plaintextSize = 0;
    for (const QByteArrayView part : plaintext) {
        plaintextSize += part.size();
    }
    // IV, ciphertext (at most one block of padding more than the plaintext) and tag, in one buffer
    // that the cipher and the MAC write into.
    QByteArray sealed(s_ivSize + plaintextSize + s_ivSize + s_macSize, Qt::Uninitialized);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || keys.encryptionKey.size() != s_keySize || RAND_bytes(bytes(sealed), s_ivSize) != 1
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(keys.encryptionKey), bytes(sealed))
            != 1) {
        return {};
    }
    int written = s_ivSize;
    bool encrypted = true;
    for (const QByteArrayView part : plaintext) {
        int length = 0;
        encrypted = encrypted
            && EVP_EncryptUpdate(context.get(), bytes(sealed) + written, &length,
                   reinterpret_cast<const unsigned char*>(part.data()), int(part.size()))
                == 1;
        written += length;
    }
    int finalLength = 0;
    encrypted = encrypted && EVP_EncryptFinal_ex(context.get(), bytes(sealed) + written, &finalLength) == 1;
    written += finalLength;
    QByteArray text;
    if (encrypted
        && mac(keys.authenticationKey, entryName, QByteArrayView(sealed.constData(), written),
            bytes(sealed) + written)) {
        text = Base64Codec::encode(QByteArrayView(sealed.constData(), written + s_macSize));
    }
    OPENSSL_cleanse(sealed.data(), size_t(sealed.size()));
    return text;
}

bool SecureSettingsManager::openEntry(
    const DerivedKeys& keys, const QString& entryName, const QByteArray& sealed, QByteArray& plaintext)
{
    if (sealed.size() < s_ivSize + s_ivSize + s_macSize || keys.encryptionKey.size() != s_keySize) {
        return false;
    }
    const QByteArrayView body(sealed.constData(), sealed.size() - s_macSize);
    unsigned char expected[s_macSize];
    if (!mac(keys.authenticationKey, entryName, body, expected)
        || CRYPTO_memcmp(expected, sealed.constData() + body.size(), size_t(s_macSize)) != 0) {
        return false;
    }
    const QByteArray iv = sealed.left(s_ivSize);
    const QByteArrayView ciphertext = body.sliced(s_ivSize);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray output(ciphertext.size() + s_ivSize, '\0');
    int length = 0;
    int finalLength = 0;
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(keys.encryptionKey), bytes(iv))
            != 1
        || EVP_DecryptUpdate(context.get(), bytes(output), &length,
               reinterpret_cast<const unsigned char*>(ciphertext.data()), int(ciphertext.size()))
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
    QByteArray check(s_macSize, Qt::Uninitialized);
    if (!mac(keys.authenticationKey, QStringLiteral("key-check"), "ZirovaNet secure settings", bytes(check))) {
        return {};
    }
    return check;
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
    QByteArray sealed = QByteArray::fromBase64(sealEntry(keys, QStringLiteral("encrypted_selftest"), { sample }));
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
