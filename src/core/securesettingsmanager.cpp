/*
 * Keeps named values either sealed under keys derived from a master key or, while no such key is
 * in use, as plain text in QSettings. Key set-up reads or creates the master key in a key store,
 * on the caller's thread or on a worker, and then opens the settings file or starts an empty one.
 * Calls that read or write values first wait for a pending worker, then take m_mutex and let
 * usesEncryptedStoreLocked() choose the store. Methods ending in "Locked" expect the caller to
 * hold m_mutex.
 */
#include "core/securesettingsmanager.h"

#include "core/datapathmanager.h"
#include "core/installationidentity.h"
#include "platform/filekeystore.h"
#include "platform/platformkeystore.h"

#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/crypto.h>

#include <exception>

namespace {

constexpr int s_masterKeySize = 32;
// Used when a new store is started, and kept in m_kdfIterations next to the salt it was used with.
constexpr int s_kdfIterations = 100000;

QMutex s_factoryMutex;
SecureSettingsManager::KeyStoreFactory s_keyStoreFactory;

// OPENSSL_cleanse is not optimised away, as a plain memset before a release may be. data()
// detaches a shared buffer, so the wipe reaches the key bytes only when no other QByteArray still
// shares them.
void wipe(QByteArray& bytes)
{
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace

SecureSettingsManager::SecureSettingsManager(QObject* parent)
    : QObject(parent)
    , m_legacySettings(
          std::make_unique<QSettings>(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings")))
    , m_deviceId(InstallationIdentity::deviceId())
{ }

SecureSettingsManager::~SecureSettingsManager()
{
    // The worker takes m_mutex in settleKey(), so it must be joined before the lock below; the
    // other order would leave both waiting for each other. The join also keeps the object alive as
    // long as the worker uses it.
    if (m_keyWorker.joinable()) {
        m_keyWorker.join();
    }
    QMutexLocker locker(&m_mutex);
    m_closing = true;
    if (usesEncryptedStoreLocked()) {
        writeFileLocked();
    }
    if (m_legacySettings) {
        m_legacySettings->sync();
    }
    wipeKeysLocked();
    m_entries.clear();
}

// Replaces the source of key stores for the whole process; an empty factory brings back the
// platform's default.
void SecureSettingsManager::setKeyStoreFactory(KeyStoreFactory factory)
{
    QMutexLocker locker(&s_factoryMutex);
    s_keyStoreFactory = std::move(factory);
}

std::unique_ptr<PlatformKeyStore> SecureSettingsManager::createKeyStore(const QString& directory)
{
    KeyStoreFactory factory;
    {
        // Only the copy is made under the lock. The factory itself runs after it is released, so a
        // slow key store does not hold up other users of the factory, and the factory may itself
        // call setKeyStoreFactory().
        QMutexLocker locker(&s_factoryMutex);
        factory = s_keyStoreFactory;
    }
    return factory ? factory(directory) : PlatformKeyStore::createDefault(directory);
}

// Does the whole set-up before it returns. The key store is found before settleKey() takes the
// lock, and the signal goes out after the lock is released, so a slot is free to read values.
int SecureSettingsManager::initializeUserSecurity()
{
    waitForPendingKey();
    const int status = settleKey(keyStoreIfNeeded());
    Q_EMIT keyStatusChanged(status);
    return status;
}

void SecureSettingsManager::initializeUserSecurityInBackground()
{
    waitForPendingKey();
    // Found here, on the caller's thread, where the path registry lives.
    const std::optional<QString> directory = keyDirectoryIfNeeded();
    // Nothing to do while closing or when an encrypted store is already in use; no signal is
    // emitted in that case.
    if (!directory) {
        return;
    }
    // A worker that has finished stays joinable until joined, and assigning a new thread over a
    // joinable one ends the process through std::terminate.
    if (m_keyWorker.joinable()) {
        m_keyWorker.join();
    }
    {
        // Set before the thread starts, so a value asked for right after this method returns
        // already waits for the key instead of going to the plain store.
        const std::lock_guard<std::mutex> pending(m_pendingMutex);
        m_keyPending = true;
    }
    m_keyWorker = std::thread([this, directory = *directory] {
        // Finding the key store may ask a desktop service: done before the lock is taken.
        const int status = settleKey(createKeyStore(directory));
        {
            // The flag is cleared before the signal is emitted: a directly connected slot runs on
            // this worker thread, and reading a value there would otherwise wait for the worker
            // itself. Receivers living in other threads get the signal queued under the default
            // connection type.
            const std::lock_guard<std::mutex> pending(m_pendingMutex);
            m_keyPending = false;
        }
        m_keySettled.notify_all();
        Q_EMIT keyStatusChanged(status);
    });
}

bool SecureSettingsManager::isKeyPending() const
{
    const std::lock_guard<std::mutex> pending(m_pendingMutex);
    return m_keyPending;
}

void SecureSettingsManager::waitForPendingKey() const
{
    std::unique_lock<std::mutex> pending(m_pendingMutex);
    // Returns at once when no worker is pending; the condition is checked again after each
    // wake-up, so a spurious one does no harm.
    m_keySettled.wait(pending, [this] { return !m_keyPending; });
}

std::optional<QString> SecureSettingsManager::keyDirectoryIfNeeded()
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || usesEncryptedStoreLocked()) {
        return std::nullopt;
    }
    return directoryLocked();
}

// Null can mean that no key store is needed. settleKey() copes with that, because it looks at the
// store only when no encrypted store is in use.
std::unique_ptr<PlatformKeyStore> SecureSettingsManager::keyStoreIfNeeded()
{
    const std::optional<QString> directory = keyDirectoryIfNeeded();
    return directory ? createKeyStore(*directory) : nullptr;
}

// Decides under the lock what the key set-up came to and records it. The encrypted store comes
// into use only with the last assignment, m_keyStatus, as usesEncryptedStoreLocked() asks for the
// mode, the loaded flag and the status together. When closing has begun, nothing changes and the
// former status is returned.
int SecureSettingsManager::settleKey(std::unique_ptr<PlatformKeyStore> keyStore)
{
    int status = KeyFailed;
    {
        QMutexLocker locker(&m_mutex);
        if (m_closing) {
            return m_keyStatus;
        }
        if (usesEncryptedStoreLocked()) {
            // Asked again (the settings window's "generate keys"): the key in use stays, with
            // whatever has not been written yet.
            status = ExistingKeyLoaded;
        } else {
            QString problem;
            status = establishKeyLocked(keyStore.get(), problem);
            if (status == KeyFailed) {
                // A set-up that stopped half-way may have left keys or entries in memory; they are
                // dropped here so that none of them mixes with a later attempt.
                wipeKeysLocked();
                m_entries.clear();
                m_foreignData = QJsonObject();
                m_userKeyLoaded = false;
                qCritical().noquote() << "[SecureSettingsManager] Key set-up failed:" << problem
                                      << "- values stay in the plain settings store";
            } else {
                m_userKeyLoaded = true;
                m_encryptionMode = 1;
                qDebug().noquote() << "[SecureSettingsManager]"
                                   << (status == ExistingKeyLoaded ? "Existing master key loaded from"
                                                                   : "New master key generated in")
                                   << "the" << m_keyStoreName << "key store";
            }
        }
        m_keyStatus = status;
    }
    return status;
}

// Leads from the key store's answer to a usable settings file. A loaded key opens the file, or
// starts an empty one if there is none to read; a missing or unreadable key is replaced by a new
// one; a store that fails to answer changes nothing. On KeyFailed, problem holds the reason for
// the log.
int SecureSettingsManager::establishKeyLocked(PlatformKeyStore* keyStore, QString& problem)
{
    if (!runSelfTest()) {
        problem = QStringLiteral("the cipher self-test failed");
        return KeyFailed;
    }
    if (!keyStore) {
        problem = QStringLiteral("no key store is available");
        return KeyFailed;
    }
    QByteArray masterKey;
    QString storeError;
    const PlatformKeyStore::ReadResult result = keyStore->readMasterKey(masterKey, &storeError);
    switch (result) {
    case PlatformKeyStore::ReadResult::Loaded: {
        m_keyStoreName = keyStore->name();
        QString fileProblem;
        FileState state = readFileLocked(masterKey, fileProblem);
        if (state == FileState::Unreadable) {
            // If the unreadable file cannot be set aside, set-up stops here, before an empty store
            // is written.
            if (!setFileAsideLocked(fileProblem, problem)) {
                wipe(masterKey);
                return KeyFailed;
            }
            state = FileState::Missing;
        }
        // A readable file skips the right-hand side. Otherwise the empty store is written at once,
        // so a folder that cannot be written shows up now and not at the first save.
        const bool ready
            = state == FileState::Readable || (startEmptyStoreLocked(masterKey) && writeFileLocked());
        // Wiped before the result is looked at, so success and failure both leave no master key in
        // this buffer.
        wipe(masterKey);
        if (!ready) {
            problem = QStringLiteral("cannot start an empty settings file");
            return KeyFailed;
        }
        return ExistingKeyLoaded;
    }
    case PlatformKeyStore::ReadResult::Missing: {
        // A key kept by a store that does not answer now is not lost: wait for it. A key file
        // always answers, so a missing one is really gone.
        const QString holder = storedKeyStoreNameLocked();
        // Three cases go on to a new key: no holder is recorded, the holder is this same store, or
        // the holder is the key file. With any other holder, set-up fails and the recorded key
        // keeps its chance to come back.
        if (!holder.isEmpty() && holder != keyStore->name()
            && holder != QLatin1String(FileKeyStore::StoreName)) {
            problem = QStringLiteral("the master key is kept by the %1 key store, which is not available now")
                          .arg(holder);
            return KeyFailed;
        }
        return createNewKeyLocked(*keyStore, problem);
    }
    case PlatformKeyStore::ReadResult::Unreadable:
        qWarning().noquote() << "[SecureSettingsManager] The stored master key cannot be opened here:"
                             << storeError;
        return createNewKeyLocked(*keyStore, problem);
    // Unlike Unreadable, this says nothing about the key itself, so no new key is made and the
    // settings file stays as it is for a later attempt.
    case PlatformKeyStore::ReadResult::Failed:
        break;
    }
    problem = "the " + keyStore->name() + " key store did not answer: " + storeError;
    return KeyFailed;
}

// The order protects existing data: the new key must be in the key store before the old settings
// file is moved. If the store refuses the key, the file has not been touched. An empty result from
// randomBytes() counts as failure and is never handed to the store.
int SecureSettingsManager::createNewKeyLocked(PlatformKeyStore& keyStore, QString& problem)
{
    QByteArray masterKey = randomBytes(s_masterKeySize);
    QString storeError;
    if (masterKey.isEmpty() || !keyStore.writeMasterKey(masterKey, &storeError)) {
        wipe(masterKey);
        problem = "cannot store a new master key in the " + keyStore.name() + " key store: " + storeError;
        return KeyFailed;
    }
    m_keyStoreName = keyStore.name();
    // Whatever the old key protected can no longer be read; keep it for the user, out of the way.
    const bool ready = setFileAsideLocked(QStringLiteral("its master key is gone"), problem)
        && startEmptyStoreLocked(masterKey) && writeFileLocked();
    wipe(masterKey);
    if (!ready) {
        // setFileAsideLocked() may have given its own reason; the general one is used only when a
        // later step failed without any.
        if (problem.isEmpty()) {
            problem = QStringLiteral("cannot start an empty settings file");
        }
        return KeyFailed;
    }
    return NewKeyGenerated;
}

// Prepares an empty store under a fresh random salt, so the same master key gives other derived
// keys than before. Every step that can fail comes before the first member changes; a false result
// therefore leaves the current keys and entries as they were. Writing the file is left to the
// caller.
bool SecureSettingsManager::startEmptyStoreLocked(const QByteArray& masterKey)
{
    const QByteArray salt = randomBytes(SecureSettingsManager::SaltSize);
    DerivedKeys keys;
    if (salt.isEmpty() || !deriveKeys(masterKey, salt, s_kdfIterations, keys)) {
        return false;
    }
    // Every write carries the check; a file without one would not open again.
    const QByteArray check = keyCheck(keys);
    if (check.isEmpty()) {
        return false;
    }
    // Assigning new keys would only let go of the old buffers, not overwrite them, so they are
    // wiped first.
    wipeKeysLocked();
    m_keys = keys;
    m_kdfSalt = salt;
    m_kdfIterations = s_kdfIterations;
    m_keyCheck = check;
    m_entries.clear();
    m_foreignData = QJsonObject();
    return true;
}

void SecureSettingsManager::wipeKeysLocked()
{
    wipe(m_keys.encryptionKey);
    wipe(m_keys.authenticationKey);
}

// The one test that decides between the two stores. After a failed set-up m_encryptionMode may
// still be 1 from earlier, which is why the loaded flag and the status are asked for as well.
bool SecureSettingsManager::usesEncryptedStoreLocked() const
{
    return m_encryptionMode == 1 && m_userKeyLoaded
        && (m_keyStatus == ExistingKeyLoaded || m_keyStatus == NewKeyGenerated);
}

// The first answer is kept, so a path registry created later does not move the store. Without a
// registry the default folder is used, and created here if needed.
QString SecureSettingsManager::directoryLocked() const
{
    if (m_directory.isEmpty()) {
        if (DataPathManager* registry = DataPathManager::instance()) {
            m_directory = registry->path(DataPathManager::SecureSettings);
        } else {
            m_directory = DataPathManager::defaultPathFor(DataPathManager::SecureSettings);
            QDir().mkpath(m_directory);
        }
    }
    return m_directory;
}

bool SecureSettingsManager::hasActiveKey() const
{
    return m_keyStatus == ExistingKeyLoaded || m_keyStatus == NewKeyGenerated;
}

int SecureSettingsManager::keyStatus() const
{
    return m_keyStatus;
}

int SecureSettingsManager::encryptionMode() const
{
    return m_encryptionMode;
}

bool SecureSettingsManager::isUserKeyLoaded() const
{
    return m_userKeyLoaded;
}

QString SecureSettingsManager::getDeviceId() const
{
    return m_deviceId;
}

// A missing key gives the default silently; text that cannot be decoded, opened or parsed gives
// the default with a warning, so callers cannot tell these cases apart by the result. Exceptions
// are logged and end the same way.
QVariant SecureSettingsManager::getSecureValue(const QString& key, const QVariant& defaultValue)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    try {
        if (!usesEncryptedStoreLocked()) {
            return getPlainValue(key, defaultValue);
        }
        const QString name = EntryPrefix + key;
        const auto entry = m_entries.constFind(name);
        if (entry == m_entries.constEnd()) {
            return defaultValue;
        }
        // Strict decoding: a foreign character makes the whole text invalid, where the default
        // mode would skip it and hand altered bytes to openEntry().
        const auto decoded
            = QByteArray::fromBase64Encoding(entry->text, QByteArray::AbortOnBase64DecodingErrors);
        QByteArray plaintext;
        if (!decoded || !openEntry(m_keys, name, *decoded, plaintext)) {
            qWarning().noquote() << "[SecureSettingsManager] Failed to decrypt value for key:" << key;
            return defaultValue;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parseError);
        // The decrypted bytes are wiped before the parse result is judged, so the error return is
        // covered too.
        wipe(plaintext);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning().noquote() << "[SecureSettingsManager] JSON parse error for key:" << key
                                 << parseError.errorString();
            return defaultValue;
        }
        return decodeValue(document.object());
    } catch (const std::exception& exception) {
        qWarning().noquote() << "[SecureSettingsManager] Exception retrieving secure value:"
                             << exception.what();
    }
    return defaultValue;
}

// Returns nothing and lets no std::exception out: a value that could not be stored shows only in
// the log. Once closing has begun, values are dropped.
void SecureSettingsManager::setSecureValue(const QString& key, const QVariant& value)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (m_closing) {
        return;
    }
    try {
        if (usesEncryptedStoreLocked()) {
            setSecureValueLocked(key, value);
        } else {
            setPlainValueLocked(key, value);
        }
    } catch (const std::exception& exception) {
        qWarning().noquote() << "[SecureSettingsManager] Exception storing secure value:" << exception.what();
    }
}

bool SecureSettingsManager::setSecureValueLocked(const QString& key, const QVariant& value)
{
    QByteArray plaintext = encodeValue(value);
    const bool stored = storeSealedLocked(key, { plaintext });
    wipe(plaintext);
    return stored;
}

// Stores JSON text without parsing it, so getSecureValue() later returns it like a value set
// through setSecureValue(). The caller must pass valid JSON; only the outer brackets are checked
// here.
void SecureSettingsManager::setSecureJson(const QString& key, const QByteArray& compactJson)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (m_closing) {
        return;
    }
    // "[1,2]" passes as an array, while "[1}", an empty text or one with a leading space is
    // neither and is refused.
    const bool array = compactJson.startsWith('[') && compactJson.endsWith(']');
    const bool object = compactJson.startsWith('{') && compactJson.endsWith('}');
    if (!array && !object) {
        qWarning().noquote() << "[SecureSettingsManager] Failed to encrypt value for key:" << key
                             << "(not the text of a JSON array or object)";
        return;
    }
    try {
        if (usesEncryptedStoreLocked()) {
            // Sealed in three parts, as encodeValue would lay out the parsed value, with no copy of
            // the text.
            const QByteArray prefix
                = encodedPrefix(array ? QStringLiteral("QJsonArray") : QStringLiteral("QJsonObject"));
            // The final "}" closes the object that the prefix opened. The list holds only views,
            // so prefix and compactJson must live until the call returns, as they do here.
            storeSealedLocked(key, { prefix, compactJson, "}" });
        } else {
            setPlainValueLocked(key, QString::fromUtf8(compactJson));
        }
    } catch (const std::exception& exception) {
        qWarning().noquote() << "[SecureSettingsManager] Exception storing secure value:" << exception.what();
    }
}

// Empty text from sealEntry() means failure; the entry already stored under this name then stays
// as it was.
bool SecureSettingsManager::storeSealedLocked(const QString& key, std::initializer_list<QByteArrayView> plaintext)
{
    const QString name = EntryPrefix + key;
    const QByteArray text = sealEntry(m_keys, name, plaintext);
    if (text.isEmpty()) {
        qWarning().noquote() << "[SecureSettingsManager] Failed to encrypt value for key:" << key;
        return false;
    }
    insertEntryLocked(name, text, true);
    return true;
}

// Looks only for the name and decrypts nothing, so true does not promise that the value can be
// read.
bool SecureSettingsManager::containsSecureKey(const QString& key)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (usesEncryptedStoreLocked()) {
        return m_entries.contains(EntryPrefix + key);
    }
    return m_legacySettings && m_legacySettings->contains(key);
}

// Removes the key from the store in use only; with the encrypted store active, a plain copy of the
// same name stays. The encrypted file is not written by this method.
void SecureSettingsManager::removeSecureKey(const QString& key)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (usesEncryptedStoreLocked()) {
        m_entries.remove(EntryPrefix + key);
    } else if (m_legacySettings) {
        m_legacySettings->remove(key);
    }
}

QStringList SecureSettingsManager::getAllSecureKeys() const
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (!usesEncryptedStoreLocked()) {
        return m_legacySettings ? m_legacySettings->allKeys() : QStringList();
    }
    QStringList keys;
    // Cutting off the prefix gives back the names callers used, ready to be passed to
    // getSecureValue().
    const qsizetype prefixLength = qstrlen(EntryPrefix);
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        keys.append(it.key().mid(prefixLength));
    }
    return keys;
}

QVariant SecureSettingsManager::getPlainValue(const QString& key, const QVariant& defaultValue)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (!m_legacySettings) {
        qCritical().noquote()
            << "[SecureSettingsManager] CRITICAL: m_legacySettings is null! Cannot get plain value "
               "for key:"
            << key;
        return defaultValue;
    }
    // A stored value and a valid default both go through plainText(), so the caller gets the same
    // form either way.
    if (!m_legacySettings->contains(key)) {
        // A null default keeps a missing key recognisable, as in the encrypted store.
        return defaultValue.isValid() ? QVariant(plainText(defaultValue)) : QVariant();
    }
    return QVariant(plainText(m_legacySettings->value(key)));
}

void SecureSettingsManager::setPlainValue(const QString& key, const QVariant& value)
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (m_closing) {
        return;
    }
    setPlainValueLocked(key, value);
}

void SecureSettingsManager::setPlainValueLocked(const QString& key, const QVariant& value)
{
    if (!m_legacySettings) {
        qCritical().noquote()
            << "[SecureSettingsManager] CRITICAL: m_legacySettings is null! Cannot set plain value "
               "for key:"
            << key;
        return;
    }
    m_legacySettings->setValue(key, plainText(value));
    // QSettings may delay its writes; syncing first makes the status below tell whether this value
    // reached the disk.
    m_legacySettings->sync();
    if (m_legacySettings->status() != QSettings::NoError) {
        qCritical().noquote() << "[SecureSettingsManager] Could not write the plain settings store"
                              << m_legacySettings->fileName();
    }
}

void SecureSettingsManager::sync()
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (usesEncryptedStoreLocked()) {
        writeFileLocked();
    }
    if (m_legacySettings) {
        m_legacySettings->sync();
    }
}

// Copies plain values into the encrypted store and leaves the plain ones in place. It can be run
// again, since names already stored are skipped.
bool SecureSettingsManager::migrateFromPlainSettings()
{
    waitForPendingKey();
    QMutexLocker locker(&m_mutex);
    if (!usesEncryptedStoreLocked() || !m_legacySettings) {
        qWarning().noquote()
            << "[SecureSettingsManager] Cannot migrate plain settings without an encryption key";
        return false;
    }
    bool allCopied = true;
    const QStringList keys = m_legacySettings->allKeys();
    for (const QString& key : keys) {
        // A value already kept encrypted is newer than its plain copy.
        if (m_entries.contains(EntryPrefix + key)) {
            continue;
        }
        allCopied &= setSecureValueLocked(key, QVariant(plainText(m_legacySettings->value(key))));
    }
    // The write comes first in the condition, so it happens even when a value failed: of three
    // keys with one that cannot be sealed, two are saved and the result is false.
    return writeFileLocked() && allCopied;
}

// Does not wait for a pending key, as the path does not depend on it, but the first call may
// create the folder through directoryLocked().
QString SecureSettingsManager::getSecureSettingsPath() const
{
    QMutexLocker locker(&m_mutex);
    return QDir(directoryLocked()).filePath(QString::fromLatin1(FileName));
}
