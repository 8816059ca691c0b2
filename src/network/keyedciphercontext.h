#pragma once

#include "core/opensslhandles.h"

#include <QByteArray>

#include <mutex>

// The AES-256-GCM context of one direction of a session, keyed once: each message then sets
// only its IV, where a context made and keyed anew for every message spent more on that than
// on sealing a small one. One message at a time uses it; a message sealed or opened on another
// thread meanwhile gets a context of its own, so callers may still seal and open anywhere.
class KeyedCipherContext
{
public:
    // The context of one message, ready for its data: IV set, nothing processed yet.
    class Lease
    {
    public:
        Lease(Lease&&) = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() = default;
        // Null when OpenSSL refused to set it up.
        EVP_CIPHER_CTX* get() const { return m_context; }

    private:
        friend class KeyedCipherContext;
        Lease() = default;

        std::unique_lock<std::mutex> m_keptInUse;
        ZirovaCrypto::OpenSsl::CipherContext m_own;
        EVP_CIPHER_CTX* m_context = nullptr;
    };

    explicit KeyedCipherContext(bool encrypting);
    KeyedCipherContext(const KeyedCipherContext&) = delete;
    KeyedCipherContext& operator=(const KeyedCipherContext&) = delete;

    // A context for the message with that IV under key, which must be the key of every lease
    // until forget() is called.
    Lease lease(const QByteArray& key, const unsigned char* iv);
    // Drops the keyed context (and its key schedule) before the key changes.
    void forget();

private:
    bool initialise(EVP_CIPHER_CTX* context, const QByteArray* key, const unsigned char* iv) const;

    const bool m_encrypting;
    std::mutex m_keptMutex; // guards m_kept and whoever seals or opens with it
    ZirovaCrypto::OpenSsl::CipherContext m_kept;
};
