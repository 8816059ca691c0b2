/*
 * Maps each location key to a folder, preferring a stored override to the computed default, and
 * creates the folder when it is looked up. Overrides are read from the settings once, in the
 * constructor, and then served from a map guarded by a mutex. A change updates the map, takes a
 * copy and writes that copy to the settings after the map's lock is released, so lookups do not
 * wait for the disk. A second mutex, taken first, keeps changes and their writes in the same
 * order. Code without a registry can still ask for the defaults through a static method.
 */
#include "core/datapathmanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Stored overrides are found under this name, so renaming it would leave existing ones unread.
const char* const s_overrideGroup = "DataPaths";

// Folder names below the application's data location, by key. UpdateCache lives in the cache
// location and UserDictionary is the data location itself, so both are handled apart.
QString relativeFolder(DataPathManager::PathKey key)
{
    // Data already on disk sits under these names, so changing one makes the program look in a
    // new, empty folder. A key without a case yields empty text, and path() then returns empty
    // text and creates nothing.
    switch (key) {
    case DataPathManager::BlockchainData:
        return QStringLiteral("data");
    case DataPathManager::UserContent:
        return QStringLiteral("ZirovaNet");
    case DataPathManager::ContentCache:
        return QStringLiteral("content_cache");
    case DataPathManager::Logs:
        return QStringLiteral("logs");
    case DataPathManager::Images:
        return QStringLiteral("images");
    case DataPathManager::Keys:
        return QStringLiteral("keys");
    case DataPathManager::Attachments:
        return QStringLiteral("attachments");
    case DataPathManager::AttachmentTransfers:
        return QStringLiteral("attachment_transfers");
    case DataPathManager::SecureSettings:
        return QStringLiteral("secure");
    case DataPathManager::ThirdPartyTools:
        return QStringLiteral("third_party");
    case DataPathManager::Overlay:
        return QStringLiteral("overlay");
    case DataPathManager::Dictionaries:
        return QStringLiteral("dictionaries");
    case DataPathManager::UpdateCache:
    case DataPathManager::UserDictionary:
        break;
    }
    return QString();
}

} // namespace

std::atomic<DataPathManager*> DataPathManager::s_instance { nullptr };

DataPathManager::DataPathManager(QObject* parent)
    : QObject(parent)
{
    // Runs before createInstance publishes the pointer, so other threads do not see a registry
    // whose overrides are still missing.
    loadOverrides();
}

DataPathManager::~DataPathManager()
{
    DataPathManager* self = this;
    // Clears the pointer only if it still refers to this object. A failed exchange writes the
    // current value into its first argument, hence the local copy of this.
    s_instance.compare_exchange_strong(self, nullptr);
}

DataPathManager* DataPathManager::createInstance(QObject* parent)
{
    DataPathManager* existing = s_instance.load();
    if (existing) {
        // The parent argument has no effect here: the registry stays with the parent it was first
        // given.
        return existing;
    }
    auto* registry = new DataPathManager(parent);
    s_instance.store(registry);
    return registry;
}

DataPathManager* DataPathManager::instance()
{
    return s_instance.load();
}

QString DataPathManager::path(PathKey key) const
{
    QString directory;
    {
        // Held only for the map lookup; the file system calls below run without the lock. A key
        // without an override gives empty text, which selects the default.
        QMutexLocker locker(&m_overridesMutex);
        directory = m_overrides.value(key);
    }
    if (directory.isEmpty()) {
        directory = defaultPathFor(key);
    }
    // A folder that already exists is returned as it is. Its permissions are not touched, so the
    // private mode is set only on folders created below.
    if (directory.isEmpty() || QFileInfo::exists(directory)) {
        return directory;
    }
    // mkpath also creates missing parent folders, but the permissions are set on the last folder
    // only. On failure the path is still returned, so callers notice when they try to use it.
    if (!QDir().mkpath(directory)) {
        qWarning().noquote() << "[DataPathManager] Could not create directory:" << directory;
    } else if (isPrivateLocation(key)) {
        // Keys and the encrypted settings are for this account alone.
        QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return directory;
}

bool DataPathManager::isPrivateLocation(PathKey key)
{
    return key == Keys || key == SecureSettings;
}

QString DataPathManager::defaultPath(PathKey key) const
{
    return defaultPathFor(key);
}

// Qt builds both base locations from the application's and organisation's names, so these must be
// set before the first call or the result changes. Keys, for example, becomes the data location
// followed by "/keys".
QString DataPathManager::defaultPathFor(PathKey key)
{
    if (key == UpdateCache) {
        return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/ZirovaNet/updates";
    }
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (key == UserDictionary) {
        return base;
    }
    const QString folder = relativeFolder(key);
    return folder.isEmpty() ? QString() : base + "/" + folder;
}

bool DataPathManager::hasOverride(PathKey key) const
{
    QMutexLocker locker(&m_overridesMutex);
    return m_overrides.contains(key);
}

QString DataPathManager::overridePath(PathKey key) const
{
    QMutexLocker locker(&m_overridesMutex);
    return m_overrides.value(key);
}

void DataPathManager::setOverride(PathKey key, const QString& path)
{
    // A PathKey can hold any number through a cast. An unknown one would be saved here and then
    // rejected by loadOverrides at the next start.
    if (!isKnownKey(key)) {
        qWarning().noquote() << "[DataPathManager] Ignoring override for unknown location" << int(key);
        return;
    }
    // A relative folder would move with the working directory of whoever starts the program.
    if (!path.isEmpty() && QFileInfo(path).isRelative()) {
        qWarning().noquote() << "[DataPathManager] Ignoring relative override for" << labelForKey(key) << ":"
                             << path;
        return;
    }
    // Suppose two threads each make a change. Without this outer lock the first could write its
    // older snapshot after the second had written the newer one, and the second change would be
    // lost at the next start.
    QMutexLocker saveLocker(&m_saveMutex);
    QMap<int, QString> snapshot;
    {
        QMutexLocker locker(&m_overridesMutex);
        if (path.isEmpty()) {
            m_overrides.remove(key);
        } else {
            // Removes doubled separators, dot segments and a trailing slash: "/a/../b/" is stored
            // as "/b". loadOverrides does the same, so both sources give the same form.
            m_overrides.insert(key, QDir::cleanPath(path));
        }
        snapshot = m_overrides;
    }
    saveOverrides(snapshot);
}

void DataPathManager::clearAllOverrides()
{
    // Same lock order as in setOverride; the opposite order in one of them could deadlock.
    QMutexLocker saveLocker(&m_saveMutex);
    {
        QMutexLocker locker(&m_overridesMutex);
        m_overrides.clear();
    }
    saveOverrides({});
    qDebug().noquote() << "[DataPathManager] All overrides cleared";
}

QList<DataPathManager::PathKey> DataPathManager::allKeys()
{
    QList<PathKey> keys;
    // Relies on the enum running without gaps from BlockchainData to UserDictionary, 0 to 13,
    // which gives 14 keys. A key added after UserDictionary needs a new upper bound here and in
    // isKnownKey.
    for (int key = BlockchainData; key <= UserDictionary; ++key) {
        keys.append(static_cast<PathKey>(key));
    }
    return keys;
}

QString DataPathManager::labelForKey(PathKey key)
{
    switch (key) {
    case BlockchainData:
        return QStringLiteral("Blockchain Data");
    case UserContent:
        return QStringLiteral("User Content (Pages)");
    case ContentCache:
        return QStringLiteral("Content Cache");
    case Logs:
        return QStringLiteral("Debug Logs");
    case Images:
        return QStringLiteral("Images");
    case Keys:
        return QStringLiteral("Encryption Keys");
    case Attachments:
        return QStringLiteral("Page Attachments");
    case AttachmentTransfers:
        return QStringLiteral("Attachment Downloads");
    case UpdateCache:
        return QStringLiteral("Update Cache");
    case SecureSettings:
        return QStringLiteral("Secure Settings");
    case ThirdPartyTools:
        return QStringLiteral("Third-Party Tools");
    case Overlay:
        return QStringLiteral("Overlay Network");
    case Dictionaries:
        return QStringLiteral("Dictionaries");
    case UserDictionary:
        return QStringLiteral("User Dictionary");
    }
    return QStringLiteral("Unknown");
}

bool DataPathManager::isKnownKey(int key)
{
    // The numbers are also the names of the stored entries, so renumbering the enum would attach
    // existing overrides to other folders. With the present bounds -1 and 14 are refused.
    return key >= BlockchainData && key <= UserDictionary;
}

void DataPathManager::loadOverrides()
{
    // The default settings store is chosen by the organisation and application names, which must
    // be set before the registry is created.
    QSettings settings;
    settings.beginGroup(s_overrideGroup);
    const QStringList names = settings.childKeys();
    QMap<int, QString> loaded;
    for (const QString& name : names) {
        bool isNumber = false;
        const int key = name.toInt(&isNumber);
        const QString directory = settings.value(name).toString();
        // Entry names are key numbers: "5" is Keys, while "abc" or "14" is skipped. A skipped
        // entry stays in the settings only until the next save, which rewrites the whole group.
        if (!isNumber || !isKnownKey(key)) {
            qWarning().noquote() << "[DataPathManager] Ignoring stored override with unknown key:" << name;
            continue;
        }
        // Applies the rules of setOverride again, because the settings can be edited outside the
        // program.
        if (directory.isEmpty() || QFileInfo(directory).isRelative()) {
            qWarning().noquote()
                << "[DataPathManager] Ignoring stored override that is not an absolute path for"
                << labelForKey(static_cast<PathKey>(key));
            continue;
        }
        loaded.insert(key, QDir::cleanPath(directory));
    }
    settings.endGroup();
    // The finished map is put in place in one step, so the lock is not held while settings are
    // read.
    QMutexLocker locker(&m_overridesMutex);
    m_overrides = loaded;
}

void DataPathManager::saveOverrides(const QMap<int, QString>& overrides) const
{
    QSettings settings;
    // Setting values cannot remove old entries. Without clearing the group first, a removed
    // override would come back at the next start.
    settings.remove(s_overrideGroup);
    settings.beginGroup(s_overrideGroup);
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) {
        settings.setValue(QString::number(it.key()), it.value());
    }
    settings.endGroup();
    // Forces the write now, so that status() can show its failure. A failure is only logged: the
    // change stays in effect in memory but may be gone after a restart.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qWarning().noquote() << "[DataPathManager] Could not write the location overrides to"
                             << settings.fileName();
    }
}
