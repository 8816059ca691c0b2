/*
 * Runs one download at a time as a chain of steps driven by timers and by the update manager's
 * calls. start() opens the discovery wait, selectPeer() picks a source and asks for its
 * description, takeManifest() finds the file entry and prepares the part file, and takeChunk()
 * fills it until finish() checks and installs it. An empty m_download.filename means that the
 * description is still awaited, and several guards rely on this. Failures after the start go
 * through fail(), which clears the state before it reports.
 */
#include "update/binarytrackdownload.h"

#include "update/versionmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// Chunks asked for at once: the serving node reads every chunk of a request before it answers,
// and queues the answers on the connection, whose write queue is bounded.
constexpr int s_chunksInFlight = 64;

} // namespace

BinaryTrackDownload::BinaryTrackDownload(Network network, QObject* parent)
    : QObject(parent)
    , m_network(std::move(network))
{
    m_discoveryTimer.setSingleShot(true);
    m_discoveryTimer.setInterval(DiscoveryWaitMs);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &BinaryTrackDownload::selectPeer);
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &BinaryTrackDownload::onStepTimeout);
}

BinaryTrackDownload::~BinaryTrackDownload()
{
    // A completed download has renamed its part file and a failed one has deleted it, so only an
    // active one can leave a file behind.
    if (m_active) {
        QFile::remove(partPath());
    }
}

void BinaryTrackDownload::setTimings(int discoveryWaitMs, int stepTimeoutMs)
{
    m_discoveryTimer.setInterval(discoveryWaitMs);
    m_stepTimeoutMs = stepTimeoutMs;
}

QString BinaryTrackDownload::partPath() const
{
    return m_targetPath + QStringLiteral(".part");
}

void BinaryTrackDownload::start(bool debug, const QString& targetPath)
{
    const QString track = debug ? QStringLiteral("DEBUG") : QStringLiteral("RELEASE");
    if (m_active) {
        qWarning().noquote() << "[UpdateManager] Binary track download already in progress";
        // Emitted directly instead of through fail(), which would delete the running download's
        // part file and end it.
        Q_EMIT failed(tr("Download already in progress"));
        return;
    }
    const QString folder = QFileInfo(targetPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCritical().noquote() << "[UpdateManager] Failed to create target directory:" << folder;
        Q_EMIT failed(tr("Cannot download %1 binary:\n\nThe target directory does not exist:\n%2\n\nThe application "
                         "attempted to create this directory but failed. This may be due to insufficient permissions "
                         "or disk space.\n\nTo resolve this issue:\n1. Manually create the directory, or\n2. Download "
                         "the %1 build installer from the website, or\n3. Obtain the %1 binaries from a trusted peer "
                         "who has them")
                          .arg(track, folder));
        return;
    }
    m_active = true;
    m_track = track;
    m_targetPath = QFileInfo(targetPath).absoluteFilePath();
    m_fileName = QFileInfo(targetPath).fileName();
    m_peer.clear();
    m_download = UpdateDownload();
    m_silentSteps = 0;
    // From here on, every ending must call restoreTrack(), which finish() and fail() both do; the
    // checks that return earlier come before this call, so they have nothing to undo.
    m_network.presentAs(track);
    Q_EMIT started(track);
    qInfo().noquote() << "[UpdateManager] Waiting" << m_discoveryTimer.interval() / 1000 << "seconds for peer discovery...";
    m_discoveryTimer.start();
}

void BinaryTrackDownload::cancel()
{
    if (!m_active) {
        return;
    }
    qInfo().noquote() << "[UpdateManager] Cancelling binary track download";
    fail(tr("Download cancelled by user"));
}

void BinaryTrackDownload::selectPeer()
{
    if (!m_active) {
        return;
    }
    const QStringList sources = m_network.sourcesOf(m_track);
    if (sources.isEmpty()) {
        qWarning().noquote() << "[UpdateManager] No update source peers found after discovery";
        fail(tr("No peers found with %1 binary.\n\nPlease ensure:\n1. Another device is running ZirovaNet with the %1 "
                "build\n2. That device has update sharing enabled\n3. Both devices are on the same network")
                 .arg(m_track));
        return;
    }
    // Only this peer is used for the rest of the download. If it fails, the download ends without
    // trying the other sources.
    m_peer = sources.first();
    qInfo().noquote() << "[UpdateManager] Selected peer" << m_peer.left(8) << "for binary download";
    m_network.requestManifest(m_peer);
    m_stepTimer.start(m_stepTimeoutMs);
}

void BinaryTrackDownload::takeManifest(const QString& peer, const UpdatePackage& package)
{
    // After a repeated request the peer may answer twice. Once the file name is set, a second
    // description is ignored, because taking it would truncate the part file and discard the
    // chunks already written.
    if (!m_active || peer != m_peer || !m_download.filename.isEmpty()) {
        return;
    }
    qInfo().noquote() << "[UpdateManager] Processing manifest for binary track download (signature verified)";
    const FileManifest* entry = nullptr;
    for (const FileManifest& file : package.files) {
        // The slash keeps the match to whole names: for "app", the entry "bin/app" matches but
        // "myapp" does not. With several matches the first listed wins.
        if (file.filename == m_fileName || file.filename.endsWith(QLatin1Char('/') + m_fileName)) {
            entry = &file;
            break;
        }
    }
    if (!entry) {
        qWarning().noquote() << "[UpdateManager] Binary file not found in manifest:" << m_fileName;
        fail(tr("Binary file not found in peer manifest: %1").arg(m_fileName));
        return;
    }
    qInfo().noquote() << "[UpdateManager] Found binary:" << entry->filename << entry->size << "bytes";
    m_download.filename = entry->filename;
    m_download.expectedHash = entry->hash;
    m_download.size = entry->size;
    m_download.isExecutable = true;
    if (!restartFile()) {
        return;
    }
    // A file that is complete before any chunk is requested would never get a chunk to trigger
    // finish(), so it is called here.
    if (m_download.isComplete()) {
        finish();
        return;
    }
    m_silentSteps = 0;
    requestMore();
    m_stepTimer.start(m_stepTimeoutMs);
}

void BinaryTrackDownload::manifestRefused(const QString& peer, const QString& reason)
{
    // A refusal that arrives after a description was accepted, for example as the answer to a
    // repeated request, must not end a transfer already under way.
    if (m_active && peer == m_peer && m_download.filename.isEmpty()) {
        fail(tr("The %1 build offered by peer %2 was refused: %3.").arg(m_track, peer.left(8), reason));
    }
}

// Empties the part file and forgets all chunk progress, for the first fetch and for each refetch.
// When it returns false, fail() has already run and reset the state, so the caller must return at
// once.
bool BinaryTrackDownload::restartFile()
{
    m_download.receivedChunks.clear();
    m_download.chunkHashes.clear();
    m_download.requestedChunks.clear();
    m_download.bytesReceived = 0;
    // Not executable, readable by this user only, until the whole file has been checked.
    QFile part(partPath());
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !part.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        fail(tr("Failed to save binary to: %1").arg(m_targetPath));
        return false;
    }
    return true;
}

bool BinaryTrackDownload::expects(const QString& peer, const QString& filename) const
{
    return m_active && !m_download.filename.isEmpty() && peer == m_peer && filename == m_download.filename;
}

// Checks neither the peer nor the file name, so the caller has to ask expects() first. Chunks may
// arrive in any order, since each is written at the offset given by its index.
QString BinaryTrackDownload::takeChunk(int index, qint64 requestId, const QByteArray& data)
{
    if (index < 0 || index >= m_download.chunkCount()) {
        return QStringLiteral("chunk index out of range");
    }
    const auto requested = m_download.requestedChunks.constFind(index);
    // The request id must match too: after a timeout the chunks are asked for again under a new
    // id, and a late answer to the old request is refused.
    if (requested == m_download.requestedChunks.constEnd() || requested->first != requestId) {
        return QStringLiteral("chunk that was not requested");
    }
    // Removed before the length check, so that a chunk of the wrong length can be requested again.
    // That path leaves the step timer and the silence count alone, so a peer that sends nothing
    // usable still times out.
    m_download.requestedChunks.remove(index);
    if (data.size() != m_download.chunkLength(index)) {
        requestMore();
        return QStringLiteral("chunk of the wrong length");
    }
    QFile part(partPath());
    // ReadWrite keeps the chunks already written, whereas WriteOnly alone would truncate the file.
    // The index is widened before the multiplication so that large offsets do not overflow an int.
    if (!part.open(QIODevice::ReadWrite) || !part.seek(qint64(index) * UpdateDownload::ChunkSize)
        || part.write(data) != data.size()) {
        qCritical().noquote() << "[UpdateManager] Failed to save binary to target path:" << m_targetPath;
        fail(tr("Failed to save binary to: %1").arg(m_targetPath));
        return QString();
    }
    // Closing flushes the data, which finish() needs because it hashes the file through its path.
    part.close();
    m_download.receivedChunks.insert(index);
    m_download.bytesReceived += data.size();
    m_silentSteps = 0;
    m_stepTimer.start(m_stepTimeoutMs);
    const qint64 total = m_download.size;
    // Integer division rounds down: 1,500,000 of 4,000,000 bytes is reported as 37. Multiplying in
    // 64 bits keeps the product from overflowing, and a size of 0 gives 0 instead of a division by
    // zero.
    Q_EMIT progress(total > 0 ? int(m_download.bytesReceived * 100 / total) : 0, m_download.bytesReceived, total);
    if (m_download.isComplete()) {
        finish();
    } else {
        requestMore();
    }
    return QString();
}

void BinaryTrackDownload::requestMore()
{
    // The id recorded with the indices must be the one sent, since takeChunk() compares them. It
    // advances only when a request really goes out.
    const QJsonArray indices = m_download.takeNextIndices(s_chunksInFlight, m_nextRequestId, QDateTime::currentMSecsSinceEpoch());
    if (!indices.isEmpty()) {
        m_network.requestChunks(m_peer, m_download.filename, m_nextRequestId++, indices);
    }
}

void BinaryTrackDownload::onStepTimeout()
{
    if (!m_active) {
        return;
    }
    // The count returns to 0 with each accepted chunk, so only consecutive silences add up. With
    // the default of 30 seconds, the first silence repeats the request and the second ends the
    // download about 60 seconds after the last progress.
    if (++m_silentSteps < 2) {
        // Once more: a request or its answer may have been lost.
        qWarning().noquote() << "[UpdateManager] Peer" << m_peer.left(8) << "is slow to answer; asking again";
        if (m_download.filename.isEmpty()) {
            m_network.requestManifest(m_peer);
        } else {
            // Forgetting the outstanding requests makes their indices available again; chunks
            // already received stay.
            m_download.requestedChunks.clear();
            requestMore();
        }
        m_stepTimer.start(m_stepTimeoutMs);
        return;
    }
    fail(tr("Peer %1 stopped answering; the %2 build was not downloaded.").arg(m_peer.left(8), m_track));
}

void BinaryTrackDownload::finish()
{
    m_stepTimer.stop();
    if (VersionManager::generateFileHash(partPath()) != m_download.expectedHash) {
        qWarning().noquote() << "[UpdateManager] The downloaded" << m_track << "binary does not match its signed checksum";
        // Chunks carry no digest check of their own here, so a mismatch cannot be traced to one of
        // them and the whole file is fetched again. With MaximumRefetches at 2, the third mismatch
        // (3 > 2) gives up.
        if (++m_download.attempts > MaximumRefetches) {
            fail(tr("The %1 binary from peer %2 did not match its signed checksum; it was deleted and not installed.")
                     .arg(m_track, m_peer.left(8)));
            return;
        }
        const int attempts = m_download.attempts;
        if (!restartFile()) {
            return;
        }
        m_download.attempts = attempts;
        requestMore();
        m_stepTimer.start(m_stepTimeoutMs);
        return;
    }
    // Verified: only now may it run. The rename puts it in place whole.
    qInfo().noquote() << "[UpdateManager] Binary track download complete, saving to:" << m_targetPath;
    const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::ExeOther;
    // Permissions are set before the rename, so the target never appears without its execute bits.
    // The part file lies in the target's folder, and std::rename replaces an existing target in
    // one step on POSIX systems, where QFile::rename would refuse.
    if (!QFile::setPermissions(partPath(), executable)
        || std::rename(QFile::encodeName(partPath()).constData(), QFile::encodeName(m_targetPath).constData()) != 0) {
        qCritical().noquote() << "[UpdateManager] Failed to save binary to target path:" << m_targetPath;
        fail(tr("Failed to save binary to: %1").arg(m_targetPath));
        return;
    }
    qInfo().noquote() << "[UpdateManager] Binary track download successful:" << m_targetPath;
    // Copied because a slot connected to completed() may call start() again, which overwrites
    // m_targetPath.
    const QString path = m_targetPath;
    m_active = false;
    m_discoveryTimer.stop();
    m_network.restoreTrack();
    m_download = UpdateDownload();
    m_peer.clear();
    Q_EMIT completed(true, path);
}

void BinaryTrackDownload::fail(const QString& error)
{
    m_discoveryTimer.stop();
    m_stepTimer.stop();
    QFile::remove(partPath());
    m_active = false;
    m_download = UpdateDownload();
    m_peer.clear();
    // The track is restored before the signal, so that a new download started from a slot of
    // failed() keeps the track it has just presented.
    m_network.restoreTrack();
    Q_EMIT failed(error);
}
