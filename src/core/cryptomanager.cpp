/*
 * Turns bytes or text into SHA-256 hex and keeps the last error text behind a mutex. The text
 * overloads must agree: each hashes the UTF-8 of the whole text, in one go or piece by piece.
 */
#include "cryptomanager.h"

#include "opensslhandles.h"

#include <openssl/evp.h>

#include <QMutexLocker>

namespace ZirovaCrypto {

const QString CryptoManager::SIGNATURE_ALGORITHM = QStringLiteral("SHA256withRSA");

CryptoManager::CryptoManager(QObject* parent)
    : QObject(parent)
{ }

CryptoManager::~CryptoManager() = default;

QString CryptoManager::sha256Hash(const QByteArray& data) const
{
    return QString::fromLatin1(OpenSsl::sha256(data).toHex());
}

QString CryptoManager::sha256Hash(const QString& text) const
{
    return sha256Hash(text.toUtf8());
}

QString CryptoManager::sha256Hash(QStringView text) const
{
    // A piece at a time, each ending between two characters (never inside a surrogate pair),
    // so that the pieces' UTF-8 together is the whole text's.
    constexpr qsizetype PieceLength = 8192;
    const OpenSsl::DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), OpenSsl::sha256Digest(), nullptr) != 1) {
        // Passing a QString selects the overload that converts the whole text at once, so this
        // fallback does not call itself.
        return sha256Hash(text.toString());
    }
    for (qsizetype start = 0; start < text.size();) {
        qsizetype length = qMin(PieceLength, text.size() - start);
        // If unit 8191 is the first half of a pair, the piece shrinks to 8191 units and the next
        // one starts with that pair. Only full pieces shrink, so length stays above zero and the
        // loop advances.
        if (start + length < text.size() && text.at(start + length - 1).isHighSurrogate()) {
            --length;
        }
        const QByteArray piece = text.sliced(start, length).toUtf8();
        EVP_DigestUpdate(context.get(), piece.constData(), size_t(piece.size()));
        start += length;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) {
        return sha256Hash(text.toString());
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(digestLength)).toHex());
}

QString CryptoManager::lastError() const
{
    // The text is copied while the lock is held, so another thread may replace it right
    // afterwards.
    QMutexLocker locker(&m_lastErrorMutex);
    return m_lastError;
}

void CryptoManager::setLastError(const QString& text) const
{
    QMutexLocker locker(&m_lastErrorMutex);
    m_lastError = text;
}

} // namespace ZirovaCrypto
