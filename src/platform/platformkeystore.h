#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Where the master key of the encrypted settings is kept between runs. The default store is
// the desktop's Secret Service when one answers, otherwise a key file bound to this machine
// and account. Tests substitute their own.
class PlatformKeyStore
{
public:
    enum class ReadResult {
        Loaded, // key filled in
        Missing, // no key has been stored yet
        Unreadable, // a key is stored but cannot be opened here (other machine or account, damaged)
        Failed // the store itself did not answer; a key may exist
    };

    virtual ~PlatformKeyStore();

    // A short name for log lines and for remembering which store holds the key.
    virtual QString name() const = 0;
    virtual ReadResult readMasterKey(QByteArray& key, QString* errorText = nullptr) = 0;
    virtual bool writeMasterKey(const QByteArray& key, QString* errorText = nullptr) = 0;
    virtual bool deleteMasterKey(QString* errorText = nullptr) = 0;

    // The Secret Service when it answers within a short time (and the build has libsecret),
    // otherwise the key file in fallbackDirectory. An existing key file keeps being used, so
    // a key never silently moves from one store to the other.
    static std::unique_ptr<PlatformKeyStore> createDefault(const QString& fallbackDirectory);
};
