// Entry cipher of the encrypted settings: AES-256-CBC with a random IV, authenticated by
// HMAC-SHA256 over the entry's name, the IV and the ciphertext (encrypt-then-MAC), with both
// keys derived from the master key by PBKDF2.
#include "core/securesettingsmanager.h"

#include "core/base64codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <QThreadPool>

#include <atomic>
#include <memory>

namespace {

constexpr int s_keySize = 32;
constexpr int s_ivSize = 16;
constexpr int s_macSize = 32;
// Values from this size on are authenticated and encoded on a pool thread while this one
// encrypts: a thousand remembered peers are some 450 KiB, and the three passes one after the
// other were most of the cost of saving them. The encryption hands them on a chunk at a time.
constexpr qsizetype s_parallelSealSize = 128 * 1024;
constexpr qsizetype s_sealChunkSize = 16 * 1024;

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
// and in pieces (a settings value can be hundreds of kilobytes: no copy of it is made).
class EntryMac
{
public:
    bool begin(const QByteArray& key, const QString& entryName)
    {
        const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(
            EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
        m_context.reset(algorithm ? EVP_MAC_CTX_new(algorithm.get()) : nullptr);
        char digestName[] = "SHA256";
        const OSSL_PARAM parameters[]
            = { OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_construct_end() };
        const QByteArray name = entryName.toUtf8();
        const unsigned char separator = 0;
        m_ok = m_context && EVP_MAC_init(m_context.get(), bytes(key), size_t(key.size()), parameters) == 1
            && EVP_MAC_update(m_context.get(), bytes(name), size_t(name.size())) == 1
            && EVP_MAC_update(m_context.get(), &separator, 1) == 1;
        return m_ok;
    }

    void add(QByteArrayView data)
    {
        m_ok = m_ok
            && EVP_MAC_update(m_context.get(), reinterpret_cast<const unsigned char*>(data.data()), size_t(data.size()))
                == 1;
    }

    // Writes the 32-byte tag.
    bool finish(unsigned char* digest)
    {
        size_t length = 0;
        return m_ok && EVP_MAC_final(m_context.get(), digest, &length, s_macSize) == 1
            && length == size_t(s_macSize);
    }

private:
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> m_context { nullptr, &EVP_MAC_CTX_free };
    bool m_ok = false;
};

bool mac(const QByteArray& key, const QString& entryName, QByteArrayView ivAndCiphertext, unsigned char* digest)
{
    EntryMac entryMac;
    if (!entryMac.begin(key, entryName)) {
        return false;
    }
    entryMac.add(ivAndCiphertext);
    return entryMac.finish(digest);
}

// The second half of sealing: the MAC over the IV and ciphertext, then the Base64 text of
// IV, ciphertext and tag. It follows the encryption as the encrypting thread publishes how far
// it got, so that for a large value it runs on a pool thread while the encryption (CBC, which
// cannot be split) goes on; for a small one the encrypting thread does it at the end.
struct AuthenticateAndEncode
{
    static constexpr qsizetype Finished = qsizetype(1) << 62;

    QByteArray sealed;
    QByteArray text;
    EntryMac mac;
    // Bytes of IV and ciphertext written so far, with Finished once the last ones are.
    std::atomic<qsizetype> published { 0 };
    // Taken by whichever thread runs the work: the pool thread when it starts in time, else the
    // encrypting thread when it is done.
    std::atomic<bool> claimed { false };
    std::atomic<bool> done { false };
    bool succeeded = false;

    void publish(qsizetype encrypted)
    {
        published.store(encrypted, std::memory_order_release);
        published.notify_one();
    }

    void run()
    {
        qsizetype authenticated = 0;
        qsizetype encoded = 0;
        // Encodes whole 3-byte groups up to end, so that the pieces join into one text.
        const auto encodeUpTo = [this, &encoded](qsizetype end) {
            const qsizetype whole = end - (end - encoded) % 3;
            Base64Codec::encodeInto(QByteArrayView(sealed.constData() + encoded, whole - encoded),
                text.data() + encoded / 3 * 4);
            encoded = whole;
        };
        for (;;) {
            const qsizetype state = published.load(std::memory_order_acquire);
            const qsizetype ready = state & ~Finished;
            if (ready > authenticated) {
                mac.add(QByteArrayView(sealed.constData() + authenticated, ready - authenticated));
                authenticated = ready;
                encodeUpTo(ready);
            } else if (state & Finished) {
                break;
            } else {
                published.wait(state, std::memory_order_acquire);
            }
        }
        succeeded = mac.finish(bytes(sealed) + authenticated);
        if (succeeded) {
            const qsizetype end = authenticated + s_macSize;
            Base64Codec::encodeInto(QByteArrayView(sealed.constData() + encoded, end - encoded),
                text.data() + encoded / 3 * 4);
        }
        done.store(true, std::memory_order_release);
        done.notify_one();
    }
};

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
    // The padding adds 1 to 16 bytes, so the sizes of the sealed entry and its text are known
    // before anything is encrypted.
    const qsizetype sealedSize = s_ivSize + (plaintextSize / s_ivSize + 1) * s_ivSize + s_macSize;
    const auto tail = std::make_shared<AuthenticateAndEncode>();
    tail->sealed = QByteArray(sealedSize, Qt::Uninitialized);
    tail->text = QByteArray((sealedSize + 2) / 3 * 4, Qt::Uninitialized);
    unsigned char* out = bytes(tail->sealed);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || keys.encryptionKey.size() != s_keySize || RAND_bytes(out, s_ivSize) != 1
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(keys.encryptionKey), out) != 1
        || !tail->mac.begin(keys.authenticationKey, entryName)) {
        return {};
    }
    // (The global pool is gone only while the process exits; this thread then does it all.)
    QThreadPool* pool = QThreadPool::globalInstance();
    if (plaintextSize >= s_parallelSealSize && pool) {
        pool->start([tail] {
            if (!tail->claimed.exchange(true)) {
                tail->run();
            }
        });
    }
    int written = s_ivSize;
    bool encrypted = true;
    for (const QByteArrayView part : plaintext) {
        for (qsizetype offset = 0; encrypted && offset < part.size(); offset += s_sealChunkSize) {
            const qsizetype chunk = qMin(s_sealChunkSize, part.size() - offset);
            int length = 0;
            encrypted = EVP_EncryptUpdate(context.get(), out + written, &length,
                            reinterpret_cast<const unsigned char*>(part.data() + offset), int(chunk))
                == 1;
            written += length;
            tail->publish(written);
        }
    }
    int finalLength = 0;
    encrypted = encrypted && EVP_EncryptFinal_ex(context.get(), out + written, &finalLength) == 1;
    written += finalLength;
    encrypted = encrypted && written + s_macSize == sealedSize;
    tail->publish(written | AuthenticateAndEncode::Finished);
    if (!tail->claimed.exchange(true)) {
        tail->run();
    } else {
        tail->done.wait(false, std::memory_order_acquire);
    }
    if (!encrypted || !tail->succeeded) {
        return {};
    }
    return std::move(tail->text);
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
