#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class SecureSettingsManager;

// Where the safety managers keep their records: JSON objects under keys of the encrypted
// settings store, and nowhere else. While the store has no key nothing is read or written (no
// plain-text fallback); keyReady() tells when it has one. A stored value that cannot be read is
// left in place and its key is not written again in this run, so a damaged entry is never
// replaced by an empty table. Only counts and keys are logged, never the records.
class SafetyRecordStore : public QObject
{
    Q_OBJECT

public:
    enum class ReadResult { Read, Missing, Unreadable, NoKey };

    explicit SafetyRecordStore(QObject* parent = nullptr);

    void setSettings(SecureSettingsManager* settings);
    SecureSettingsManager* settings() const;
    bool isReady() const;
    QString deviceId() const;

    // The object under the key; Missing and NoKey leave *object empty.
    ReadResult read(const QString& key, QJsonObject* object);
    // Puts the object under the key and writes the settings file. False without a key, for a
    // key whose stored value could not be read, or when the store is gone.
    bool write(const QString& key, const QJsonObject& object, bool indented = false);

Q_SIGNALS:
    // The store got its key: records can be read and written from now on.
    void keyReady();

private:
    QPointer<SecureSettingsManager> m_settings;
    QSet<QString> m_protectedKeys;
};
