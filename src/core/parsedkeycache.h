#pragma once

#include "opensslhandles.h"

#include <QHash>
#include <QMutex>
#include <QQueue>
#include <QString>

namespace ZirovaCrypto {

// Parsed public keys by PEM text, shared by every facade object in the process. Parsing a
// PEM costs about as much as an RSA verification itself, and the ledger verifies the same
// few keys over and over. Bounded: the oldest entry goes when the cache is full. Safe to use
// from several threads; a parsed key is only ever read, which OpenSSL allows concurrently.
class ParsedKeyCache
{
public:
    static constexpr int Capacity = 256;

    static ParsedKeyCache& instance();

    // Null when the text holds no public key; such texts are not remembered.
    OpenSsl::SharedKey publicKey(const QString& pem);

    void clear();

private:
    ParsedKeyCache() = default;

    QMutex m_mutex;
    QHash<QString, OpenSsl::SharedKey> m_publicKeys; // guarded by m_mutex
    QQueue<QString> m_insertionOrder; // guarded by m_mutex
};

} // namespace ZirovaCrypto
