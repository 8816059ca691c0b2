// The encrypted settings file: one JSON object with the key-derivation parameters, a key check
// and the entries under "data". A file that the loaded key cannot read is moved aside for the
// user to recover, never overwritten.
#include "core/securesettingsmanager.h"

#include "platform/privatefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonParseError>

#include <openssl/crypto.h>

#include <algorithm>

namespace {

constexpr int s_formatVersion = 1;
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
    if (version != s_formatVersion || salt.size() != SecureSettingsManager::SaltSize
        || iterations < s_minimumIterations || iterations > s_maximumIterations
        || !root.value(QStringLiteral("data")).isObject()) {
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

    wipeKeysLocked();
    m_keys = keys;
    m_keyCheck = expectedCheck;
    m_kdfSalt = salt;
    m_kdfIterations = iterations;
    m_entries.clear();
    m_foreignData = QJsonObject();
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1String(EntryPrefix)) && it.value().isString()) {
            insertEntryLocked(it.key(), it.value().toString().toUtf8(), false);
        } else {
            m_foreignData.insert(it.key(), it.value());
        }
    }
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

void SecureSettingsManager::insertEntryLocked(const QString& name, const QByteArray& text, bool base64)
{
    StoredEntry& entry = m_entries[name];
    if (entry.quotedName.isEmpty()) {
        entry.quotedName = jsonText(name);
    }
    entry.text = text;
    // Anything but Base64 (a damaged entry from the file) may hold what JSON must escape.
    entry.needsEscaping = !base64 && !std::all_of(text.cbegin(), text.cend(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=';
    });
}

bool SecureSettingsManager::writeFileContentLocked(QIODevice& file) const
{
    // The same layout as an indented QJsonDocument, written by hand: the entries are Base64
    // already, and passing hundreds of kilobytes of it through a document (and UTF-16) to write
    // it again unchanged would cost far more than sealing it did. Small pieces are gathered;
    // a large entry goes to the file straight from where it is kept.
    constexpr qsizetype largeEntry = 16 * 1024;
    QJsonObject header;
    header.insert(QStringLiteral("version"), s_formatVersion);
    header.insert(QStringLiteral("deviceId"), m_deviceId);
    header.insert(QStringLiteral("keyStore"), m_keyStoreName);
    header.insert(QStringLiteral("kdf"), QStringLiteral("PBKDF2-HMAC-SHA256"));
    header.insert(QStringLiteral("kdfIterations"), m_kdfIterations);
    header.insert(QStringLiteral("kdfSalt"), QString::fromLatin1(m_kdfSalt.toBase64()));
    header.insert(QStringLiteral("keyCheck"), QString::fromLatin1(m_keyCheck.toBase64()));
    const QByteArray headerText = QJsonDocument(header).toJson(QJsonDocument::Indented);

    QByteArray pending = "{\n    \"data\": {";
    bool written = true;
    const auto writeOut = [&file, &written](QByteArrayView bytes) {
        written = written && file.write(bytes.data(), bytes.size()) == bytes.size();
    };
    const char* separator = "\n        ";
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        pending += separator;
        pending += it->quotedName;
        pending += ": ";
        if (it->needsEscaping) {
            pending += jsonText(QString::fromUtf8(it->text));
        } else if (it->text.size() >= largeEntry) {
            pending += '"';
            writeOut(pending);
            writeOut(it->text);
            pending = "\"";
        } else {
            pending += '"';
            pending += it->text;
            pending += '"';
        }
        separator = ",\n        ";
    }
    for (auto it = m_foreignData.constBegin(); it != m_foreignData.constEnd(); ++it) {
        // An entry of the same name replaces what was there.
        if (!m_entries.contains(it.key())) {
            pending += separator;
            pending += jsonText(it.key()) + ": " + jsonText(it.value());
            separator = ",\n        ";
        }
    }
    pending += "\n    },\n";
    // The header's own members follow its opening brace and line break.
    pending += QByteArrayView(headerText).sliced(2);
    writeOut(pending);
    return written;
}

bool SecureSettingsManager::writeFileLocked()
{
    QString error;
    if (!PrivateFile::write(
            getSecureSettingsPath(), [this](QIODevice& file) { return writeFileContentLocked(file); }, &error)) {
        qCritical().noquote() << "[SecureSettingsManager] Could not write" << getSecureSettingsPath() << ":"
                              << error;
        return false;
    }
    return true;
}
