#pragma once

#include "opensslhandles.h"
#include "verificationkey.h"

#include <QHash>
#include <QMutex>
#include <QQueue>
#include <QString>

namespace ZirovaCrypto {

// Parsed keys shared by every facade object in the process. Reading a private-key PEM and
// preparing it for use costs about a third of an RSA-4096 signature, and reading a public-key
// PEM about as much as a verification; the ledger uses the same few keys over and over.
// Bounded: the oldest entry goes when a shelf is full. Safe to use from several threads; a
// parsed key is only ever read, which OpenSSL allows concurrently.
class ParsedKeyCache
{
public:
    static constexpr int PublicKeyCapacity = 256;
    static constexpr int PrivateKeyCapacity = 16;
    static constexpr int VerificationKeyCapacity = 256;

    static ParsedKeyCache& instance();

    // Null when the text holds no key of that kind; such texts are not remembered.
    OpenSsl::SharedKey publicKey(const QString& pem);
    // Remembered by the SHA-256 of the PEM text, so the cache keeps no copy of the secret text.
    // A key leaving the cache is wiped by OpenSSL when its last user lets it go.
    OpenSsl::SharedKey privateKey(const QString& pem);
    // The public key of this text made ready for signature checks; null as publicKey() is,
    // or when the key cannot be prepared.
    std::shared_ptr<const VerificationKey> verificationKey(const QString& pem);

    void clear();

private:
    template<typename Entry>
    struct Shelf
    {
        int capacity = 0;
        QHash<QString, Entry> keys;
        QQueue<QString> insertionOrder;
    };

    ParsedKeyCache();

    template<typename Entry>
    Entry find(const Shelf<Entry>& shelf, const QString& name);
    template<typename Entry>
    void store(Shelf<Entry>& shelf, const QString& name, const Entry& key);

    QMutex m_mutex;
    Shelf<OpenSsl::SharedKey> m_publicKeys; // guarded by m_mutex
    Shelf<OpenSsl::SharedKey> m_privateKeys; // guarded by m_mutex
    Shelf<std::shared_ptr<const VerificationKey>> m_verificationKeys; // guarded by m_mutex
};

} // namespace ZirovaCrypto
