/*
 * Seals and opens data with AES-256-GCM and decrypts AES-256-CBC, through OpenSSL's EVP interface.
 * The public functions check sizes and join or split the parts, while runCipher makes the one pass
 * they share. Sealed data is laid out as IV, tag, ciphertext, and gcmOpen cuts it in that order. A
 * failure gives an empty result, and nothing is kept between calls.
 */
#include "aescipher.h"

#include "opensslhandles.h"

#include <openssl/err.h>

namespace ZirovaCrypto {

namespace {

enum class Direction { Encrypt, Decrypt };

// One pass of a cipher. For GCM, tag is written after encryption and checked before the
// decryption is finished; CBC passes no tag. On failure output is wiped and left empty.
bool runCipher(const EVP_CIPHER* cipher, Direction direction, const QByteArray& key, const QByteArray& iv,
    const QByteArray& input, QByteArray* tag, QByteArray& output)
{
    output.clear();
    const bool isGcm = tag != nullptr;
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    OpenSsl::CipherContext context(EVP_CIPHER_CTX_new());
    // Room for one block more than the input, which is the most that the update and final steps
    // can write together: 32 bytes of input get a 48-byte buffer.
    QByteArray buffer(input.size() + AesCipher::BlockSize, Qt::Uninitialized);
    auto* bufferBytes = reinterpret_cast<unsigned char*>(buffer.data());
    int written = 0;
    int finalWritten = 0;
    // The cipher is chosen first, without key or IV, because GCM's IV length has to be set before
    // the IV is loaded.
    bool ok = context && EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt) == 1
        && (!isGcm
            || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1)
        && EVP_CipherInit_ex(context.get(), nullptr, nullptr,
               reinterpret_cast<const unsigned char*>(key.constData()),
               reinterpret_cast<const unsigned char*>(iv.constData()), encrypt)
            == 1
        && EVP_CipherUpdate(context.get(), bufferBytes, &written,
               reinterpret_cast<const unsigned char*>(input.constData()), int(input.size()))
            == 1;
    // The final step compares the tag, so it must be set by now. Until that step succeeds the
    // decrypted bytes are unverified and stay in the local buffer.
    if (ok && isGcm && direction == Direction::Decrypt) {
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tag->size()), tag->data()) == 1;
    }
    ok = ok && EVP_CipherFinal_ex(context.get(), bufferBytes + written, &finalWritten) == 1;
    if (ok && isGcm && direction == Direction::Encrypt) {
        // The tag exists only after the final step, and OpenSSL writes straight into this memory,
        // so it must be sized first.
        tag->resize(AesCipher::GcmTagSize);
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, AesCipher::GcmTagSize, tag->data())
            == 1;
    }
    if (!ok) {
        OPENSSL_cleanse(buffer.data(), size_t(buffer.size()));
        // Errors left in OpenSSL's per-thread queue could be taken for the failure of a later,
        // unrelated call.
        ERR_clear_error();
        return false;
    }
    // CBC padding makes the text shorter than the input: for one 16-byte block holding 5 bytes of
    // text, the update writes 0 and the final step 5.
    buffer.truncate(written + finalWritten);
    output = buffer;
    return true;
}

} // namespace

QByteArray AesCipher::gcmSeal(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext)
{
    // The caller chooses the IV and must not use one twice with the same key, as GCM's protection
    // depends on it. Sealing an empty text still yields IV and tag, so an empty result means
    // failure.
    if (key.size() != KeySize || iv.size() != GcmIvSize) {
        return QByteArray();
    }
    QByteArray tag;
    QByteArray ciphertext;
    if (!runCipher(EVP_aes_256_gcm(), Direction::Encrypt, key, iv, plaintext, &tag, ciphertext)) {
        return QByteArray();
    }
    return iv + tag + ciphertext;
}

bool AesCipher::gcmOpen(const QByteArray& key, const QByteArray& sealed, QByteArray& plaintext)
{
    // Cleared before sealed is read, so the two must not be the same object.
    plaintext.clear();
    if (key.size() != KeySize || sealed.size() < GcmOverhead) {
        return false;
    }
    QByteArray tag = sealed.mid(GcmIvSize, GcmTagSize);
    return runCipher(EVP_aes_256_gcm(), Direction::Decrypt, key, sealed.left(GcmIvSize),
        sealed.mid(GcmOverhead), &tag, plaintext);
}

bool AesCipher::cbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext, QByteArray& plaintext)
{
    plaintext.clear();
    // Padded CBC data is at least one block and a whole number of blocks. There is no tag in this
    // mode, so true says only that the padding was well formed.
    if (key.size() != KeySize || iv.size() != CbcIvSize || ciphertext.isEmpty()
        || ciphertext.size() % BlockSize != 0) {
        return false;
    }
    return runCipher(EVP_aes_256_cbc(), Direction::Decrypt, key, iv, ciphertext, nullptr, plaintext);
}

} // namespace ZirovaCrypto
