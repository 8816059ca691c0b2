#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class PlatformKeyStore;
class QIODevice;

// The settings service: plain values in the platform settings store ("ZirovaNet"/"UserSettings")
// and encrypted values in "secure_settings.json", whose master key the platform key store keeps.
// Until initializeUserSecurity() has loaded or created a key, "secure" values live in the plain
// store (the degraded mode that short-lived instances use). Safe to use from several threads.
//
// The key can be made or loaded on a worker thread of its own (initializeUserSecurityInBackground):
// meanwhile the key status answers at once (no key yet), and every call that reads or writes a
// value waits until the key is settled, so nothing lands in or comes from the plain store by
// mistake in between.
class SecureSettingsManager : public QObject
{
    Q_OBJECT

public:
    enum KeyStatus { NoKey = 0, ExistingKeyLoaded = 1, NewKeyGenerated = 2, KeyFailed = 3 };
    Q_ENUM(KeyStatus)

    using KeyStoreFactory = std::function<std::unique_ptr<PlatformKeyStore>(const QString& directory)>;

    static constexpr const char* FileName = "secure_settings.json";
    static constexpr const char* EntryPrefix = "encrypted_";
    // Bytes of the key-derivation salt, as written and as the file reader expects it.
    static constexpr int SaltSize = 16;

    explicit SecureSettingsManager(QObject* parent = nullptr);
    ~SecureSettingsManager() override;

    // How later initializeUserSecurity() calls find their key store (tests substitute one);
    // an empty factory restores the platform default.
    static void setKeyStoreFactory(KeyStoreFactory factory);

    // Self-test, then the master key: loaded (1), newly created (2) or failed (3). A settings file
    // that cannot be read with the key is moved aside, never overwritten. Emits keyStatusChanged.
    int initializeUserSecurity();
    // The same on a worker thread; returns at once. keyStatusChanged is emitted from that
    // thread when the key is settled. Does nothing while a key is in use or being settled.
    void initializeUserSecurityInBackground();
    bool isKeyPending() const;
    // Blocks while a key is being settled on the worker thread.
    void waitForPendingKey() const;
    bool hasActiveKey() const;
    int keyStatus() const;
    int encryptionMode() const;
    bool isUserKeyLoaded() const;
    QString getDeviceId() const;

    QVariant getSecureValue(const QString& key, const QVariant& defaultValue = QVariant());
    void setSecureValue(const QString& key, const QVariant& value);
    // Stores a JSON array or object given as its compact text (QJsonDocument::Compact), exactly as
    // setSecureValue stores the QJsonArray or QJsonObject it stands for; getSecureValue gives that
    // back. A caller that keeps its value as text (a long list that changes an element at a time)
    // so spares turning the whole of it into a document and back on every save. Text that does not
    // open and close as an array or object is refused. Without a key, the text goes to the plain
    // store as setSecureValue would put it there.
    void setSecureJson(const QString& key, const QByteArray& compactJson);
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

    // One encrypted entry: its Base64 text exactly as in the file (an unreadable one is kept as it
    // was found) and its name as a JSON string, so that a write only strings the entries together.
    struct StoredEntry
    {
        QByteArray text;
        QByteArray quotedName;
        // The text is not plain Base64 (a damaged entry) and must be escaped in the file.
        bool needsEscaping = false;
    };

    // securesettingsmanager.cpp
    // Where the key store lives; nothing when a key is in use already or the store closes.
    std::optional<QString> keyDirectoryIfNeeded();
    // The key store to settle the key with; null when a key is in use already.
    std::unique_ptr<PlatformKeyStore> keyStoreIfNeeded();
    int settleKey(std::unique_ptr<PlatformKeyStore> keyStore);
    bool usesEncryptedStoreLocked() const;
    QString directoryLocked() const;
    int establishKeyLocked(PlatformKeyStore* keyStore, QString& problem);
    int createNewKeyLocked(PlatformKeyStore& keyStore, QString& problem);
    bool startEmptyStoreLocked(const QByteArray& masterKey);
    void setPlainValueLocked(const QString& key, const QVariant& value);
    bool setSecureValueLocked(const QString& key, const QVariant& value);
    bool storeSealedLocked(const QString& key, std::initializer_list<QByteArrayView> plaintext);
    void wipeKeysLocked();

    // securesettingsmanager_file.cpp
    FileState readFileLocked(const QByteArray& masterKey, QString& problem);
    bool setFileAsideLocked(const QString& reason, QString& problem);
    bool writeFileLocked();
    bool writeFileContentLocked(QIODevice& file) const;
    // base64: the text is known to be Base64 (sealed here), so it is not checked.
    void insertEntryLocked(const QString& name, const QByteArray& text, bool base64);
    QString storedKeyStoreNameLocked() const;

    // securesettingsmanager_crypto.cpp
    static bool deriveKeys(
        const QByteArray& masterKey, const QByteArray& salt, int iterations, DerivedKeys& keys);
    // The entry's text (Base64 of IV, ciphertext and tag) for the plaintext, which may come in
    // parts (sealed as their concatenation); empty on failure.
    static QByteArray sealEntry(
        const DerivedKeys& keys, const QString& entryName, std::initializer_list<QByteArrayView> plaintext);
    static bool openEntry(
        const DerivedKeys& keys, const QString& entryName, const QByteArray& sealed, QByteArray& plaintext);
    static QByteArray keyCheck(const DerivedKeys& keys);
    static QByteArray randomBytes(int count);
    static bool runSelfTest();

    // securesettingsmanager_values.cpp
    // The compact JSON text {"timestamp", "type", "value"} that an entry seals.
    static QByteArray encodeValue(const QVariant& value);
    // The members of that text that come before the value's own text, and the end after it.
    static QByteArray encodedPrefix(const QString& typeName);
    // A JSON value as compact text (a string quoted and escaped).
    static QByteArray jsonText(const QJsonValue& value);
    static QVariant decodeValue(const QJsonObject& entry);
    static QString plainText(const QVariant& value);

    static std::unique_ptr<PlatformKeyStore> createKeyStore(const QString& directory);

    mutable QRecursiveMutex m_mutex;
    std::unique_ptr<QSettings> m_legacySettings;
    QString m_deviceId;
    mutable QString m_directory;
    // Read without the lock, so the status answers while a worker settles the key.
    std::atomic<int> m_keyStatus = NoKey;
    std::atomic<int> m_encryptionMode = 1;
    std::atomic<bool> m_userKeyLoaded = false;
    bool m_closing = false;
    DerivedKeys m_keys;
    QByteArray m_kdfSalt;
    int m_kdfIterations = 0;
    QString m_keyStoreName;
    // "encrypted_<key>" -> its entry; unreadable entries are kept.
    QMap<QString, StoredEntry> m_entries;
    // The key check of m_keys, written into every file.
    QByteArray m_keyCheck;
    // Members of "data" that are not ours to interpret, written back unchanged.
    QJsonObject m_foreignData;

    std::thread m_keyWorker;
    mutable std::mutex m_pendingMutex;
    mutable std::condition_variable m_keySettled;
    bool m_keyPending = false;
};
