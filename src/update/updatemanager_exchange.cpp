// Version announcements received, and the manifest and sidecar exchange.
#include "update/updatemanager.h"

#include "network/networkmanager.h"
#include "update/binarytrackdownload.h"
#include "update/canonicalmanifest.h"
#include "update/manifestresponse.h"
#include "update/versionmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>

#include <utility>

// Turns announcements into known peer versions and carries out both sides of the manifest and
// sidecar exchange. A manifest request is recorded per peer and repeated by a timer; the answer
// has to match such a record, then pass the signature, version and file checks before it becomes
// the pending update or goes to the binary track download. The sidecar exchange is for a node that
// lacks the signed description of the version it already runs. Handlers first check the addressee
// or the sender, and only a node that is an update source answers requests.
void UpdateManager::handleVersionAnnouncement(const PeerMessage& message)
{
    if (!senderMatches(message, QStringLiteral("userId"))
        || !m_networkManager->checkMessageRateLimit(message.peerKey, message.type)) {
        return;
    }
    const QJsonObject& body = message.body;
    registerPeerVersion(message.peerKey, AppVersion::fromJson(body.value(QLatin1String("version")).toObject()),
        body.value(QLatin1String("isUpdateSource")).toBool(false), body.value(QLatin1String("buildTrack")).toString());
}

// Three records are kept per peer: when it was last asked, how many answers it still owes and how
// many tries were made. They are separate because the first answer ends the tries, while answers
// to repeated requests may still follow.
void UpdateManager::sendManifestRequest(const QString& peerId)
{
    if (!m_networkManager) {
        return;
    }
    m_manifestRequestTimes.insert(peerId, QDateTime::currentMSecsSinceEpoch());
    m_manifestRequestsOwed[peerId] += 1;
    m_manifestAttempts[peerId] += 1;
    // One timer serves all peers. Starting it while it runs would begin its interval afresh and
    // put off the peers already waiting.
    if (!m_manifestRetryTimer.isActive()) {
        m_manifestRetryTimer.start();
    }
    m_networkManager->sendMessageToPeer(peerId,
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("manifest_request") },
            { QStringLiteral("requesterId"), ownId() },
            { QStringLiteral("targetPeerId"), peerUserId(peerId) },
            { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() },
        });
}

// Repeats requests that have stayed unanswered for a full interval, up to ManifestRequestAttempts
// per peer, and stops the timer once no peer is left to wait for. When the tries are used up, an
// error is reported only if an install is waiting for exactly this peer.
void UpdateManager::onManifestRetryTimer()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The timer's period is also the age at which a request counts as late. With a period of 10 s,
    // a request sent 4 s before a tick is left alone and becomes due at the next one, when it is
    // 14 s old.
    const qint64 interval = m_manifestRetryTimer.interval();
    QStringList due;
    bool waiting = false;
    for (auto it = m_manifestRequestTimes.cbegin(); it != m_manifestRequestTimes.cend(); ++it) {
        const QString& peer = it.key();
        if (now - it.value() < interval) {
            waiting = true;
        } else if (m_manifestAttempts.value(peer) < ManifestRequestAttempts) {
            // A peer that is gone is forgotten by the check timer; until then it is asked again
            // if it comes back.
            waiting = true;
            if (m_networkManager && m_networkManager->isPeerConnected(peer)) {
                // Collected here and sent after the loop, because sendManifestRequest() inserts
                // into the very container being walked.
                due.append(peer);
            }
        } else if (peer == m_updateSourcePeer && std::exchange(m_startWhenVerified, false)) {
            reportError(QStringLiteral("The peer that offered version %1 did not send its signed description after %2 "
                                       "requests, so nothing was downloaded. Press \"Install Update\" to ask it again.")
                            .arg(m_availableVersion.toString())
                            .arg(ManifestRequestAttempts));
        }
    }
    for (const QString& peer : std::as_const(due)) {
        qInfo().noquote() << "[UpdateManager] Asking" << peer.left(8) << "again for its release description";
        sendManifestRequest(peer);
    }
    if (!waiting) {
        m_manifestRetryTimer.stop();
    }
}

// Sends the whole served release, whatever version the requester runs; the receiver works out for
// itself which files differ. A node that is not an update source stays silent, which the requester
// sees as an unanswered request.
void UpdateManager::handleManifestRequest(const PeerMessage& message)
{
    if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("requesterId"))
        || !m_networkManager->checkMessageRateLimit(message.peerKey, message.type)) {
        return;
    }
    if (!m_isUpdateSource) {
        return;
    }
    QJsonArray files;
    for (const FileManifest& file : m_servedRelease.files) {
        files.append(file.toJson());
    }
    // This is a copy, so blanking its two signatures leaves the served release intact. The
    // release's signature goes out in the separate signature field.
    AppVersion identity = m_servedRelease.version;
    identity.releaseSignature = ZirovaCrypto::DigitalSignature();
    identity.manifestSignature = ZirovaCrypto::DigitalSignature();
    m_networkManager->sendMessageToPeer(message.peerKey,
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("manifest_response") },
            { QStringLiteral("senderId"), ownId() },
            { QStringLiteral("targetPeerId"), peerUserId(message.peerKey) },
            { QStringLiteral("manifest"), files },
            { QStringLiteral("signature"), m_servedRelease.signature.toJson() },
            { QStringLiteral("releaseDate"), AppVersion::dateTimeText(m_servedRelease.releaseDate) },
            // The signature covers the notes and the version too, so both travel with it.
            { QStringLiteral("releaseNotes"), m_servedRelease.releaseNotes },
            { QStringLiteral("version"), identity.toJson() },
            { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() },
        });
}

void UpdateManager::reportError(const QString& text)
{
    qWarning().noquote() << "[UpdateManager]" << text;
    Q_EMIT updateError(text);
}

// Used for offers nobody asked to install: the text is kept in m_refusedOfferNotice and announced
// by a signal of its own, not as an update error.
void UpdateManager::reportRefusedOffer(const QString& notice)
{
    qWarning().noquote() << "[UpdateManager]" << notice;
    m_refusedOfferNotice = notice;
    Q_EMIT offerRefused(notice);
}

// The checks run in a fixed order: was it requested, is it signed, does the signature verify, is
// it the announced version, is it newer, are its files valid and present. Nothing from the package
// is stored as an update until it has passed them.
void UpdateManager::handleManifestResponse(const PeerMessage& message)
{
    if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("senderId"))
        || !m_networkManager->checkMessageRateLimit(message.peerKey, message.type)) {
        return;
    }
    const QString peer = message.peerKey;
    // Two requests to a slow peer make this 2. The first answer lowers it to 1 and is processed;
    // the second removes the entry and is dropped quietly below, since the request time is already
    // gone; a third finds 0 and is refused.
    const int owed = m_manifestRequestsOwed.value(peer);
    if (owed <= 0) {
        refuse(message, QStringLiteral("manifest that was not requested"));
        return;
    }
    if (owed == 1) {
        m_manifestRequestsOwed.remove(peer);
    } else {
        m_manifestRequestsOwed.insert(peer, owed - 1);
    }
    if (!m_manifestRequestTimes.contains(peer)) {
        // A slow peer answering a request that was sent again after its first answer came:
        // asked for, so not held against it, and nothing new.
        return;
    }
    m_manifestRequestTimes.remove(peer);
    m_manifestAttempts.remove(peer);
    const UpdatePackage package = ManifestResponse::read(message.body);

    // Common exit for a failed check. It withdraws a waiting install, so a later manifest does not
    // start a download unasked, and tells the binary track download, which may be waiting for this
    // peer.
    const auto reject = [&](const QString& reason) {
        refuse(message, reason);
        const bool installAsked = std::exchange(m_startWhenVerified, false);
        m_binaryTrack->manifestRefused(peer, reason);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString notice = QStringLiteral("An update offered by peer %1 was refused: %2.").arg(peer.left(8), reason);
        // An install the user asked for always hears why it did not start. An offer nobody asked
        // for is noted, one notice a minute per peer, so a hostile peer cannot flood anyone.
        if (installAsked) {
            // Recording the time here also holds back the quieter notice for the next minute.
            m_lastSecurityWarningTimes.insert(peer, now);
            reportError(notice);
        } else if (now - m_lastSecurityWarningTimes.value(peer) > 60000) {
            // A peer without an entry reads as time 0, so its first refusal is reported. A
            // held-back refusal does not move the time: after a notice at 0 s, one at 30 s is
            // dropped and one at 61 s is shown.
            m_lastSecurityWarningTimes.insert(peer, now);
            reportRefusedOffer(notice);
        }
    };
    if (!package.signature.isValid()) {
        reject(QStringLiteral("its release description is not signed"));
        return;
    }
    if (!m_versionManager->verifyManifestSignature(package)) {
        reject(QStringLiteral("its signature does not match the release key"));
        return;
    }
    // A peer with no entry yields a default PeerUpdateInfo to compare against. The build hash is
    // compared as well, so another build under the same version number is turned away.
    const PeerUpdateInfo announced = m_peerVersions.value(peer);
    if (!package.version.isSameVersion(announced.version) || package.version.buildHash != announced.version.buildHash) {
        reject(QStringLiteral("it is not the version the peer announced"));
        return;
    }
    // The other build track's release need not be newer: it is checked against exactly the
    // version its peer announced.
    const bool otherBuild = m_binaryTrack->isActive() && peer == m_binaryTrack->sourcePeer();
    const AppVersion current = m_versionManager->getCurrentVersion();
    // A result of 0 is refused too: an offer of the running version is not an update.
    if (!otherBuild && package.version.compare(current) <= 0) {
        reject(QStringLiteral("it is not newer than the running version %1").arg(current.toString()));
        return;
    }
    if (!ManifestResponse::listsValidFiles(package)) {
        reject(QStringLiteral("it lists an invalid file"));
        return;
    }
    if (package.files.isEmpty()) {
        reject(QStringLiteral("it lists no files"));
        return;
    }
    // Leaves before the fields of the ordinary update are touched, so fetching the other track
    // does not replace a pending update.
    if (otherBuild) {
        m_binaryTrack->takeManifest(peer, package);
        return;
    }
    // A running download keeps its package. Exchanging m_pendingUpdate now would change the
    // expected files and, through updateFolder(), the folder they are written to.
    if (m_isDownloading) {
        return;
    }

    m_peerVersions[peer].manifest = package.files;
    m_peerVersions[peer].isUpdateSource = true;
    // The full package is kept beside the pending one, whose file list is cut down to the changed
    // files below. applyUpdate() builds the sidecar from the full one.
    m_releasePackage = package;
    m_pendingUpdate = package;
    const QList<FileManifest> installed = localManifest();
    m_pendingUpdate.files = VersionManager::getChangedFiles(installed, package.files);
    m_updateSourcePeer = peer;
    m_availableVersion = package.version;
    qInfo().noquote() << "[UpdateManager] Verified release" << package.version.toString() << "from"
                      << peer.left(8) << "-" << m_pendingUpdate.files.size() << "files differ";
    if (m_pendingUpdate.files.isEmpty() && installed.size() >= package.files.size()) {
        // Every file is already in place: only the version's description is missing.
        m_hasAvailableUpdate = false;
        m_startWhenVerified = false;
        return;
    }
    m_hasAvailableUpdate = true;
    const QString description = package.releaseNotes;
    Q_EMIT updateAvailableVersion(package.version, description);
    Q_EMIT updateAvailable(package.version.toString(), description);
    // An install that was asked for starts at once and uses up the flag. The automatic start is
    // delayed, and startUpdate() looks at the state again when the delay ends.
    if (std::exchange(m_startWhenVerified, false)) {
        startUpdate();
    } else if (m_autoUpdateEnabled) {
        QTimer::singleShot(500, this, &UpdateManager::startUpdate);
    }
}

// Only one peer is remembered, so asking a second one means that an answer from the first is
// refused.
void UpdateManager::sendVersionJsonRequest(const QString& peerId)
{
    if (!m_networkManager) {
        return;
    }
    m_versionJsonRequestedFrom = peerId;
    m_networkManager->sendMessageToPeer(peerId,
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("version_json_request") },
            { QStringLiteral("requesterId"), ownId() },
            { QStringLiteral("targetPeerId"), peerUserId(peerId) },
        });
}

void UpdateManager::handleVersionJsonRequest(const PeerMessage& message)
{
    if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("requesterId"))
        || !m_networkManager->checkMessageRateLimit(message.peerKey, message.type)) {
        return;
    }
    if (!m_isUpdateSource) {
        return;
    }
    // Only the sidecar this node verified itself goes out.
    m_networkManager->sendMessageToPeer(message.peerKey,
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("version_json_response") },
            { QStringLiteral("senderId"), ownId() },
            { QStringLiteral("targetPeerId"), peerUserId(message.peerKey) },
            { QStringLiteral("versionJson"), m_servedSidecar },
        });
}

// Accepts a sidecar only if it comes from the peer asked, describes exactly the running build and
// carries a signature that verifies; only then is it written to disk.
void UpdateManager::handleVersionJsonResponse(const PeerMessage& message)
{
    if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("senderId"))) {
        return;
    }
    if (message.peerKey != m_versionJsonRequestedFrom) {
        refuse(message, QStringLiteral("release description that was not requested"));
        return;
    }
    // Cleared before the content is checked, so one request allows one answer, even if that answer
    // is then refused.
    m_versionJsonRequestedFrom.clear();
    const QJsonObject sidecar = message.body.value(QLatin1String("versionJson")).toObject();
    const UpdatePackage release = CanonicalManifest::packageFromSidecar(sidecar);
    const AppVersion current = m_versionManager->getCurrentVersion();
    if (!release.version.isSameVersion(current) || release.version.buildHash != current.buildHash) {
        refuse(message, QStringLiteral("release description of another build"));
        return;
    }
    if (!m_versionManager->verifyManifestSignature(release)) {
        refuse(message, QStringLiteral("release description whose signature does not verify"));
        return;
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // write leaves an existing sidecar as it was.
    QSaveFile file(m_versionManager->sidecarPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(sidecar).toJson()) < 0 || !file.commit()) {
        reportError(QStringLiteral("The release description could not be saved in %1.").arg(m_versionManager->sidecarPath()));
        return;
    }
    // The sidecar stays marked as needed unless the version manager can load the saved file.
    if (m_versionManager->reloadFromVersionJson()) {
        m_versionJsonNeeded = false;
        refreshServedRelease();
    }
}
