/*
 * Agrees a pair of session keys with a peer over X25519 and uses them to seal and open AES-GCM
 * envelopes, either as Base64 text or as raw bytes. A key pair must exist before
 * computeSharedSecret can run, and that call must succeed before sealing or opening is allowed.
 * Both forms of sealing get a context from leaseSealing, which has already taken the IV and the
 * direction label; both forms of opening use leaseOpening in the same way. The tag is produced
 * after the last plaintext byte and checked after the last ciphertext byte, so no plaintext is
 * returned before its tag has matched. Counters are passed in and handed back by these calls;
 * putting them in order is left to the caller.
 */
#include "networkencryption.h"

#include "core/opensslhandles.h"
#include "core/base64codec.h"

#include <QDebug>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

using namespace ZirovaCrypto::OpenSsl;

namespace {

constexpr int KeyBytes = 32;
// 12 bytes of IV and 16 of tag make 28, the size of an envelope with an empty plaintext and so the
// least that can be opened.
constexpr int HeaderBytes = NetworkEncryption::IvBytes + NetworkEncryption::TagBytes;
// 12 - 8 = 4 random bytes, at indexes 0 to 3; the counter fills indexes 4 to 11.
constexpr int RandomIvBytes = NetworkEncryption::IvBytes - 8;

// The IV's last eight bytes: the envelope's counter, big endian.
void writeCounter(unsigned char* iv, quint64 counter)
{
    // Fills from the last byte backwards, lowest byte first: counter 258 puts 2 in iv[11], 1 in
    // iv[10] and zeros in iv[4] to iv[9].
    for (int i = NetworkEncryption::IvBytes - 1; i >= RandomIvBytes; --i) {
        iv[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
}

quint64 readCounter(const unsigned char* iv)
{
    quint64 counter = 0;
    for (int i = RandomIvBytes; i < NetworkEncryption::IvBytes; ++i) {
        // Each step moves the bytes read so far up by eight bits, so the tail 0 … 0, 1, 2 reads
        // back as 1 * 256 + 2 = 258.
        counter = (counter << 8) | iv[i];
    }
    return counter;
}

// The random bytes at the head of an IV. They are public as soon as the envelope is sent, and
// the counter alone keeps an IV from repeating under a key, so the generator is asked for
// many at once: asking it for four bytes per message took longer than opening a small one.
bool takeRandomIvBytes(unsigned char* out)
{
    constexpr int BatchBytes = 64 * RandomIvBytes;
    // One batch per thread, because messages may be sealed on several threads at once: no lock is
    // needed and no two calls are handed the same bytes of a batch.
    thread_local unsigned char batch[BatchBytes];
    // Starting at the end marks the batch as used up, so a thread's first call fills it. One fill
    // of 256 bytes then serves 64 IVs.
    thread_local int taken = BatchBytes;
    if (taken == BatchBytes) {
        // On failure taken stays at the end, so the next call asks the generator again instead of
        // handing out old bytes.
        if (RAND_bytes(batch, BatchBytes) != 1) {
            return false;
        }
        taken = 0;
    }
    std::memcpy(out, batch + taken, RandomIvBytes);
    taken += RandomIvBytes;
    return true;
}

// Clears the bytes in a way the compiler may not drop as a dead store. data() detaches an array
// that shares its buffer, so the call would then clear a fresh copy and leave the shared bytes:
// pass arrays that own their buffer alone.
void wipe(QByteArray& bytes)
{
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

// The key of one direction: HKDF-SHA256 of the shared secret, salted with both public keys (the
// lower one first, so both sides salt alike) and named by the direction's label in the info.
// Each side's sending key is the other's receiving key, and the two directions never share one.
QByteArray directionKey(QByteArray& secret, const QByteArray& lowerPublicKey,
    const QByteArray& higherPublicKey, unsigned char label)
{
    // Fetched once, on the first call, and kept for the life of the process. If that fetch fails
    // the pointer stays null and every call returns an empty key.
    static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr, &EVP_KDF_CTX_free);
    if (!context) {
        return {};
    }
    // The parameters below hold pointers and not copies, so salt, info and digest must stay alive
    // and unchanged until EVP_KDF_derive returns.
    QByteArray salt = lowerPublicKey + higherPublicKey;
    // Label 1 ends the info with the character '1' and label 2 with '2'; that one character is
    // what makes the two keys of a session differ.
    QByteArray info = QByteArrayLiteral("ZirovaNet session direction ") + char('0' + label);
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), size_t(secret.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray key(KeyBytes, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()), parameters)
        != 1) {
        OPENSSL_cleanse(key.data(), size_t(key.size()));
        return {};
    }
    return key;
}

} // namespace

NetworkEncryption::NetworkEncryption() = default;

// A cipher that never had a key pair, such as a sessionCopy, passes null here, which EVP_PKEY_free
// accepts.
NetworkEncryption::~NetworkEncryption()
{
    EVP_PKEY_free(m_keyPair);
    wipe(m_sendKey);
    wipe(m_receiveKey);
}

// The new pair is made in a local first, so a failure at any step leaves the old pair and its
// session as they were.
bool NetworkEncryption::generateKeyPair()
{
    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!context) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_CTX_new_id failed";
        // OpenSSL queues errors per thread; clearing them here keeps this failure from being read
        // as that of a later, unrelated call.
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
    // The old session keys and counters stay in place but can't be used while this is false;
    // computeSharedSecret compares its new keys with them to decide whether the counters start
    // again.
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
    // Goes in as the room available and comes back as the bytes written, which is why it is
    // compared with PublicKeyBytes afterwards.
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(m_keyPair, reinterpret_cast<unsigned char*>(raw.data()), &length) <= 0
        || length != size_t(PublicKeyBytes)) {
        qWarning() << "[NetworkEncryption] EVP_PKEY_get_raw_public_key failed";
        ERR_clear_error();
        return {};
    }
    return raw.toBase64();
}

// Every check and derivation works on locals, and the members change only after the last one has
// passed: a bad peer key leaves a running session untouched. The members are then replaced without
// a lock, so work on other threads should hold a sessionCopy.
bool NetworkEncryption::computeSharedSecret(const QByteArray& peerPublicKeyBase64)
{
    if (!m_keyPair) {
        qWarning() << "[NetworkEncryption] computeSharedSecret: local key not generated";
        return false;
    }
    // Strict decoding: a stray character fails the whole key instead of being skipped. The failure
    // becomes an empty array, which the length check below refuses.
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
    // With no output buffer the call only reports how many bytes the secret may take; the second
    // call below writes them.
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
    const QByteArray ownKey = QByteArray::fromBase64(getPublicKeyBase64());
    if (ownKey == peerKey) {
        // Our own key sent back: both directions would carry the same label.
        qWarning() << "[NetworkEncryption] computeSharedSecret: the remote public key is our own";
        return false;
    }
    // The byte order of the public keys settles who is who without another message. If our key
    // starts with 0x10 and the peer's with 0x80, we send as 1 and receive as 2, while the peer,
    // comparing the same two keys, sends as 2 and receives as 1.
    const bool ownIsLower = ownKey < peerKey;
    const unsigned char sendLabel = ownIsLower ? 1 : 2;
    const unsigned char receiveLabel = ownIsLower ? 2 : 1;
    const QByteArray& lower = ownIsLower ? ownKey : peerKey;
    const QByteArray& higher = ownIsLower ? peerKey : ownKey;
    // Both sides pass the keys in the same lower, higher order, so equal labels give equal keys:
    // what we derive for sending the peer derives for receiving.
    QByteArray sendKey = directionKey(secret, lower, higher, sendLabel);
    QByteArray receiveKey = directionKey(secret, lower, higher, receiveLabel);
    if (sendKey.isEmpty() || receiveKey.isEmpty()) {
        qWarning() << "[NetworkEncryption] computeSharedSecret: HKDF failed";
        ERR_clear_error();
        wipe(sendKey);
        wipe(receiveKey);
        return false;
    }
    // Counters belong to one pair of keys: new keys start them again, the same keys never do
    // (an IV must not repeat under one key).
    if (sendKey != m_sendKey || receiveKey != m_receiveKey) {
        // Repeating the exchange with the same two public keys derives the same keys. If five
        // envelopes had been sent, this is skipped and the next is still number 6; starting again
        // at 1 would reuse counters under that key.
        m_sentCount = 0;
        m_receivedCount = 0;
    }
    // The cached contexts are keyed with the old keys; left in place, they could go on sealing and
    // opening under them.
    m_sealing.forget();
    m_opening.forget();
    // Wiped before the assignment, which would otherwise release the old buffers with the key
    // bytes still in them.
    wipe(m_sendKey);
    wipe(m_receiveKey);
    m_sendKey = std::move(sendKey);
    m_receiveKey = std::move(receiveKey);
    m_sendLabel = sendLabel;
    m_receiveLabel = receiveLabel;
    // Encoded afresh from the decoded bytes, so the stored text has one form however the peer
    // wrote its key.
    m_peerPublicKey = peerKey.toBase64();
    m_ready = true;
    qDebug() << "[NetworkEncryption] Shared secret computed – session encryption active";
    return true;
}

// Leaves out the key pair, the peer's public key and both counts. The copy is const, so it can
// neither take send counters nor be given new keys; counters for what it seals or opens must come
// from, and go back to, the original.
std::shared_ptr<const NetworkEncryption> NetworkEncryption::sessionCopy() const
{
    auto copy = std::make_shared<NetworkEncryption>();
    // Copies of its own, so that wiping either cipher's keys never touches the other's.
    copy->m_sendKey = QByteArray(m_sendKey.constData(), m_sendKey.size());
    copy->m_receiveKey = QByteArray(m_receiveKey.constData(), m_receiveKey.size());
    copy->m_ready = m_ready;
    copy->m_sendLabel = m_sendLabel;
    copy->m_receiveLabel = m_receiveLabel;
    return copy;
}

// Two ciphers that are not ready never match, even if both hold empty keys. Sizes are compared
// first because CRYPTO_memcmp reads the same number of bytes from both; it takes the same time
// wherever the keys differ.
bool NetworkEncryption::hasSameSession(const NetworkEncryption& other) const
{
    const auto same = [](const QByteArray& one, const QByteArray& two) {
        return one.size() == two.size() && CRYPTO_memcmp(one.constData(), two.constData(), size_t(one.size())) == 0;
    };
    return m_ready && other.m_ready && same(m_sendKey, other.m_sendKey) && same(m_receiveKey, other.m_receiveKey);
}

// With 5 taken last, 5 or less is a Repeat, 6 is InTurn and 7 is a Gap. The count moves only for
// InTurn, so after a Gap at 7 the envelope numbered 6 is still accepted. Counter 0 is a Repeat
// from the start, as numbering begins at 1.
NetworkEncryption::CounterCheck NetworkEncryption::acceptReceivedCounter(quint64 counter)
{
    if (counter <= m_receivedCount) {
        return CounterCheck::Repeat;
    }
    if (counter != m_receivedCount + 1) {
        return CounterCheck::Gap;
    }
    m_receivedCount = counter;
    return CounterCheck::InTurn;
}

QByteArray NetworkEncryption::encrypt(const QByteArray& plaintext, quint64 counter) const
{
    QByteArray blob;
    // Even an empty plaintext gives a blob of 40 characters, so an empty result here means failure
    // and nothing else.
    return appendSealed(blob, plaintext, counter) ? blob : QByteArray();
}

std::optional<KeyedCipherContext::Lease> NetworkEncryption::leaseSealing(unsigned char* iv, quint64 counter) const
{
    if (!m_ready) {
        qWarning() << "[NetworkEncryption] encrypt called before session key is ready";
        return std::nullopt;
    }
    if (!takeRandomIvBytes(iv)) {
        qWarning() << "[NetworkEncryption] RAND_bytes failed for IV";
        ERR_clear_error();
        return std::nullopt;
    }
    writeCounter(iv, counter);
    KeyedCipherContext::Lease context = m_sealing.lease(m_sendKey, iv);
    int labelBytes = 0;
    // An update without an output buffer feeds additional data: the label is covered by the tag
    // but is not sent. It has to come before the first byte of plaintext.
    if (!context.get() || EVP_EncryptUpdate(context.get(), nullptr, &labelBytes, &m_sendLabel, 1) != 1) {
        qWarning() << "[NetworkEncryption] EVP_EncryptInit_ex failed";
        ERR_clear_error();
        return std::nullopt;
    }
    return context;
}

// Doesn't look at m_ready; decrypt and decryptBytes check it before they call. An envelope sealed
// under the other label still gets a context here and fails later, at the tag.
std::optional<KeyedCipherContext::Lease> NetworkEncryption::leaseOpening(const unsigned char* iv) const
{
    KeyedCipherContext::Lease context = m_opening.lease(m_receiveKey, iv);
    int labelBytes = 0;
    if (!context.get() || EVP_DecryptUpdate(context.get(), nullptr, &labelBytes, &m_receiveLabel, 1) != 1) {
        qWarning() << "[NetworkEncryption] EVP_DecryptInit_ex failed";
        ERR_clear_error();
        return std::nullopt;
    }
    return context;
}

// A message is sealed and opened a chunk at a time: each chunk of ciphertext goes from a small
// buffer straight into (or out of) its Base64 text, so a large message is read and written
// once, and nothing of its size is held twice. The first bytes of the blob, IV and tag, come
// first in the text but the tag is known only at the end: their Base64, together with the
// first two bytes of ciphertext (ten whole groups of three), is written last and read first.
// Chunks are whole groups of three bytes, so the Base64 of each one starts where the one
// before ended.

bool NetworkEncryption::appendSealed(QByteArray& out, QByteArrayView plaintext, quint64 counter) const
{
    // leaseSealing writes the IV into the first 12 bytes; the tag's 16 bytes stay unset until the
    // end, followed by up to two bytes of ciphertext.
    unsigned char lead[LeadBytes];
    const std::optional<KeyedCipherContext::Lease> context = leaseSealing(lead, counter);
    if (!context) {
        return false;
    }
    const qsizetype size = plaintext.size();
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    const qsizetype leadCipherBytes = qMin<qsizetype>(size, LeadBytes - HeaderBytes);
    const qsizetype start = out.size();
    // Grows out once to its final size: 100 bytes of plaintext make 128 sealed bytes and 172
    // characters. The resize may move the buffer, so plaintext must not be a view into out, and
    // text is taken only afterwards.
    out.resize(start + Base64Codec::encodedSize(HeaderBytes + size));
    char* text = out.data() + start;
    const auto update = [&context](unsigned char* target, const unsigned char* source, qsizetype bytes) {
        int written = 0;
        // GCM gives out as many bytes as it takes in, so written needs no check. An empty step
        // skips the cipher, as an empty view may have a null pointer.
        return bytes == 0 || EVP_EncryptUpdate(context->get(), target, &written, source, int(bytes)) == 1;
    };
    bool sealed = update(lead + HeaderBytes, in, leadCipherBytes);
    unsigned char chunk[ChunkBytes];
    // The lead's 30 bytes take 40 characters. The first chunk, at offset 2, is therefore written
    // at character 40, and the second, at offset 12290, at 40 + 12288 / 3 * 4 = 16424.
    for (qsizetype offset = leadCipherBytes; sealed && offset < size; offset += ChunkBytes) {
        const qsizetype bytes = qMin<qsizetype>(ChunkBytes, size - offset);
        sealed = update(chunk, in + offset, bytes);
        Base64Codec::encodeInto(QByteArrayView(chunk, bytes),
            text + Base64Codec::encodedSize(LeadBytes) + (offset - leadCipherBytes) / 3 * 4);
    }
    if (!sealed) {
        qWarning() << "[NetworkEncryption] EVP_EncryptUpdate failed";
        ERR_clear_error();
        out.truncate(start);
        return false;
    }
    int finalBytes = 0;
    // GCM has no padding, so nothing is written to chunk; the call completes the tag, which can't
    // be read before it.
    if (EVP_EncryptFinal_ex(context->get(), chunk, &finalBytes) != 1) {
        qWarning() << "[NetworkEncryption] EVP_EncryptFinal_ex failed";
        ERR_clear_error();
        out.truncate(start);
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_GET_TAG, TagBytes, lead + IvBytes) != 1) {
        qWarning() << "[NetworkEncryption] EVP_CTRL_GCM_GET_TAG failed";
        ERR_clear_error();
        out.truncate(start);
        return false;
    }
    // With two or more bytes of plaintext this is 30 bytes and ends without padding, so the chunk
    // text can follow directly. With one byte or none the lead is the whole blob and carries its
    // closing padding.
    Base64Codec::encodeInto(QByteArrayView(lead, HeaderBytes + leadCipherBytes), text);
    return true;
}

QByteArray NetworkEncryption::decrypt(QByteArrayView base64Blob, quint64* counter) const
{
    if (!m_ready) {
        qWarning() << "[NetworkEncryption] decrypt called before session key is ready";
        return {};
    }
    const qsizetype blobBytes = Base64Codec::decodedSize(base64Blob);
    // A negative decoded size fails this test as well; the warning shows it as 0.
    if (blobBytes < HeaderBytes) {
        qWarning() << "[NetworkEncryption] decrypt: blob too short (" << qMax<qsizetype>(blobBytes, 0)
                   << "bytes)";
        return {};
    }
    const qsizetype size = blobBytes - HeaderBytes;
    const qsizetype leadCipherBytes = qMin<qsizetype>(size, LeadBytes - HeaderBytes);
    const qsizetype leadCharacters = qMin(base64Blob.size(), Base64Codec::encodedSize(LeadBytes));
    unsigned char lead[LeadBytes];
    // The lead is decoded first because the IV is needed to start the cipher; the tag waits in
    // lead until all the ciphertext has gone through.
    if (Base64Codec::decodeTo(base64Blob.first(leadCharacters), reinterpret_cast<char*>(lead))
        != HeaderBytes + leadCipherBytes) {
        qWarning() << "[NetworkEncryption] decrypt: blob is not Base64";
        return {};
    }
    const std::optional<KeyedCipherContext::Lease> context = leaseOpening(lead);
    if (!context) {
        return {};
    }
    // Left uninitialised since every byte is written below. Until the tag has been checked the
    // contents are unverified and must not leave this method.
    QByteArray plaintext(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    const auto update = [&context](unsigned char* target, const unsigned char* source, qsizetype bytes) {
        int written = 0;
        return bytes == 0 || EVP_DecryptUpdate(context->get(), target, &written, source, int(bytes)) == 1;
    };
    if (!update(out, lead + HeaderBytes, leadCipherBytes)) {
        qWarning() << "[NetworkEncryption] EVP_DecryptUpdate failed";
        ERR_clear_error();
        return {};
    }
    unsigned char chunk[ChunkBytes];
    for (qsizetype offset = leadCipherBytes; offset < size; offset += ChunkBytes) {
        const qsizetype bytes = qMin<qsizetype>(ChunkBytes, size - offset);
        // The same arithmetic as in appendSealed, so chunks are found where they were written:
        // offset 2 at character 40, offset 12290 at 16424. The last piece is cut to what is left
        // of the text.
        const qsizetype position = leadCharacters + (offset - leadCipherBytes) / 3 * 4;
        const QByteArrayView piece
            = base64Blob.sliced(position, qMin(Base64Codec::encodedSize(ChunkBytes), base64Blob.size() - position));
        // Every chunk but the last decodes to a whole chunk: padding inside the text is refused.
        if (Base64Codec::decodeTo(piece, reinterpret_cast<char*>(chunk)) != bytes) {
            qWarning() << "[NetworkEncryption] decrypt: blob is not Base64";
            wipe(plaintext);
            return {};
        }
        if (!update(out + offset, chunk, bytes)) {
            qWarning() << "[NetworkEncryption] EVP_DecryptUpdate failed";
            ERR_clear_error();
            wipe(plaintext);
            return {};
        }
    }
    // The expected tag has to be set before the final call, which compares it with the one
    // computed over the label and the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_SET_TAG, TagBytes, lead + IvBytes) != 1) {
        qWarning() << "[NetworkEncryption] EVP_CTRL_GCM_SET_TAG failed";
        ERR_clear_error();
        wipe(plaintext);
        return {};
    }
    int finalBytes = 0;
    // A changed byte, another key, another IV or the other direction's label all end here, and the
    // plaintext already written is wiped.
    if (EVP_DecryptFinal_ex(context->get(), chunk, &finalBytes) != 1) {
        qWarning() << "[NetworkEncryption] GCM authentication tag verification FAILED – dropping message";
        ERR_clear_error();
        wipe(plaintext);
        return {};
    }
    // Reached only after the tag has matched, so a failed call leaves *counter as the caller set
    // it.
    if (counter) {
        *counter = readCounter(lead);
    }
    return plaintext;
}

bool NetworkEncryption::appendSealedBytes(
    QByteArray& out, std::initializer_list<QByteArrayView> pieces, quint64 counter) const
{
    // The IV is kept apart until the lease succeeds, so that out has not been touched when this
    // returns early.
    unsigned char iv[IvBytes];
    const std::optional<KeyedCipherContext::Lease> context = leaseSealing(iv, counter);
    if (!context) {
        return false;
    }
    qsizetype size = 0;
    for (const QByteArrayView piece : pieces) {
        // Summed first so that out grows in one step and each piece can be encrypted straight into
        // its place.
        size += piece.size();
    }
    const qsizetype start = out.size();
    // May move the buffer, so none of the pieces may be a view into out.
    out.resize(start + HeaderBytes + size);
    auto* sealed = reinterpret_cast<unsigned char*>(out.data() + start);
    std::memcpy(sealed, iv, IvBytes);
    // Pieces of 10 and 20 bytes give the IV at 0 to 11, the tag at 12 to 27 and the ciphertext at
    // 28 to 57, counted from start.
    unsigned char* target = sealed + HeaderBytes;
    bool ok = true;
    for (const QByteArrayView piece : pieces) {
        int written = 0;
        // After a failure the remaining pieces skip the cipher. Successive updates continue one
        // stream, so the result equals sealing the joined pieces, and their boundaries are not
        // recorded.
        ok = ok
            && (piece.isEmpty()
                || EVP_EncryptUpdate(context->get(), target, &written,
                       reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size()))
                    == 1);
        target += piece.size();
    }
    int finalBytes = 0;
    unsigned char rest[16];
    ok = ok && EVP_EncryptFinal_ex(context->get(), rest, &finalBytes) == 1
        && EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_GET_TAG, TagBytes, sealed + IvBytes) == 1;
    if (!ok) {
        qWarning() << "[NetworkEncryption] sealing failed";
        ERR_clear_error();
        out.truncate(start);
        return false;
    }
    return true;
}

QByteArray NetworkEncryption::decryptBytes(QByteArrayView sealed, quint64* counter) const
{
    if (!m_ready) {
        qWarning() << "[NetworkEncryption] decrypt called before session key is ready";
        return {};
    }
    // Exactly 28 bytes pass: that is a sealed empty plaintext, whose tag is still checked below.
    if (sealed.size() < HeaderBytes) {
        qWarning() << "[NetworkEncryption] decrypt: sealed bytes too short (" << sealed.size() << "bytes)";
        return {};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::optional<KeyedCipherContext::Lease> context = leaseOpening(in);
    if (!context) {
        return {};
    }
    const qsizetype size = sealed.size() - HeaderBytes;
    QByteArray plaintext(size, Qt::Uninitialized);
    int written = 0;
    unsigned char tag[TagBytes];
    // Copied because the control call takes a pointer to writable memory, while sealed is the
    // caller's read-only data.
    std::memcpy(tag, in + IvBytes, TagBytes);
    unsigned char rest[16];
    // The order of the chain matters: decrypt, set the expected tag, then compare. The first step
    // that fails stops the rest, and all of them share the one warning below.
    const bool opened = (size == 0
                            || EVP_DecryptUpdate(context->get(), reinterpret_cast<unsigned char*>(plaintext.data()),
                                   &written, in + HeaderBytes, int(size))
                                == 1)
        && EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_SET_TAG, TagBytes, tag) == 1
        && EVP_DecryptFinal_ex(context->get(), rest, &written) == 1;
    if (!opened) {
        qWarning() << "[NetworkEncryption] GCM authentication tag verification FAILED – dropping message";
        ERR_clear_error();
        // By now the buffer may hold decrypted bytes that failed the check, so they are cleared
        // before it is released.
        wipe(plaintext);
        return {};
    }
    if (counter) {
        *counter = readCounter(in);
    }
    return plaintext;
}
