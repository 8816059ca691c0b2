#include "parsedkeycache.h"

#include <QMutexLocker>

#include <openssl/crypto.h>

namespace ZirovaCrypto {

ParsedKeyCache& ParsedKeyCache::instance()
{
    static ParsedKeyCache cache;
    return cache;
}

ParsedKeyCache::ParsedKeyCache()
{
    // OpenSSL frees its state from an exit handler. Starting it before this object exists
    // makes that handler run after our destructor, so the cached keys are freed while
    // OpenSSL can still free them.
    OPENSSL_init_crypto(0, nullptr);
    m_publicKeys.capacity = PublicKeyCapacity;
    m_privateKeys.capacity = PrivateKeyCapacity;
    m_verificationKeys.capacity = VerificationKeyCapacity;
}

// Keys are parsed outside the lock so that one slow parse does not hold up other threads; two
// threads meeting the same new key at once merely parse it twice.
OpenSsl::SharedKey ParsedKeyCache::publicKey(const QString& pem)
{
    OpenSsl::SharedKey key = find(m_publicKeys, pem);
    if (!key) {
        key = OpenSsl::readPublicKey(pem.toUtf8());
        store(m_publicKeys, pem, key);
    }
    return key;
}

OpenSsl::SharedKey ParsedKeyCache::privateKey(const QString& pem)
{
    QByteArray bytes = pem.toUtf8();
    OpenSsl::ScopedWipe wipeBytes(bytes);
    const QString name = QString::fromLatin1(OpenSsl::sha256(bytes).toHex());
    OpenSsl::SharedKey key = find(m_privateKeys, name);
    if (!key) {
        key = OpenSsl::readPrivateKey(bytes);
        store(m_privateKeys, name, key);
    }
    return key;
}

std::shared_ptr<const VerificationKey> ParsedKeyCache::verificationKey(const QString& pem)
{
    std::shared_ptr<const VerificationKey> prepared = find(m_verificationKeys, pem);
    if (!prepared) {
        prepared = VerificationKey::prepare(publicKey(pem));
        store(m_verificationKeys, pem, prepared);
    }
    return prepared;
}

void ParsedKeyCache::clear()
{
    QMutexLocker locker(&m_mutex);
    for (Shelf<OpenSsl::SharedKey>* shelf : { &m_publicKeys, &m_privateKeys }) {
        shelf->keys.clear();
        shelf->insertionOrder.clear();
    }
    m_verificationKeys.keys.clear();
    m_verificationKeys.insertionOrder.clear();
}

template<typename Entry>
Entry ParsedKeyCache::find(const Shelf<Entry>& shelf, const QString& name)
{
    QMutexLocker locker(&m_mutex);
    return shelf.keys.value(name);
}

template<typename Entry>
void ParsedKeyCache::store(Shelf<Entry>& shelf, const QString& name, const Entry& key)
{
    if (!key) {
        return;
    }
    QMutexLocker locker(&m_mutex);
    if (shelf.keys.contains(name)) {
        return;
    }
    while (shelf.insertionOrder.size() >= shelf.capacity) {
        shelf.keys.remove(shelf.insertionOrder.dequeue());
    }
    shelf.keys.insert(name, key);
    shelf.insertionOrder.enqueue(name);
}

} // namespace ZirovaCrypto
