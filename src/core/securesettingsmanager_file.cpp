// The encrypted settings file: one JSON object with the key-derivation parameters, a key check
// and the entries under "data". A file that the loaded key cannot read is moved aside for the
// user to recover, never overwritten.
#include "core/securesettingsmanager.h"

#include "platform/privatefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <openssl/crypto.h>

namespace {

constexpr int s_formatVersion = 1;
constexpr int s_saltSize = 16;
// A settings file holds a few hundred small entries; anything near this size is not ours.
constexpr qint64 s_maximumFileSize = 64 * 1024 * 1024;
constexpr int s_minimumIterations = 1000;
constexpr int s_maximumIterations = 10000000;

} // namespace

SecureSettingsManager::FileState SecureSettingsManager::readFileLocked(
    const QByteArray& masterKey, QString& problem)
{
    QFile file(getSecureSettingsPath());
    if (!file.exists()) {
        return FileState::Missing;
    }
    if (file.size() > s_maximumFileSize) {
        problem = QStringLiteral("the file is larger than any settings file");
        return FileState::Unreadable;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
        return FileState::Unreadable;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        problem = parseError.error != QJsonParseError::NoError ? "not JSON: " + parseError.errorString()
                                                               : QStringLiteral("not a JSON object");
        return FileState::Unreadable;
    }
    const QJsonObject root = document.object();
    const int version = root.value(QStringLiteral("version")).toInt();
    const QByteArray salt
        = QByteArray::fromBase64(root.value(QStringLiteral("kdfSalt")).toString().toLatin1());
    const int iterations = root.value(QStringLiteral("kdfIterations")).toInt();
    const QByteArray storedCheck
        = QByteArray::fromBase64(root.value(QStringLiteral("keyCheck")).toString().toLatin1());
    if (version != s_formatVersion || salt.size() != s_saltSize || iterations < s_minimumIterations
        || iterations > s_maximumIterations || !root.value(QStringLiteral("data")).isObject()) {
        problem = QStringLiteral("unknown version or missing key parameters");
        return FileState::Unreadable;
    }
    DerivedKeys keys;
    if (!deriveKeys(masterKey, salt, iterations, keys)) {
        problem = QStringLiteral("key derivation failed");
        return FileState::Unreadable;
    }
    const QByteArray expectedCheck = keyCheck(keys);
    if (expectedCheck.isEmpty() || storedCheck.size() != expectedCheck.size()
        || CRYPTO_memcmp(expectedCheck.constData(), storedCheck.constData(), size_t(expectedCheck.size()))
            != 0) {
        problem = QStringLiteral("it was encrypted under another key");
        OPENSSL_cleanse(keys.encryptionKey.data(), size_t(keys.encryptionKey.size()));
        OPENSSL_cleanse(keys.authenticationKey.data(), size_t(keys.authenticationKey.size()));
        return FileState::Unreadable;
    }

    QMap<QString, QString> entries;
    QJsonObject foreign;
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1String(EntryPrefix)) && it.value().isString()) {
            entries.insert(it.key(), it.value().toString());
        } else {
            foreign.insert(it.key(), it.value());
        }
    }
    wipeKeysLocked();
    m_keys = keys;
    m_kdfSalt = salt;
    m_kdfIterations = iterations;
    m_entries = entries;
    m_foreignData = foreign;
    return FileState::Readable;
}

QString SecureSettingsManager::storedKeyStoreNameLocked() const
{
    QFile file(getSecureSettingsPath());
    if (file.size() > s_maximumFileSize || !file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("keyStore")).toString();
}

bool SecureSettingsManager::setFileAsideLocked(const QString& reason, QString& problem)
{
    const QString path = getSecureSettingsPath();
    if (!QFileInfo::exists(path)) {
        return true;
    }
    QString error;
    const QString aside = PrivateFile::setAside(path, &error);
    if (aside.isEmpty()) {
        problem = "cannot move the unreadable settings file aside: " + error;
        return false;
    }
    qWarning().noquote() << "[SecureSettingsManager] Settings file could not be read (" + reason
            + "); it was moved to"
                         << aside << "and the settings start from their defaults";
    return true;
}

bool SecureSettingsManager::writeFileLocked()
{
    QJsonObject data = m_foreignData;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        data.insert(it.key(), it.value());
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), s_formatVersion);
    root.insert(QStringLiteral("deviceId"), m_deviceId);
    root.insert(QStringLiteral("keyStore"), m_keyStoreName);
    root.insert(QStringLiteral("kdf"), QStringLiteral("PBKDF2-HMAC-SHA256"));
    root.insert(QStringLiteral("kdfIterations"), m_kdfIterations);
    root.insert(QStringLiteral("kdfSalt"), QString::fromLatin1(m_kdfSalt.toBase64()));
    root.insert(QStringLiteral("keyCheck"), QString::fromLatin1(keyCheck(m_keys).toBase64()));
    root.insert(QStringLiteral("data"), data);

    QString error;
    if (!PrivateFile::write(
            getSecureSettingsPath(), QJsonDocument(root).toJson(QJsonDocument::Indented), &error)) {
        qCritical().noquote() << "[SecureSettingsManager] Could not write" << getSecureSettingsPath() << ":"
                              << error;
        return false;
    }
    return true;
}
