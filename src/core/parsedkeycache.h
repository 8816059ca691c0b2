#pragma once

#include "opensslhandles.h"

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

    static ParsedKeyCache& instance();

    // Null when the text holds no key of that kind; such texts are not remembered.
    OpenSsl::SharedKey publicKey(const QString& pem);
    // Remembered by the SHA-256 of the PEM text, so the cache keeps no copy of the secret text.
    // A key leaving the cache is wiped by OpenSSL when its last user lets it go.
    OpenSsl::SharedKey privateKey(const QString& pem);

    void clear();

private:
    struct Shelf
    {
        int capacity = 0;
        QHash<QString, OpenSsl::SharedKey> keys;
        QQueue<QString> insertionOrder;
    };

    ParsedKeyCache();

    OpenSsl::SharedKey find(const Shelf& shelf, const QString& name);
    void store(Shelf& shelf, const QString& name, const OpenSsl::SharedKey& key);

    QMutex m_mutex;
    Shelf m_publicKeys; // guarded by m_mutex
    Shelf m_privateKeys; // guarded by m_mutex
};

} // namespace ZirovaCrypto
