#pragma once

#include "network/peermessagebody.h"
#include "network/updateservice.h"
#include "update/appversion.h"
#include "update/updatedownload.h"
#include "update/updatepackage.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

class BinaryTrackDownload;
class NetworkManager;
class UpdateFileServer;
class VersionManager;
struct PeerMessage;

// One peer's announced version, as this node recorded it.
struct PeerUpdateInfo
{
    QString peerId;
    AppVersion version;
    QString buildTrack;
    QList<FileManifest> manifest;
    qint64 firstSeen = 0;
    qint64 lastSeen = 0;
    bool isUpdateSource = false;
};

// Keeps this node up to date from its peers without a server. It announces the running version,
// records what peers announce, asks a peer with a newer release for its manifest, accepts the
// manifest only when it verifies against the release public key ("release/publicKeyPem") and
// is newer than this build, fetches the changed files in chunks from that peer, checks every
// file, installs all or none (UpdateInstaller) and restarts into the new version (Relauncher).
// While the node runs a signed release and the user has not switched sharing off, it serves that
// release's files (UpdateFileServer) and its signing sidecar to peers.
//
// Every update message belongs to the connection it came on: the id written in it must be that
// connection's peer, and limits, rejections and bans count per connection.
//
// Split by concern:
//   updatemanager.cpp           construction, settings, announcements and the peer registry
//   updatemanager_exchange.cpp  manifest and sidecar exchange
//   updatemanager_transfer.cpp  downloading files
//   updatemanager_install.cpp   installing and restarting
//   updatemanager_binarytrack.cpp  fetching the other build track's executable
class UpdateManager : public UpdateService
{
    Q_OBJECT

public:
    static constexpr int AnnouncementDelayMs = 2000;
    static constexpr qint64 AnnouncementThrottleMs = 600000;
    static constexpr int MaximumChunksPerRequest = 50;
    static constexpr int MaximumActiveFiles = 10;
    static constexpr int MaximumChunksInFlight = 64; // 16 MiB across all files
    static constexpr qint64 ChunkExpiryMs = 30000;
    // Complete fetches of a file after the first whose digest did not match.
    static constexpr int MaximumRefetches = 2;
    // An unanswered request for a release's signed description is sent again after this long
    // (one can be lost on a link still being set up), up to this many requests in all.
    static constexpr qint64 ManifestRetryMs = 10000;
    static constexpr int ManifestRequestAttempts = 6;
    // How often the resume record of a file being downloaded is brought up to date.
    static constexpr qint64 RecordIntervalMs = 1000;

    UpdateManager(NetworkManager* networkManager, QObject* parent,
        const QString& applicationDirectory = QString());
    ~UpdateManager() override;

    VersionManager* getVersionManager() const { return m_versionManager; }
    bool hasUpdateAvailable() const override { return m_hasAvailableUpdate; }
    AppVersion getAvailableVersion() const { return m_availableVersion; }
    bool isAutoUpdateEnabled() const { return m_autoUpdateEnabled; }
    bool isUpdateSource() const { return m_isUpdateSource; }
    // Whether a node offers its own signed release to peers while the user has not chosen: it
    // does, so a node that runs a new release passes it on. The settings page shows the same.
    static constexpr bool SharingByDefault = true;
    bool isDownloading() const { return m_isDownloading; }
    // The latest release a peer offered on its own that was refused (offerRefused), as said to
    // whoever looks after this computer's updates; empty while none was.
    QString refusedOfferNotice() const { return m_refusedOfferNotice; }
    UpdatePackage pendingUpdate() const { return m_pendingUpdate; }
    // What this installation holds, hashed from disk when first asked for.
    QList<FileManifest> localManifest() const;
    QString applicationDirectory() const;

    void setUpdateCheckInterval(int seconds);
    void setAutoUpdateEnabled(bool enabled);
    // Where downloaded files are kept (default: the update cache of the data paths).
    void setUpdateCacheDirectory(const QString& directory);
    // How long an unanswered description request waits before it is sent again (tests shorten it).
    void setManifestRetryInterval(int milliseconds);
    QString getUpdateCacheDir() const;
    bool hasInstallerAvailable() const;
    QString getInstallerFilename() const;

    // ---- announcements and sources (updatemanager.cpp) ----
    void checkForUpdates() override;
    void announceVersion();
    void sendVersionAnnouncement(bool force);
    void registerPeerVersion(
        const QString& peerId, const AppVersion& version, bool isUpdateSource, const QString& buildTrack);
    // Serving follows the user's stored choice ("update_seeding_enabled", on unless stored
    // false) and needs a verified release of this build.
    void enableUpdateSharing(bool enable) override;

    // ---- exchange (updatemanager_exchange.cpp) ----
    void sendManifestRequest(const QString& peerId);
    void sendVersionJsonRequest(const QString& peerId);

    // ---- transfer (updatemanager_transfer.cpp) ----
    void startUpdate() override;
    void pauseUpdate();
    void resumeUpdate();
    // Stops the download and deletes this update's files only.
    void cancelUpdate();

    // ---- the other build track (updatemanager_binarytrack.cpp) ----
    // Fetches the other build's executable (debug true: the debug build) from a peer serving it
    // into targetPath; it is made executable only once it matches the release-signed
    // description of the version that peer announced. Reported through the binaryTrack signals.
    void downloadBinaryTrack(bool debug, const QString& targetPath);
    void cancelBinaryTrackDownload();
    bool isBinaryTrackDownloadActive() const;
    // Tests shorten the discovery wait and the step time-out.
    void setBinaryTrackTimings(int discoveryWaitMs, int stepTimeoutMs);

    // ---- installing (updatemanager_install.cpp) ----
    // Installs the downloaded update all or none; true when the new version is in place.
    bool applyUpdate();
    // Starts the installed version once this process has quit, then quits.
    void restartNow();

Q_SIGNALS:
    void updateAvailableVersion(const AppVersion& version, const QString& description);
    void downloadStarted(int totalFiles, qint64 totalBytes);
    void fileDownloadStarted(const QString& filename, qint64 size);
    void fileDownloadProgress(
        const QString& filename, qint64 bytesReceived, qint64 bytesTotal, double speedKBps, int etaSeconds);
    void fileDownloadComplete(const QString& filename, bool success);
    void updateComplete(const QString& message);
    void peerVersionDetected(const QString& peerId, const AppVersion& version);
    void binaryTrackDownloadStarted(const QString& track);
    void binaryTrackDownloadProgress(int percentage, qint64 bytesReceived, qint64 bytesTotal);
    void binaryTrackDownloadComplete(bool success, const QString& binaryPath);
    void binaryTrackDownloadError(const QString& error);
    // A peer offered a release on its own and it was refused (its signature, its version, its
    // files). Nobody here asked for it, and whoever uses the computer can do nothing about it:
    // a notice for the settings' update section and the log, never an error in front of the
    // user. A refusal of a release the user asked to install is an updateError instead.
    void offerRefused(const QString& notice);

private:
    // updatemanager.cpp
    void registerHandlers();
    // The connection's peer when the id the message names is that peer; else refused.
    bool senderMatches(const PeerMessage& message, const QString& idMember) const;
    void refuse(const PeerMessage& message, const QString& reason);
    bool isAddressedToUs(const PeerMessageBody& body) const;
    QString ownId() const;
    QString peerUserId(const QString& peerKey) const;
    void onUpdateCheckTimer();
    void onManifestRetryTimer();
    void onAutoUpdateTimer();
    QJsonObject versionAnnouncement() const;
    void refreshServedRelease();

    // updatemanager_exchange.cpp
    void handleVersionAnnouncement(const PeerMessage& message);
    void handleManifestRequest(const PeerMessage& message);
    void handleManifestResponse(const PeerMessage& message);
    void handleVersionJsonRequest(const PeerMessage& message);
    void handleVersionJsonResponse(const PeerMessage& message);
    void reportError(const QString& text);
    void reportRefusedOffer(const QString& notice);

    // updatemanager_binarytrack.cpp
    void createBinaryTrackDownload();
    QStringList updateSourcesOfTrack(const QString& track) const;

    // updatemanager_transfer.cpp
    void handleFileData(const PeerMessage& message);
    void processUpdateQueue();
    void requestChunks(UpdateDownload& download);
    void sendFileRequest(const QString& peerId, const QString& filename, qint64 requestId, const QJsonArray& indices);
    void onUpdateDownloadTimer();
    void startAssembly(UpdateDownload& download);
    void finishFile(UpdateDownload& download);
    void onFileAssembled(const QString& filename, quint64 assembly, const QString& sha256, const QString& error);
    // Brings the resume records of the active files up to date, waits for their writers and
    // keeps the files they finished intact.
    void settleActiveDownloads();
    // Puts a file whose whole digest matched in place of what the cache held under its name.
    bool keepFinishedFile(const QString& filename) const;
    // Has the file's writer record the chunks it holds, for a later download to resume from.
    void savePartialDownload(const UpdateDownload& download) const;
    void checkUpdateCompletion();
    void abandonUpdate(const QString& reason);
    QString updateFolder() const;
    QString cachedFilePath(const QString& filename) const;
    // What of a download is already in the cache at cachedPath: chunks that still hash as
    // recorded. Reads and hashes files only, so it runs on a worker thread.
    static bool loadPartialDownload(UpdateDownload& download, const QString& cachedPath);
    // Sets the download of m_pendingUpdate going once the cache has been looked through.
    void beginDownloads(const QList<UpdateDownload>& toFetch, const QSet<QString>& finished);
    void emitProgress(const UpdateDownload& download);

    NetworkManager* m_networkManager = nullptr;
    VersionManager* m_versionManager = nullptr;
    UpdateFileServer* m_fileServer = nullptr;
    BinaryTrackDownload* m_binaryTrack = nullptr;
    bool m_hasAvailableUpdate = false;
    AppVersion m_availableVersion;
    UpdatePackage m_pendingUpdate;
    UpdatePackage m_releasePackage; // the whole verified release being fetched (all its files)
    QHash<QString, PeerUpdateInfo> m_peerVersions;
    QString m_updateSourcePeer;
    QList<UpdateDownload> m_downloadQueue;
    QHash<QString, UpdateDownload> m_activeDownloads;
    QSet<QString> m_finishedFiles;
    bool m_isDownloading = false;
    bool m_isDownloadPaused = false;
    bool m_startWhenVerified = false; // asked to install an offer whose description is still being checked
    bool m_isUpdateSource = false;
    bool m_sharingWanted = SharingByDefault;
    UpdatePackage m_servedRelease; // this build's own verified release, when it has one
    QJsonObject m_servedSidecar;
    // Hashing every installed file (the executable is megabytes) is left until a release
    // offer needs it, instead of holding up the start-up; see localManifest().
    mutable QList<FileManifest> m_localManifest;
    mutable bool m_localManifestHashed = false;
    QHash<QString, qint64> m_manifestRequestTimes; // the last request to a peer that has not answered
    QHash<QString, int> m_manifestRequestsOwed;   // requests sent to a peer and not answered yet
    QHash<QString, int> m_manifestAttempts;       // requests since its last answer or the user's ask
    QTimer m_manifestRetryTimer;
    QString m_versionJsonRequestedFrom;
    bool m_versionJsonNeeded = false;
    qint64 m_nextRequestId = 1;
    quint64 m_nextAssembly = 1;
    qint64 m_lastChunkTime = 0;
    qint64 m_downloadStartTime = 0;
    quint64 m_downloadRound = 0; // names the latest startUpdate, whose cache scan may still run
    qint64 m_totalBytes = 0;
    QString m_cacheDirectory;
    QTimer m_updateCheckTimer;
    QTimer m_downloadTimer;
    QTimer m_autoUpdateTimer;
    bool m_autoUpdateEnabled = false;
    qint64 m_lastAnnouncementTime = 0;
    QHash<QString, qint64> m_lastSecurityWarningTimes;
    QString m_refusedOfferNotice;
};
