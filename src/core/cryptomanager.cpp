#include "cryptomanager.h"

#include "opensslhandles.h"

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

QString CryptoManager::lastError() const
{
    QMutexLocker locker(&m_lastErrorMutex);
    return m_lastError;
}

void CryptoManager::setLastError(const QString& text) const
{
    QMutexLocker locker(&m_lastErrorMutex);
    m_lastError = text;
}

} // namespace ZirovaCrypto
