#pragma once

#include "platform/platformkeystore.h"

#include <QByteArray>
#include <QString>

// The master key in a file ".secure_key" (mode 0600), sealed with AES-256-GCM under a key
// derived from the machine id and the user id, so a copy does not open on another machine or
// for another account. Like the platform's data protection it does not hide the key from the
// administrator of the machine; the file mode keeps other users out.
class FileKeyStore : public PlatformKeyStore
{
public:
    static constexpr const char* FileName = ".secure_key";
    // The store's name() for this kind; a key file always answers, present or not.
    static constexpr const char* StoreName = "file";

    explicit FileKeyStore(const QString& directory);
    // For tests: pretend to be another machine or account.
    FileKeyStore(const QString& directory, const QByteArray& machineId, uint userId);

    QString filePath() const;

    QString name() const override;
    ReadResult readMasterKey(QByteArray& key, QString* errorText = nullptr) override;
    // An existing key file is never overwritten: it is moved aside first.
    bool writeMasterKey(const QByteArray& key, QString* errorText = nullptr) override;
    bool deleteMasterKey(QString* errorText = nullptr) override;

private:
    QByteArray wrappingKey() const;

    QString m_filePath;
    QByteArray m_machineId;
    uint m_userId;
};
