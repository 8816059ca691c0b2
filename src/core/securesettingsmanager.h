#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class PlatformKeyStore;

// The settings service: plain values in the platform settings store ("ZirovaNet"/"UserSettings")
// and encrypted values in "secure_settings.json", whose master key the platform key store keeps.
// Until initializeUserSecurity() has loaded or created a key, "secure" values live in the plain
// store (the degraded mode that short-lived instances use). Safe to use from several threads.
class SecureSettingsManager : public QObject
{
    Q_OBJECT

public:
    enum KeyStatus { NoKey = 0, ExistingKeyLoaded = 1, NewKeyGenerated = 2, KeyFailed = 3 };
    Q_ENUM(KeyStatus)

    using KeyStoreFactory = std::function<std::unique_ptr<PlatformKeyStore>(const QString& directory)>;

    static constexpr const char* FileName = "secure_settings.json";
    static constexpr const char* EntryPrefix = "encrypted_";

    explicit SecureSettingsManager(QObject* parent = nullptr);
    ~SecureSettingsManager() override;

    // How later initializeUserSecurity() calls find their key store (tests substitute one);
    // an empty factory restores the platform default.
    static void setKeyStoreFactory(KeyStoreFactory factory);

    // Self-test, then the master key: loaded (1), newly created (2) or failed (3). A settings file
    // that cannot be read with the key is moved aside, never overwritten. Emits keyStatusChanged.
    int initializeUserSecurity();
    bool hasActiveKey() const;
    int keyStatus() const;
    int encryptionMode() const;
    bool isUserKeyLoaded() const;
    QString getDeviceId() const;

    QVariant getSecureValue(const QString& key, const QVariant& defaultValue = QVariant());
    void setSecureValue(const QString& key, const QVariant& value);
    bool containsSecureKey(const QString& key);
    void removeSecureKey(const QString& key);
    QStringList getAllSecureKeys() const;

    QVariant getPlainValue(const QString& key, const QVariant& defaultValue = QVariant());
    void setPlainValue(const QString& key, const QVariant& value);

    void sync();
    bool migrateFromPlainSettings();
    QString getSecureSettingsPath() const;

Q_SIGNALS:
    void keyStatusChanged(int status);

private:
    struct DerivedKeys
    {
        QByteArray encryptionKey;
        QByteArray authenticationKey;
    };

    enum class FileState { Missing, Readable, Unreadable };

    // securesettingsmanager.cpp
    bool usesEncryptedStoreLocked() const;
    QString directoryLocked() const;
    int establishKeyLocked(QString& problem);
    int createNewKeyLocked(PlatformKeyStore& keyStore, QString& problem);
    bool startEmptyStoreLocked(const QByteArray& masterKey);
    void setPlainValueLocked(const QString& key, const QVariant& value);
    bool setSecureValueLocked(const QString& key, const QVariant& value);
    void wipeKeysLocked();

    // securesettingsmanager_file.cpp
    FileState readFileLocked(const QByteArray& masterKey, QString& problem);
    bool setFileAsideLocked(const QString& reason, QString& problem);
    bool writeFileLocked();
    QString storedKeyStoreNameLocked() const;

    // securesettingsmanager_crypto.cpp
    static bool deriveKeys(
        const QByteArray& masterKey, const QByteArray& salt, int iterations, DerivedKeys& keys);
    static QByteArray sealEntry(
        const DerivedKeys& keys, const QString& entryName, const QByteArray& plaintext);
    static bool openEntry(
        const DerivedKeys& keys, const QString& entryName, const QByteArray& sealed, QByteArray& plaintext);
    static QByteArray keyCheck(const DerivedKeys& keys);
    static QByteArray randomBytes(int count);
    static bool runSelfTest();

    // securesettingsmanager_values.cpp
    static QJsonObject encodeValue(const QVariant& value);
    static QVariant decodeValue(const QJsonObject& entry);
    static QString plainText(const QVariant& value);

    static std::unique_ptr<PlatformKeyStore> createKeyStore(const QString& directory);

    mutable QRecursiveMutex m_mutex;
    std::unique_ptr<QSettings> m_legacySettings;
    QString m_deviceId;
    mutable QString m_directory;
    int m_keyStatus = NoKey;
    int m_encryptionMode = 1;
    bool m_userKeyLoaded = false;
    bool m_closing = false;
    DerivedKeys m_keys;
    QByteArray m_kdfSalt;
    int m_kdfIterations = 0;
    QString m_keyStoreName;
    // "encrypted_<key>" -> Base64 entry, exactly as in the file; unreadable entries are kept.
    QMap<QString, QString> m_entries;
    // Members of "data" that are not ours to interpret, written back unchanged.
    QJsonObject m_foreignData;
};
