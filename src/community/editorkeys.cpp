/*
 * Caches each editor's key beside its decoded text, so that note decodes again only when the key's
 * bytes change. Both methods that use the map hold the mutex throughout, so a worker never sees a
 * key half replaced.
 */
#include "community/editorkeys.h"

#include <QMutexLocker>

QString EditorKeys::keyTextOf(const QByteArray& publicKey)
{
    // Trimming serves the test alone; PEM text is returned with its surrounding white space.
    return publicKey.trimmed().startsWith("-----BEGIN") ? QString::fromUtf8(publicKey)
                                                         : QString::fromUtf8(QByteArray::fromBase64(publicKey));
}

QString EditorKeys::keyTextFor(const QString& editorUserId) const
{
    QMutexLocker lock(&m_keysMutex);
    return m_keys.value(editorUserId).text;
}

QString EditorKeys::note(const QString& editorUserId, const QByteArray& publicKey)
{
    QMutexLocker lock(&m_keysMutex);
    if (publicKey.isEmpty()) {
        m_keys.remove(editorUserId);
        return QString();
    }
    const auto known = m_keys.constFind(editorUserId);
    if (known != m_keys.constEnd() && known->publicKey == publicKey) {
        return known->text;
    }
    // A full cache is dropped whole; keyTextFor then returns empty text for the others until they
    // are noted again.
    if (m_keys.size() >= MaximumEditors) {
        m_keys.clear();
    }
    const QString text = keyTextOf(publicKey);
    m_keys.insert(editorUserId, Key { publicKey, text });
    return text;
}
