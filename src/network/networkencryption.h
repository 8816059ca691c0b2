#pragma once

#include "network/keyedciphercontext.h"

#include <QByteArray>
#include <QByteArrayView>

#include <initializer_list>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// The session cipher of one peer connection: an ephemeral X25519 key pair, one 32-byte key for
// each direction and AES-256-GCM envelopes. A blob is Base64 of IV (12) | tag (16) | ciphertext.
// The IV is four random bytes and the message's counter (eight bytes, big endian): each direction
// numbers its envelopes 1, 2, 3, …, so an envelope captured on the path and sent again, or one
// left out, shows as a counter out of turn. Both sides count from one, so the two directions
// would meet on the same IV whenever the random bytes agree; each direction therefore seals
// under a key of its own (HKDF-SHA256 of the shared secret, salted with both public keys and
// named by the direction), and a key and IV never seal twice. The direction (the side with the
// lower public key sends as one, the other as two) is also the additional data, so an envelope
// cannot be reflected back to its sender either. It knows nothing of message types. encrypt
// and decrypt change no state, so one connection may seal and open anywhere (on the thread pool
// too); the counters are taken and checked in order by the owner of the connection, through
// takeSendCounter and acceptReceivedCounter.
class NetworkEncryption
{
public:
    static constexpr int PublicKeyBytes = 32;
    static constexpr int IvBytes = 12;
    static constexpr int TagBytes = 16;

    NetworkEncryption();
    ~NetworkEncryption();
    NetworkEncryption(const NetworkEncryption&) = delete;
    NetworkEncryption& operator=(const NetworkEncryption&) = delete;

    // A new key pair replaces the old one and the session is no longer ready.
    bool generateKeyPair();
    // The raw 32-byte public key in Base64 (44 characters); empty without a key pair.
    QByteArray getPublicKeyBase64() const;
    // Derives the keys of both directions from this side's key pair and the peer's Base64 public
    // key.
    bool computeSharedSecret(const QByteArray& peerPublicKeyBase64);
    // The peer public key the current keys were derived from (Base64); empty before.
    QByteArray peerPublicKeyBase64() const { return m_peerPublicKey; }

    // How a received counter stands against the ones before it.
    enum class CounterCheck {
        InTurn, // the next one: taken
        Gap, // later than the next: envelopes were left out
        Repeat // not later than the last one taken: sent again
    };

    // Base64 blob of the envelope's "data", numbered counter; empty on failure.
    QByteArray encrypt(const QByteArray& plaintext, quint64 counter) const;
    // The same blob appended to out, where the caller builds the text around it; false (and
    // out as it was) on failure.
    bool appendSealed(QByteArray& out, QByteArrayView plaintext, quint64 counter) const;
    // The plaintext; empty on failure (an authentic empty plaintext also gives empty). The
    // envelope's counter goes to *counter when given; it is authentic only when the plaintext
    // is not empty.
    QByteArray decrypt(QByteArrayView base64Blob, quint64* counter = nullptr) const;
    // The same envelope as bytes (IV | tag | ciphertext, no Base64), of the pieces sealed one
    // after the other as one plaintext, appended to out; false (and out as it was) on failure.
    bool appendSealedBytes(QByteArray& out, std::initializer_list<QByteArrayView> pieces, quint64 counter) const;
    // Opens such bytes, as decrypt opens a blob.
    QByteArray decryptBytes(QByteArrayView sealed, quint64* counter = nullptr) const;
    // The counter of the next envelope this side sends; each call takes a new one.
    quint64 takeSendCounter() { return ++m_sentCount; }
    // Checks the counter of an envelope that opened, in the order envelopes arrived; only the
    // next one in turn is taken.
    CounterCheck acceptReceivedCounter(quint64 counter);
    bool isReady() const { return m_ready; }
    // A cipher that holds only this one's session keys, to open envelopes on another thread while
    // this one may be given new keys.
    std::shared_ptr<const NetworkEncryption> sessionCopy() const;
    // Both hold the same ready session keys.
    bool hasSameSession(const NetworkEncryption& other) const;

private:
    // The sealing context of one message: the IV's random bytes and the counter written to iv,
    // the direction's label given as additional data; nothing (with a warning) on failure.
    std::optional<KeyedCipherContext::Lease> leaseSealing(unsigned char* iv, quint64 counter) const;
    // The opening context of the message with that IV, its label given; nothing on failure.
    std::optional<KeyedCipherContext::Lease> leaseOpening(const unsigned char* iv) const;

    // IV, tag and the first two bytes of ciphertext: the ten Base64 groups at the head of a blob.
    static constexpr int LeadBytes = IvBytes + TagBytes + 2;
    // Ciphertext sealed or opened in one step: whole Base64 groups, whole AES blocks, and small
    // enough to stay in the processor's cache between cipher and Base64.
    static constexpr qsizetype ChunkBytes = 12 * 1024;

    EVP_PKEY* m_keyPair = nullptr;
    // The key this side seals with, and the one it opens with: the peer's sending key.
    QByteArray m_sendKey;
    QByteArray m_receiveKey;
    QByteArray m_peerPublicKey;
    bool m_ready = false;
    // Direction labels of what this side sends and what it receives (1 or 2).
    unsigned char m_sendLabel = 1;
    unsigned char m_receiveLabel = 2;
    quint64 m_sentCount = 0;
    quint64 m_receivedCount = 0;
    // Keyed once per pair of keys; sealing and opening leave the session's state as it was.
    mutable KeyedCipherContext m_sealing { true };
    mutable KeyedCipherContext m_opening { false };
};
