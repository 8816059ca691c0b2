#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

// Process-wide registry of the folders where the application keeps its data. Each location has a
// computed default and an optional user override; overrides live in the default settings store
// (group "DataPaths", one entry per key number) and take effect for every later lookup.
class DataPathManager : public QObject
{
    Q_OBJECT

public:
    enum PathKey {
        BlockchainData = 0,
        UserContent = 1,
        ContentCache = 2,
        Logs = 3,
        Images = 4,
        Keys = 5,
        Attachments = 6,
        AttachmentTransfers = 7,
        UpdateCache = 8,
        SecureSettings = 9,
        ThirdPartyTools = 10,
        Overlay = 11,
        Dictionaries = 12,
        UserDictionary = 13
    };
    Q_ENUM(PathKey)

    // Creates the registry as a child of parent unless one exists; returns the registry.
    static DataPathManager* createInstance(QObject* parent);
    // The registry, or null before it has been created (and after it has been destroyed).
    static DataPathManager* instance();

    ~DataPathManager() override;

    // Override when one is stored, else the default; the folder is created when missing.
    QString path(PathKey key) const;
    QString defaultPath(PathKey key) const;
    // The computed default of a key, for code that runs without a registry. Creates nothing.
    static QString defaultPathFor(PathKey key);
    bool hasOverride(PathKey key) const;
    // The stored override, or empty text when there is none. Creates nothing.
    QString overridePath(PathKey key) const;
    // An empty path removes the key's override. Relative paths are refused.
    void setOverride(PathKey key, const QString& path);
    void clearAllOverrides();

    static QList<PathKey> allKeys();
    // Locations only this account may read (keys, encrypted settings): made with mode 0700.
    static bool isPrivateLocation(PathKey key);
    static QString labelForKey(PathKey key);

private:
    explicit DataPathManager(QObject* parent);

    void loadOverrides();
    void saveOverrides(const QMap<int, QString>& overrides) const;
    static bool isKnownKey(int key);

    static std::atomic<DataPathManager*> s_instance;

    // Held across a change and its write to the settings, so the file always ends with the
    // newest set; taken before m_overridesMutex.
    QMutex m_saveMutex;
    mutable QMutex m_overridesMutex;
    QMap<int, QString> m_overrides;
};
