/*
 * Runs the peer-facing side of updates: it announces the running version, keeps a record for each
 * announcing peer, picks an update source and decides whether this node serves its own release. An
 * announcement ends in registerPeerVersion, which may make the peer the source and ask it for the
 * signed description; the check timer later drops departed peers and repeats unanswered requests.
 * Incoming messages count only when the id they name belongs to the connection, and refusals are
 * recorded against that connection. m_isUpdateSource ties it together: refreshServedRelease
 * settles it, announcements carry it and file requests depend on it.
 */
#include "update/updatemanager.h"

#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/loggingutils.h"
#include "core/release_keys.h"
#include "core/releasekeyconfig.h"
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "update/binarytrackdownload.h"
#include "update/canonicalmanifest.h"
#include "update/updatefileserver.h"
#include "update/updateinstaller.h"
#include "update/versionmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <utility>

namespace {

QString shortId(const QString& id)
{
    // left() returns the whole string when it is shorter than 8 characters, so short or empty ids
    // need no check.
    return id.left(8);
}

} // namespace

// The order of the steps matters. The version manager needs its crypto and key before
// refreshServedRelease verifies a signature, and the file server must exist before it is handed
// files. Without a network manager the timers and the local release are still set up, but no
// handler is registered and no stored setting is read.
UpdateManager::UpdateManager(NetworkManager* networkManager, QObject* parent, const QString& applicationDirectory)
    : UpdateService(parent)
    , m_networkManager(networkManager)
{
    const QString directory
        = applicationDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : applicationDirectory;
    // An install that a crash interrupted is finished or undone before anything reads the files.
    QString recovery;
    UpdateInstaller(directory).recover(&recovery);
    if (!recovery.isEmpty()) {
        qWarning().noquote() << "[UpdateManager]" << recovery;
    }

    m_versionManager = new VersionManager(directory, this);
    m_updateCheckTimer.setInterval(300000);
    connect(&m_updateCheckTimer, &QTimer::timeout, this, &UpdateManager::onUpdateCheckTimer);
    m_autoUpdateTimer.setInterval(60000);
    connect(&m_autoUpdateTimer, &QTimer::timeout, this, &UpdateManager::onAutoUpdateTimer);
    // Only the interval is set here; the timer is not started. onUpdateCheckTimer also reads this
    // interval as the age at which a request counts as unanswered.
    m_manifestRetryTimer.setInterval(int(ManifestRetryMs));
    connect(&m_manifestRetryTimer, &QTimer::timeout, this, &UpdateManager::onManifestRetryTimer);
    m_downloadTimer.setInterval(10);
    connect(&m_downloadTimer, &QTimer::timeout, this, &UpdateManager::onUpdateDownloadTimer);

    auto* crypto = new ZirovaCrypto::CryptoManager(this);
    m_versionManager->setCryptoManager(crypto);
    // The trusted key is a setting whose default is the built-in release key; nothing skips the
    // check, whatever key is configured.
    m_versionManager->setReleasePublicKey(ReleaseKeyConfig::publicKeyPem());
    if (isVerboseLoggingEnabled()) {
        qDebug().noquote() << "[UpdateManager] Build Track:" << ZirovaRelease::BUILD_TRACK;
        qDebug().noquote() << "[UpdateManager] Update signature verification ENABLED";
    }

    m_fileServer = new UpdateFileServer(directory, this);
    // Comes before any announcement can arrive, because registerPeerVersion uses m_binaryTrack
    // without a null test.
    createBinaryTrackDownload();
    m_versionJsonNeeded = m_versionManager->needsVersionJson();
    if (m_versionJsonNeeded) {
        qDebug().noquote() << "[UpdateManager] version.json is stale/missing — will fetch from a matching peer";
    }

    if (m_networkManager) {
        connect(m_networkManager, &LedgerNetwork::peerConnected, this, [this](const QString& peerId) {
            // Each new peer hears this node's version once, directly; only broadcasts are throttled.
            QTimer::singleShot(AnnouncementDelayMs, Qt::CoarseTimer, this, [this, peerId]() {
                // The peer may have left during the 2-second delay, so the connection is looked up
                // again. The announcement is built at this point too, so it carries the sharing
                // state of now and not that of the moment of connecting.
                if (m_networkManager && m_networkManager->isPeerConnected(peerId)) {
                    m_networkManager->sendMessageToPeer(peerId, versionAnnouncement());
                }
            });
        });
        registerHandlers();
        if (SecureSettingsManager* settings = m_networkManager->secureSettings()) {
            m_sharingWanted = settings->getSecureValue(QStringLiteral("update_seeding_enabled"), SharingByDefault).toBool();
        }
    }
    // Runs after the stored sharing choice is read; earlier it would act on the default and could
    // serve against the user's wish.
    refreshServedRelease();
    m_updateCheckTimer.start();
    if (m_networkManager && m_networkManager->secureSettings()
        && m_networkManager->secureSettings()->getSecureValue(QStringLiteral("auto_update_enabled"), false).toBool()) {
        // This broadcasts the version and runs a check at once, so it comes after
        // refreshServedRelease: the first announcement already says correctly whether this node is
        // a source.
        setAutoUpdateEnabled(true);
    }
    qDebug().noquote() << "[UpdateManager] Initialized. Current version:"
                       << m_versionManager->getCurrentVersion().toString();
}

UpdateManager::~UpdateManager()
{
    // Done in the destructor body, while the members and the child objects still exist.
    settleActiveDownloads();
}

// The list is hashed once and then kept in mutable members, so a caller gets the files as they
// were at that moment, not as they are now.
QList<FileManifest> UpdateManager::localManifest() const
{
    // What this installation holds is always hashed from disk: a listed digest says what the
    // release should be, not what is installed.
    if (!m_localManifestHashed) {
        m_localManifest = m_versionManager->generateManifest(applicationDirectory());
        m_localManifestHashed = true;
        qDebug().noquote() << "[UpdateManager] Generated manifest of the installation with"
                           << m_localManifest.size() << "files";
    }
    return m_localManifest;
}

QString UpdateManager::applicationDirectory() const
{
    return m_versionManager->applicationDirectory();
}

// Empty without a network manager, so callers must not take two equal empty ids for a match.
QString UpdateManager::ownId() const
{
    return m_networkManager ? m_networkManager->getUserId() : QString();
}

// Translates a connection key into the user id behind it; empty when the peer is unknown or there
// is no network.
QString UpdateManager::peerUserId(const QString& peerKey) const
{
    if (!m_networkManager) {
        return QString();
    }
    const std::optional<PeerInfo> info = m_networkManager->getPeerInfo(peerKey);
    return info ? info->userId : QString();
}

// Needs a network manager, which the constructor checks before calling. Most types go straight to
// a member function; file_request is handled inline because its answer goes out through a
// callback.
void UpdateManager::registerHandlers()
{
    const auto on = [this](const char* type, void (UpdateManager::*handler)(const PeerMessage&)) {
        m_networkManager->registerMessageHandler(
            QLatin1String(type), this, [this, handler](const PeerMessage& message) { (this->*handler)(message); });
    };
    on("version_announcement", &UpdateManager::handleVersionAnnouncement);
    on("manifest_request", &UpdateManager::handleManifestRequest);
    on("manifest_response", &UpdateManager::handleManifestResponse);
    on("version_json_request", &UpdateManager::handleVersionJsonRequest);
    on("version_json_response", &UpdateManager::handleVersionJsonResponse);
    on("file_response", &UpdateManager::handleFileData);
    m_networkManager->registerMessageHandler(QStringLiteral("file_request"), this, [this](const PeerMessage& message) {
        // A message meant for another node is dropped without a penalty. The sender is checked
        // only after that, since senderMatches records a rejection when it fails.
        if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("requesterId"))) {
            return;
        }
        if (!m_isUpdateSource) {
            return;
        }
        // Key and user id are copied and captured by value, so the callback does not depend on the
        // message still existing when the chunks are ready.
        const QString peerKey = message.peerKey;
        const QString requester = peerUserId(peerKey);
        // Starts as true so that a refusal which leaves the flag alone still counts against the
        // peer; handleRequest has to clear it for a harmless one.
        bool hostile = true;
        const QString refusal = m_fileServer->handleRequest(peerKey,
            message.body.value(QLatin1String("filename")).toString(),
            message.body.value(QLatin1String("requestId")).toVariant().toLongLong(),
            message.body.value(QLatin1String("chunkIndices")).toArray(),
            [this, peerKey, requester](const QString& filename, qint64 requestId,
                const QList<UpdateFileServer::Chunk>& chunks) {
                if (!m_networkManager) {
                    return;
                }
                for (const UpdateFileServer::Chunk& chunk : chunks) {
                    // Each chunk travels in a message of its own.
                    m_networkManager->sendMessageTextToPeer(peerKey,
                        UpdateFileServer::responseText(ownId(), requester, filename, requestId, chunk),
                        QStringLiteral("file_response"));
                }
            },
            &hostile);
        if (!refusal.isEmpty() && hostile) {
            refuse(message, refusal);
        }
    });
}

// An empty target is rejected explicitly: without a network manager ownId() is empty as well, and
// the two would compare equal.
bool UpdateManager::isAddressedToUs(const PeerMessageBody& body) const
{
    const QString target = body.value(QLatin1String("targetPeerId")).toString();
    return !target.isEmpty() && target == ownId();
}

// The claimed id may be either the connection key or the user id known for that connection. The
// empty test has to come first, because peerUserId gives an empty string for an unknown peer and
// an empty claim would then match it. A failure is not just a false result: it logs and records a
// rejection, so call this once per message.
bool UpdateManager::senderMatches(const PeerMessage& message, const QString& idMember) const
{
    const QString claimed = message.body.value(idMember).toString();
    if (message.peerKey.isEmpty() || claimed.isEmpty()) {
        const_cast<UpdateManager*>(this)->refuse(message, QStringLiteral("message without a sender"));
        return false;
    }
    if (claimed != message.peerKey && claimed != peerUserId(message.peerKey)) {
        const_cast<UpdateManager*>(this)->refuse(message, QStringLiteral("sender id is not the connection's peer"));
        return false;
    }
    return true;
}

// Logs the refusal and counts it against the connection the message came on, not against the id
// written in it, so a peer cannot shift the blame by naming another.
void UpdateManager::refuse(const PeerMessage& message, const QString& reason)
{
    qWarning().noquote() << "[UpdateManager] Refused" << message.type << "from" << shortId(message.peerKey) << "-"
                         << reason;
    if (m_networkManager && !message.peerKey.isEmpty()) {
        m_networkManager->recordRejection(message.peerKey);
    }
}

// Values outside 5 to 3600 seconds are clamped: 2 becomes 5 and 7200 becomes 3600. On a running
// timer the wait starts over with the new interval.
void UpdateManager::setUpdateCheckInterval(int seconds)
{
    const int clamped = qBound(5, seconds, 3600);
    const bool wasRunning = m_updateCheckTimer.isActive();
    m_updateCheckTimer.setInterval(clamped * 1000);
    if (wasRunning && !m_updateCheckTimer.isActive()) {
        m_updateCheckTimer.start();
    }
    qDebug().noquote() << "[UpdateManager] Update check interval changed to" << clamped << "seconds";
}

// Setting the current state again does nothing, so repeated enabling triggers no extra check.
// Enabling checks immediately instead of waiting for the first 60-second tick. The choice is not
// written to the settings here.
void UpdateManager::setAutoUpdateEnabled(bool enabled)
{
    if (enabled == m_autoUpdateEnabled) {
        return;
    }
    m_autoUpdateEnabled = enabled;
    qInfo().noquote() << "[UpdateManager] Fully-automatic updates" << (enabled ? "ENABLED" : "disabled");
    if (enabled) {
        m_autoUpdateTimer.start();
        checkForUpdates();
    } else {
        m_autoUpdateTimer.stop();
    }
}

void UpdateManager::setUpdateCacheDirectory(const QString& directory)
{
    m_cacheDirectory = directory;
}

void UpdateManager::setManifestRetryInterval(int milliseconds)
{
    // The floor of 10 ms keeps a zero or negative value from making the timer fire continuously.
    m_manifestRetryTimer.setInterval(qMax(10, milliseconds));
}

// A directory set by the caller wins, then the data paths, and the generic cache location is used
// only when there is no DataPathManager instance.
QString UpdateManager::getUpdateCacheDir() const
{
    if (!m_cacheDirectory.isEmpty()) {
        return m_cacheDirectory;
    }
    if (DataPathManager* paths = DataPathManager::instance()) {
        return paths->path(DataPathManager::UpdateCache);
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/ZirovaNet/updates");
}

bool UpdateManager::hasInstallerAvailable() const
{
    return m_versionManager && m_versionManager->hasInstaller();
}

QString UpdateManager::getInstallerFilename() const
{
    return m_versionManager ? QFileInfo(m_versionManager->findInstallerPath()).fileName() : QString();
}

void UpdateManager::onAutoUpdateTimer()
{
    if (m_autoUpdateEnabled) {
        checkForUpdates();
    }
}

// The announcement is unforced and so subject to the throttle, while the check runs on every call.
// With automatic updates on, this is called every 60 seconds but broadcasts only about once in ten
// minutes.
void UpdateManager::checkForUpdates()
{
    sendVersionAnnouncement(false);
    onUpdateCheckTimer();
}

void UpdateManager::announceVersion()
{
    sendVersionAnnouncement(true);
}

QJsonObject UpdateManager::versionAnnouncement() const
{
    // Works on a copy, so blanking the signatures leaves the version manager's own data intact.
    // Peers get the signed description separately, by asking for the manifest.
    AppVersion version = m_versionManager->getCurrentVersion();
    version.releaseSignature = ZirovaCrypto::DigitalSignature();
    version.manifestSignature = ZirovaCrypto::DigitalSignature();
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("version_announcement") },
        { QStringLiteral("userId"), ownId() },
        { QStringLiteral("version"), version.toJson() },
        { QStringLiteral("isUpdateSource"), m_isUpdateSource },
        { QStringLiteral("buildTrack"),
            m_networkManager ? m_networkManager->getCurrentBuildTrack() : QString::fromLatin1(ZirovaRelease::BUILD_TRACK) },
        { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() },
    };
}

// Unforced broadcasts are at least 600000 ms apart: after one at time T, a call at T + 599999 is
// dropped and one at T + 600000 goes out. A stored time of 0 means none was sent yet. A forced
// broadcast skips the test but still restarts the window.
void UpdateManager::sendVersionAnnouncement(bool force)
{
    if (!m_networkManager) {
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!force && m_lastAnnouncementTime != 0 && now - m_lastAnnouncementTime < AnnouncementThrottleMs) {
        return;
    }
    m_lastAnnouncementTime = now;
    m_networkManager->broadcastMessage(versionAnnouncement());
}

// Records the announcement first, whatever it offers, then decides two separate things: whether
// the peer can lend the missing sidecar, and whether it becomes the update source. What it says is
// only a claim at this stage; the signed description is requested at the end and has to verify
// before anything is installed.
void UpdateManager::registerPeerVersion(
    const QString& peerId, const AppVersion& version, bool isUpdateSource, const QString& buildTrack)
{
    PeerUpdateInfo& info = m_peerVersions[peerId];
    info.peerId = peerId;
    info.version = version;
    info.buildTrack = buildTrack;
    info.lastSeen = QDateTime::currentMSecsSinceEpoch();
    // Zero marks a record that operator[] has just created. Later announcements leave firstSeen
    // alone, but a peer that was forgotten after disconnecting starts anew.
    if (info.firstSeen == 0) {
        info.firstSeen = info.lastSeen;
    }
    info.isUpdateSource = isUpdateSource;
    Q_EMIT peerVersionDetected(peerId, version);

    const AppVersion current = m_versionManager->getCurrentVersion();
    // A peer of this very build that serves its release can lend this node its sidecar.
    if (m_versionJsonNeeded && isUpdateSource && version.isSameVersion(current) && version.buildHash == current.buildHash
        && m_versionJsonRequestedFrom.isEmpty()) {
        // Asked only while m_versionJsonRequestedFrom is empty, so further matching peers are not
        // asked while a request is on record.
        sendVersionJsonRequest(peerId);
    }
    // While this node presents itself as the other build track, peers of that track are
    // candidates for the other build only, never an update of this one.
    const bool ownTrack = m_networkManager && m_networkManager->shouldAcceptPeerWithTrack(buildTrack)
        && !m_binaryTrack->isActive();
    if (!isUpdateSource || !ownTrack || !m_versionManager->isUpdateAvailable(version, buildTrack)) {
        return;
    }
    // A running download is never redirected. Otherwise only a strictly newer version replaces the
    // current offer: with 1.3 on offer, a second peer announcing 1.3 changes nothing, while one
    // announcing 1.4 becomes the new source.
    if (m_isDownloading || (m_hasAvailableUpdate && version.compare(m_availableVersion) <= 0)) {
        return;
    }
    m_hasAvailableUpdate = true;
    m_availableVersion = version;
    m_updateSourcePeer = peerId;
    qInfo().noquote() << "[UpdateManager] Peer" << shortId(peerId) << "offers version" << version.toString();
    sendManifestRequest(peerId);
}

// Works in a fixed order: forget departed peers, drop an offer whose source is among them, then
// repeat overdue requests. Forgetting a peer also removes its request entry, so the last step does
// not write to it.
void UpdateManager::onUpdateCheckTimer()
{
    if (isVerboseLoggingEnabled()) {
        qDebug().noquote() << "[UpdateManager] Update check: known peers" << m_peerVersions.size();
    }
    if (!m_networkManager) {
        return;
    }
    // Forget peers that are gone, and ask the chosen source again when it has not answered.
    for (auto it = m_peerVersions.begin(); it != m_peerVersions.end();) {
        if (!m_networkManager->isPeerConnected(it.key())) {
            m_manifestRequestTimes.remove(it.key());
            m_manifestRequestsOwed.remove(it.key());
            m_manifestAttempts.remove(it.key());
            it = m_peerVersions.erase(it);
        } else {
            ++it;
        }
    }
    // A download already under way is left alone here even when its source has gone.
    if (m_hasAvailableUpdate && !m_isDownloading && !m_peerVersions.contains(m_updateSourcePeer)) {
        // The flag is cleared as it is read, so the user is told once, and only if they had asked
        // to install this offer.
        if (std::exchange(m_startWhenVerified, false)) {
            reportError(QStringLiteral("The peer that offered version %1 left before its update could be verified. "
                                       "Try again when a peer offers it.")
                            .arg(m_availableVersion.toString()));
        }
        // With the offer cleared, registerPeerVersion no longer compares against it. If 1.4 was
        // lost while this node runs 1.2, a peer announcing 1.3 can be chosen again.
        m_hasAvailableUpdate = false;
        m_availableVersion = AppVersion();
        m_updateSourcePeer.clear();
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_manifestRequestTimes.begin(); it != m_manifestRequestTimes.end(); ++it) {
        // With the default interval of 10000 ms, a request sent 4 seconds ago is left to wait and
        // one sent 11 seconds ago is repeated.
        if (now - it.value() > m_manifestRetryTimer.interval()) {
            sendManifestRequest(it.key());
        }
    }
}

// Applies the choice for this run without storing it. No announcement is sent from here, so peers
// learn of the change from the next one.
void UpdateManager::enableUpdateSharing(bool enable)
{
    m_sharingWanted = enable;
    refreshServedRelease();
}

// Everything served is withdrawn first and m_isUpdateSource is set last, so each early return
// leaves the node serving nothing. Call it again whenever the sharing choice or the sidecar
// changes.
void UpdateManager::refreshServedRelease()
{
    m_isUpdateSource = false;
    m_servedRelease = UpdatePackage();
    m_servedSidecar = QJsonObject();
    m_fileServer->setServedFiles({});
    if (!m_sharingWanted || m_versionManager->needsVersionJson()) {
        return;
    }
    QFile file(m_versionManager->sidecarPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QJsonObject sidecar = QJsonDocument::fromJson(file.readAll()).object();
    const UpdatePackage release = CanonicalManifest::packageFromSidecar(sidecar);
    const AppVersion current = m_versionManager->getCurrentVersion();
    // Serve only a release this node itself can verify, of exactly this build.
    if (!release.version.isSameVersion(current) || release.version.buildHash != current.buildHash
        || !m_versionManager->verifyManifestSignature(release)) {
        qWarning().noquote() << "[UpdateManager] The release description of this build does not verify;"
                             << "not serving updates";
        return;
    }
    // The sidecar is kept as read from disk next to the package parsed from it, so both describe
    // the same verified release.
    m_servedRelease = release;
    m_servedSidecar = sidecar;
    m_fileServer->setServedFiles(release.files);
    m_isUpdateSource = true;
    qInfo().noquote() << "[UpdateManager] Serving release" << current.toString() << "with" << release.files.size()
                      << "files";
}
