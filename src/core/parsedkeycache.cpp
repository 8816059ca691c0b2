#include "parsedkeycache.h"

#include <QMutexLocker>

namespace ZirovaCrypto {

ParsedKeyCache& ParsedKeyCache::instance()
{
    static ParsedKeyCache cache;
    return cache;
}

OpenSsl::SharedKey ParsedKeyCache::publicKey(const QString& pem)
{
    {
        QMutexLocker locker(&m_mutex);
        const auto found = m_publicKeys.constFind(pem);
        if (found != m_publicKeys.constEnd()) {
            return found.value();
        }
    }
    // Parsed outside the lock so that one slow parse does not hold up other threads; two
    // threads parsing the same new key at once merely do the work twice.
    OpenSsl::SharedKey key = OpenSsl::readPublicKey(pem.toUtf8());
    if (!key) {
        return key;
    }
    QMutexLocker locker(&m_mutex);
    if (!m_publicKeys.contains(pem)) {
        while (m_insertionOrder.size() >= Capacity) {
            m_publicKeys.remove(m_insertionOrder.dequeue());
        }
        m_publicKeys.insert(pem, key);
        m_insertionOrder.enqueue(pem);
    }
    return key;
}

void ParsedKeyCache::clear()
{
    QMutexLocker locker(&m_mutex);
    m_publicKeys.clear();
    m_insertionOrder.clear();
}

} // namespace ZirovaCrypto
