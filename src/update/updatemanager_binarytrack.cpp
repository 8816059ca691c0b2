// Fetching the executable of the other build track from a peer (see BinaryTrackDownload).
#include "update/updatemanager.h"

#include "network/networkmanager.h"
#include "update/binarytrackdownload.h"

#include <algorithm>

// Sets up the download of the other build track's executable and hands control of it to the rest
// of the program. The helper object reaches the network only through the callbacks given here, and
// its signals are passed on as this manager's own. Starting, cancelling, querying and timing go
// straight to m_binaryTrack, so createBinaryTrackDownload() has to run before them. Candidate
// peers come from the announcements in m_peerVersions.
void UpdateManager::createBinaryTrackDownload()
{
    BinaryTrackDownload::Network network;
    // The callbacks look at m_networkManager when they run, not now, so one that is set later is
    // used and a null one makes the call do nothing.
    network.presentAs = [this](const QString& track) {
        if (m_networkManager) {
            m_networkManager->setTemporaryBuildTrack(track);
        }
    };
    network.restoreTrack = [this]() {
        if (m_networkManager) {
            m_networkManager->clearTemporaryBuildTrack();
        }
    };
    network.sourcesOf = [this](const QString& track) { return updateSourcesOfTrack(track); };
    network.requestManifest = [this](const QString& peer) { sendManifestRequest(peer); };
    network.requestChunks = [this](const QString& peer, const QString& filename, qint64 requestId,
                                const QJsonArray& indices) { sendFileRequest(peer, filename, requestId, indices); };
    m_binaryTrack = new BinaryTrackDownload(std::move(network), this);
    connect(m_binaryTrack, &BinaryTrackDownload::started, this, &UpdateManager::binaryTrackDownloadStarted);
    connect(m_binaryTrack, &BinaryTrackDownload::progress, this, &UpdateManager::binaryTrackDownloadProgress);
    connect(m_binaryTrack, &BinaryTrackDownload::completed, this, &UpdateManager::binaryTrackDownloadComplete);
    connect(m_binaryTrack, &BinaryTrackDownload::failed, this, &UpdateManager::binaryTrackDownloadError);
}

// Returns peer ids ordered by firstSeen, or an empty list if nobody serves the track. Without a
// network manager the connection test is skipped, so announced sources count even though nothing
// confirms they are connected.
QStringList UpdateManager::updateSourcesOfTrack(const QString& track) const
{
    QList<PeerUpdateInfo> sources;
    for (const PeerUpdateInfo& info : m_peerVersions) {
        if (info.isUpdateSource && info.buildTrack == track
            && (!m_networkManager || m_networkManager->isPeerConnected(info.peerId))) {
            sources.append(info);
        }
    }
    // The peer heard from first comes first.
    std::stable_sort(sources.begin(), sources.end(),
        [](const PeerUpdateInfo& a, const PeerUpdateInfo& b) { return a.firstSeen < b.firstSeen; });
    QStringList peers;
    for (const PeerUpdateInfo& info : sources) {
        peers.append(info.peerId);
    }
    return peers;
}

void UpdateManager::downloadBinaryTrack(bool debug, const QString& targetPath)
{
    m_binaryTrack->start(debug, targetPath);
}

void UpdateManager::cancelBinaryTrackDownload()
{
    m_binaryTrack->cancel();
}

bool UpdateManager::isBinaryTrackDownloadActive() const
{
    return m_binaryTrack->isActive();
}

void UpdateManager::setBinaryTrackTimings(int discoveryWaitMs, int stepTimeoutMs)
{
    m_binaryTrack->setTimings(discoveryWaitMs, stepTimeoutMs);
}
