#include "networkencryption.h"

#include "core/opensslhandles.h"
#include "core/base64codec.h"

#include <QDebug>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace ZirovaCrypto::OpenSsl;

namespace {

constexpr int KeyBytes = 32;
constexpr int HeaderBytes = NetworkEncryption::IvBytes + NetworkEncryption::TagBytes;

void wipe(QByteArray& bytes)
{
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

} // namespace

NetworkEncryption::NetworkEncryption() = default;

NetworkEncryption::~NetworkEncryption()
{
    EVP_PKEY_free(m_keyPair);
    wipe(m_sessionKey);
}

bool NetworkEncryption::generateKeyPair()
{
    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!context) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_CTX_new_id failed";
        ERR_clear_error();
        return false;
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_keygen_init failed";
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* keyPair = nullptr;
    if (EVP_PKEY_keygen(context.get(), &keyPair) <= 0 || !keyPair) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_keygen failed";
        ERR_clear_error();
        return false;
    }
    EVP_PKEY_free(m_keyPair);
    m_keyPair = keyPair;
    m_ready = false;
    m_peerPublicKey.clear();
    return true;
}

QByteArray NetworkEncryption::getPublicKeyBase64() const
{
    if (!m_keyPair) {
        return {};
    }
    QByteArray raw(PublicKeyBytes, '\0');
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(m_keyPair, reinterpret_cast<unsigned char*>(raw.data()), &length) <= 0
        || length != size_t(PublicKeyBytes)) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_get_raw_public_key failed";
        ERR_clear_error();
        return {};
    }
    return raw.toBase64();
}

bool NetworkEncryption::computeSharedSecret(const QByteArray& peerPublicKeyBase64)
{
    if (!m_keyPair) {
        qWarning() << "[NetworkEncryption] computeSharedSecret: local key not generated";
        return false;
    }
    const auto decoded
        = QByteArray::fromBase64Encoding(peerPublicKeyBase64, QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray peerKey = decoded ? decoded.decoded : QByteArray();
    if (peerKey.size() != PublicKeyBytes) {
        qWarning() << "[NetworkEncryption] computeSharedSecret: bad remote public key length"
                   << peerKey.size();
        return false;
    }
    Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
        reinterpret_cast<const unsigned char*>(peerKey.constData()), size_t(peerKey.size())));
    if (!peer) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_new_raw_public_key failed";
        ERR_clear_error();
        return false;
    }
    KeyContext context(EVP_PKEY_CTX_new(m_keyPair, nullptr));
    if (!context) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_CTX_new (derive) failed";
        ERR_clear_error();
        return false;
    }
    if (EVP_PKEY_derive_init(context.get()) <= 0) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_derive_init failed";
        ERR_clear_error();
        return false;
    }
    if (EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_derive_set_peer failed";
        ERR_clear_error();
        return false;
    }
    size_t secretLength = 0;
    if (EVP_PKEY_derive(context.get(), nullptr, &secretLength) <= 0) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_derive (size) failed";
        ERR_clear_error();
        return false;
    }
    QByteArray secret(qsizetype(secretLength), '\0');
    ScopedWipe wipeSecret(secret);
    if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &secretLength) <= 0) {
        // A small-order peer key gives an all-zero secret, which OpenSSL refuses here.
        qWarning() << "[NetworkEncryption] EVP_PKEY_derive (key) failed";
        ERR_clear_error();
        return false;
    }
    secret.truncate(qsizetype(secretLength));
    wipe(m_sessionKey);
    m_sessionKey = sha256(secret);
    m_peerPublicKey = peerKey.toBase64();
    m_ready = true;
    qDebug() << "[NetworkEncryption] Shared secret computed – session encryption active";
    return true;
}

QByteArray NetworkEncryption::encrypt(const QByteArray& plaintext) const
{
    if (!m_ready) {
        qWarning() << "[NetworkEncryption] encrypt called before session key is ready";
        return {};
    }
    QByteArray blob(HeaderBytes + plaintext.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    if (RAND_bytes(out, IvBytes) != 1) {
        qWarning() << "[NetworkEncryption] RAND_bytes failed for IV";
        ERR_clear_error();
        return {};
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
               reinterpret_cast<const unsigned char*>(m_sessionKey.constData()), out)
            != 1) {
        qWarning() << "[NetworkEncryption] EVP_EncryptInit_ex failed";
        ERR_clear_error();
        return {};
    }
    int written = 0;
    if (!plaintext.isEmpty()
        && EVP_EncryptUpdate(context.get(), out + HeaderBytes, &written,
               reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()))
            != 1) {
        qWarning() << "[NetworkEncryption] EVP_EncryptUpdate failed";
        ERR_clear_error();
        return {};
    }
    int finalBytes = 0;
    if (EVP_EncryptFinal_ex(context.get(), out + HeaderBytes + written, &finalBytes) != 1) {
        qWarning() << "[NetworkEncryption] EVP_EncryptFinal_ex failed";
        ERR_clear_error();
        return {};
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagBytes, out + IvBytes) != 1) {
        qWarning() << "[NetworkEncryption] EVP_CTRL_GCM_GET_TAG failed";
        ERR_clear_error();
        return {};
    }
    return Base64Codec::encode(blob);
}

QByteArray NetworkEncryption::decrypt(QByteArrayView base64Blob) const
{
    if (!m_ready) {
        qWarning() << "[NetworkEncryption] decrypt called before session key is ready";
        return {};
    }
    const QByteArray blob = Base64Codec::decode(base64Blob).value_or(QByteArray());
    if (blob.size() < HeaderBytes) {
        qWarning() << "[NetworkEncryption] decrypt: blob too short (" << blob.size() << "bytes)";
        return {};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(blob.constData());
    const int cipherBytes = int(blob.size() - HeaderBytes);
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
               reinterpret_cast<const unsigned char*>(m_sessionKey.constData()), in)
            != 1) {
        qWarning() << "[NetworkEncryption] EVP_DecryptInit_ex failed";
        ERR_clear_error();
        return {};
    }
    QByteArray plaintext(cipherBytes, Qt::Uninitialized);
    int written = 0;
    if (cipherBytes > 0
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written,
               in + HeaderBytes, cipherBytes)
            != 1) {
        qWarning() << "[NetworkEncryption] EVP_DecryptUpdate failed";
        ERR_clear_error();
        return {};
    }
    if (EVP_CIPHER_CTX_ctrl(
            context.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, const_cast<unsigned char*>(in + IvBytes))
        != 1) {
        qWarning() << "[NetworkEncryption] EVP_CTRL_GCM_SET_TAG failed";
        ERR_clear_error();
        return {};
    }
    int finalBytes = 0;
    if (EVP_DecryptFinal_ex(
            context.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written, &finalBytes)
        != 1) {
        qWarning() << "[NetworkEncryption] GCM authentication tag verification FAILED – dropping message";
        ERR_clear_error();
        wipe(plaintext);
        return {};
    }
    plaintext.truncate(written + finalBytes);
    return plaintext;
}
