/*
 * Reads and writes JSON records through a SecureSettingsManager, which it can use only while a key
 * is loaded. A record that read() finds but cannot parse is remembered in m_protectedKeys, and
 * write() then refuses that key, so the stored data is not overwritten. That protection only
 * starts with a read, so a record should be read before it is first written.
 */
#include "safety/safetyrecordstore.h"

#include "core/securesettingsmanager.h"

#include <QJsonDocument>
#include <QVariant>

SafetyRecordStore::SafetyRecordStore(QObject* parent)
    : QObject(parent)
{ }

void SafetyRecordStore::setSettings(SecureSettingsManager* settings)
{
    // Without this, a replaced manager would go on triggering keyReady.
    if (m_settings) {
        disconnect(m_settings, nullptr, this, nullptr);
    }
    m_settings = settings;
    // The protected keys describe the previous manager's records, so they are forgotten even when
    // the same manager is set again.
    m_protectedKeys.clear();
    if (m_settings) {
        connect(m_settings, &SecureSettingsManager::keyStatusChanged, this, [this](int status) {
            // Loading an existing key and creating a new one both count as ready; other statuses
            // are not passed on.
            if (status == SecureSettingsManager::ExistingKeyLoaded
                || status == SecureSettingsManager::NewKeyGenerated) {
                Q_EMIT keyReady();
            }
        });
    }
}

SecureSettingsManager* SafetyRecordStore::settings() const
{
    return m_settings;
}

bool SafetyRecordStore::isReady() const
{
    return m_settings && m_settings->hasActiveKey() && m_settings->isUserKeyLoaded();
}

QString SafetyRecordStore::deviceId() const
{
    return m_settings ? m_settings->getDeviceId() : QString();
}

// The object must not be null. It is emptied first, so a result other than Read leaves it empty.
// NoKey is kept apart from Missing, so a caller does not take a locked store for an absent record.
SafetyRecordStore::ReadResult SafetyRecordStore::read(const QString& key, QJsonObject* object)
{
    *object = QJsonObject();
    if (!isReady()) {
        return ReadResult::NoKey;
    }
    if (!m_settings->containsSecureKey(key)) {
        return ReadResult::Missing;
    }
    const QVariant value = m_settings->getSecureValue(key);
    bool readable = false;
    // A record can come back as a JSON object, as a variant map or as JSON text, the last being
    // what an indented write stores. Text whose top level is an array counts as unreadable.
    if (value.metaType().id() == QMetaType::QJsonObject) {
        *object = value.toJsonObject();
        readable = true;
    } else if (value.metaType().id() == QMetaType::QVariantMap) {
        *object = QJsonObject::fromVariantMap(value.toMap());
        readable = true;
    } else if (value.isValid()) {
        const QByteArray bytes = value.metaType().id() == QMetaType::QByteArray
            ? value.toByteArray()
            : value.toString().toUtf8();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            *object = document.object();
            readable = true;
        }
    }
    if (!readable) {
        // The key stays protected until setSettings is called, even if a later read succeeds.
        m_protectedKeys.insert(key);
        qWarning().noquote() << "[SafetyRecordStore] The stored value of" << key
                             << "cannot be read. It is kept as it is, and changes to it are not saved "
                                "in this session.";
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

// False means that nothing was written, because no key is loaded or the key is protected. True
// means that the value was handed to the settings and sync() was called.
bool SafetyRecordStore::write(const QString& key, const QJsonObject& object, bool indented)
{
    if (!isReady()) {
        return false;
    }
    if (m_protectedKeys.contains(key)) {
        qWarning().noquote() << "[SafetyRecordStore] Not saving" << key
                             << "over a stored value that could not be read.";
        return false;
    }
    if (indented) {
        m_settings->setSecureValue(key, QJsonDocument(object).toJson(QJsonDocument::Indented));
    } else {
        m_settings->setSecureValue(key, QVariant(object));
    }
    m_settings->sync();
    return true;
}
