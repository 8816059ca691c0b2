#pragma once

#include "overlay/debpackageextractor.h"
#include "overlay/packagedownloadsink.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class LatestFileWriter;
class QNetworkAccessManager;
class QTimer;

// Brings external programs that the node runs but does not contain (the Yggdrasil daemon and
// its control tool) to a usable state, and remembers installations in "tools_state.json".
// A tool is ready at once when the distribution's package provides its executables (version
// "system"). Otherwise the latest release is looked up, and its package is downloaded and
// unpacked only after its SHA-256 matches a value signed with the project's release key; an
// older release, a bad or missing signature or a mismatch is refused and the file deleted.
//
// Split by concern:
//   thirdpartytoolmanager.cpp          catalogue, state file, readiness, system packages
//   thirdpartytoolmanager_install.cpp  release lookup, verified download, unpacking
class ThirdPartyToolManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int RequestTimeoutMs = 30000;
    static constexpr qint64 MetadataCap = 1024 * 1024;
    static constexpr qint64 SignatureCap = 64 * 1024;
    static constexpr qint64 PackageCap = 256 * 1024 * 1024;
    static constexpr qint64 ReadPieceBytes = 512 * 1024;
    static const QString SystemVersion;

    struct AssetCriteria
    {
        QString archiveType;
        QRegularExpression assetPattern;
        QHash<QString, QString> binaries;
    };

    struct ToolDefinition
    {
        QString id;
        QString displayName;
        QString metadataUrl;
        QString licenseName;
        QString licenseUrl;
        QHash<QString, AssetCriteria> assets;
    };

    struct ToolRuntimeState
    {
        bool metadataPending = false;
        bool metadataReady = false;
        QString latestVersion;
        QString installedVersion;
        QString installRoot;
        QHash<QString, QString> binaries;
        QString downloadPath;
        QPointer<QNetworkReply> metadataReply;
        QPointer<QNetworkReply> downloadReply;
        // Writes and hashes the package on a thread of its own.
        QSharedPointer<PackageDownloadSink> downloadSink;
        // Ends a download that has been silent for the transfer time-out.
        QSharedPointer<QTimer> downloadWatchdog;
        QElapsedTimer sinceProgress;
        QJsonArray releaseAssets;
        AssetCriteria selectedAsset;
        QString assetName;
        // The signature is fetched while the package downloads; the package is checked
        // against its signed facts (and only then unpacked) once both are in.
        QPointer<QNetworkReply> signatureReply;
        bool signatureVerified = false;
        QString expectedSha256;
        qint64 expectedSize = -1;
        qint64 bytesReceived = 0;
        bool downloadComplete = false;
        PackageDownloadSink::Outcome downloadOutcome;
        bool failureReported = false;
        // From the verified download until the installation is done or refused.
        bool unpacking = false;
        std::shared_ptr<std::atomic_bool> unpackCancel;
    };

    explicit ThirdPartyToolManager(QObject* parent = nullptr);
    ~ThirdPartyToolManager() override;

    QStringList toolIds() const;
    ToolDefinition toolDefinition(const QString& toolId) const;
    bool isToolReady(const QString& toolId) const;
    QString installedVersion(const QString& toolId) const;
    QString binaryPath(const QString& toolId, const QString& role) const;
    void ensureToolInstalled(const QString& toolId);

    ToolDefinition definitionFor(const QString& toolId) const;
    QString installDirectory(const QString& toolId) const;
    bool needsInstallation(const ToolRuntimeState& state) const;
    const ToolRuntimeState* stateFor(const QString& toolId) const;
    ToolRuntimeState* stateFor(const QString& toolId);
    QString currentPlatformKey() const;
    static QString platformKeyFor(const QString& cpuArchitecture);
    QString stateFilePath() const;
    QString toolsRoot() const { return m_toolsRoot; }

    // Folders searched for a tool's executables from the distribution's package; empty turns
    // the system package off (tests of the download path).
    void setSystemSearchPaths(const QStringList& paths) { m_systemSearchPaths = paths; }
    QStringList systemSearchPaths() const { return m_systemSearchPaths; }
    // Hands the installations to "tools_state.json", which a thread of its own writes whole
    // (through a rename), so the GUI thread never waits for the disk and a crash leaves the old
    // or the new file. Saves are written in order, the latest last; the destructor waits for it.
    void saveAllState() const;
    // Blocks until the state file holds what the last saveAllState handed over.
    void waitForStateWritten() const;
    // Replaces the release document's address of a tool (a setting; tests use a local server).
    void setMetadataUrl(const QString& toolId, const QString& url);
    // How long a request may stay silent before it is given up (tests shorten it).
    void setTransferTimeoutMs(int timeoutMs) { m_transferTimeoutMs = timeoutMs; }
    // Brings an unpacked tool's files and folders to the disk, before the state file may name
    // them; runs on a worker thread. DiskSync::syncTree unless replaced (tests watch or fail it).
    using TreeSync = std::function<bool(const QString& folder, QString* errorText)>;
    void setTreeSync(TreeSync sync) { m_treeSync = std::move(sync); }

    // Whether a lookup or download address may be used: https anywhere, http only to loopback.
    static bool isAllowedUrl(const QUrl& url);
    // "1.10.2" against "1.9": -1, 0 or 1 by numeric parts; texts that are not versions compare
    // as equal to everything, so they never count as older.
    static int compareVersions(const QString& left, const QString& right);

Q_SIGNALS:
    void toolStatusChanged(const QString& toolId, const QString& message);
    void toolDownloadProgress(const QString& toolId, qint64 bytesReceived, qint64 bytesTotal);
    void toolReady(const QString& toolId);
    void toolError(const QString& toolId, const QString& error);

private:
    void registerBuiltInTools();
    ToolDefinition buildYggdrasilDefinition() const;
    void loadPersistedState();
    static bool removePathRecursively(const QString& path);
    // Each wanted executable (role to file name) under root, links passed over; false with the
    // first missing name otherwise.
    static bool locateBinaries(const QHash<QString, QString>& wanted, const QString& root,
        QHash<QString, QString>* found, QString* missing);
    // The executables of the distribution's package, when every one exists.
    bool useSystemPackage(const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition);

    // thirdpartytoolmanager_install.cpp
    void fetchLatestMetadata(const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition);
    void handleMetadataFinished();
    void continueEnsure(const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition);
    void fetchSignature(const QString& toolId, const QString& assetName, const QString& downloadUrl,
        const QString& signatureUrl);
    void startDownload(const QString& toolId, ToolRuntimeState& state, const AssetCriteria& criteria,
        const QString& assetName, const QString& downloadUrl);
    void handleDownloadReadyRead();
    void readDownload(const QString& toolId, ToolRuntimeState& state, bool finalRead);
    void verifyDownload(const QString& toolId, const PackageDownloadSink::Outcome& outcome);
    void handleDownloadFinished();
    void failDownload(const QString& toolId, ToolRuntimeState& state, const QString& error);
    // Stops the download and the signature request and deletes the partial file, for good.
    void abandonDownload(ToolRuntimeState& state);
    void checkSignature(const QString& toolId, const QString& assetName, const QByteArray& statement);
    void installDownloadedArchive(const QString& toolId, ToolRuntimeState& state);
    // What the worker made of a verified package.
    struct PlacedInstall
    {
        DebPackageExtractor::Status status = DebPackageExtractor::Status::Failed;
        // A complete sentence for the user when the installation is not in place.
        QString error;
        // Role to executable, inside the installation.
        QHash<QString, QString> binaries;
    };
    // On a worker thread: unpacks the package beside the target, brings it to the disk, checks
    // its executables, renames it into place and brings that name to the disk too. Only files
    // are touched, so the GUI thread hears once, at the end.
    static PlacedInstall placeInstallation(const QString& packagePath, const QString& target,
        const QHash<QString, QString>& wanted, const QString& displayName, const std::atomic_bool* cancelled,
        const TreeSync& sync);
    void finishInstall(const QString& toolId, const QString& targetRoot, const QString& version,
        const PlacedInstall& placed);
    QString toolIdForReply(QNetworkReply* reply, bool metadata) const;
    QNetworkRequest requestFor(const QUrl& url, bool acceptJson) const;
    void discardDownload(ToolRuntimeState& state);

    QNetworkAccessManager* m_networkManager = nullptr;
    QHash<QString, ToolDefinition> m_definitions;
    QHash<QString, ToolRuntimeState> m_states;
    QString m_toolsRoot;
    QStringList m_systemSearchPaths;
    int m_transferTimeoutMs = RequestTimeoutMs;
    TreeSync m_treeSync;
    // Last: its destructor waits for the state's last write while everything else still exists.
    std::unique_ptr<LatestFileWriter> m_stateWriter;
};
