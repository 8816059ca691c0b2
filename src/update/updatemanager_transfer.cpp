// Downloading the files of a verified update, in chunks, from the peer that served its manifest.
#include "update/updatemanager.h"

#include "core/opensslhandles.h"
#include "core/base64codec.h"
#include "network/jsontextbytes.h"
#include "network/networkmanager.h"
#include "update/binarytrackdownload.h"
#include "update/updatefileassembler.h"
#include "update/versionmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Downloads the changed files of a verified release in chunks and can continue from what an
// earlier run left in the cache. startUpdate() hashes the cache on a worker thread,
// beginDownloads() fills the queue, and an accepted chunk in handleFileData() goes to its file's
// assembler and makes room for more requests. A file passes from m_downloadQueue through
// m_activeDownloads to m_finishedFiles, which it enters only with a matching hash. When all are
// there, checkUpdateCompletion() schedules the install. Round and assembly numbers keep late
// answers from touching newer work.
const char* const s_downloadSuffix = ".download";
// The ".download" file holds the bytes at their final offsets, and the ".partial" file a JSON
// record of which chunks are good. The plain name is given only to a file whose whole hash
// matched.
const char* const s_partialSuffix = ".partial";

// Gives lower-case hex, because the digest is compared as text with the one in the ".partial"
// record.
QString chunkDigest(const QByteArray& bytes)
{
    return QString::fromLatin1(ZirovaCrypto::OpenSsl::sha256(bytes).toHex());
}

// A chunk's bytes from a "file_response"; empty when the text is not Base64. A long text is
// decoded straight from the bytes it came in.
QByteArray chunkData(const PeerMessageBody& body)
{
    const QLatin1StringView key("data");
    if (const std::optional<QByteArrayView> text = body.plainText(key)) {
        return Base64Codec::decode(*text).value_or(QByteArray());
    }
    const std::optional<QByteArray> text = JsonTextBytes::ascii(body.object(), key);
    return Base64Codec::decode(text ? *text : body.value(key).toString().toLatin1()).value_or(QByteArray());
}

} // namespace

// The path depends on m_pendingUpdate.version, so it must be asked for before that package is
// replaced or reset.
QString UpdateManager::updateFolder() const
{
    // One folder per release, so cancelling removes this update's files and nothing else.
    const AppVersion& version = m_pendingUpdate.version;
    QString build = version.buildHash;
    // Characters that could act as path separators are replaced: a build hash of "a1/b2" becomes
    // "a1_b2", so the release stays a single folder inside the cache.
    build.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    return getUpdateCacheDir() + QStringLiteral("/release-%1-%2").arg(version.toString(), build);
}

QString UpdateManager::cachedFilePath(const QString& filename) const
{
    return updateFolder() + QLatin1Char('/') + filename;
}

// Either waits for the manifest of an offered release, reports that there is nothing to download,
// or begins a download with a scan of the cache. Calls during a download, including a paused one,
// do nothing.
void UpdateManager::startUpdate()
{
    if (m_isDownloading) {
        return;
    }
    if (m_hasAvailableUpdate && m_pendingUpdate.files.isEmpty() && !m_updateSourcePeer.isEmpty()) {
        // A peer offered the release, and its signed description is on its way or being
        // checked: the download starts as soon as it verifies (or the refusal is reported).
        // A request that is not on its way (lost, or refused before) is sent again now.
        m_startWhenVerified = true;
        const auto asked = m_manifestRequestTimes.constFind(m_updateSourcePeer);
        const bool onItsWay = asked != m_manifestRequestTimes.constEnd()
            && QDateTime::currentMSecsSinceEpoch() - *asked < m_manifestRetryTimer.interval();
        // Gives the peer a fresh set of tries. A request still on its way counts as the first;
        // otherwise the count starts at 0 and sendManifestRequest() raises it to 1.
        m_manifestAttempts.insert(m_updateSourcePeer, onItsWay ? 1 : 0);
        if (!onItsWay) {
            sendManifestRequest(m_updateSourcePeer);
        }
        qInfo().noquote() << "[UpdateManager] Install asked for version" << m_availableVersion.toString()
                          << "before its description was verified; it starts once it is";
        return;
    }
    if (!m_hasAvailableUpdate || m_pendingUpdate.files.isEmpty() || m_updateSourcePeer.isEmpty()) {
        reportError(QStringLiteral("There is no verified update to download."));
        return;
    }
    // Set before the scan, so a second call cannot start another one while the worker is still
    // hashing.
    m_isDownloading = true;
    m_isDownloadPaused = false;
    m_downloadQueue.clear();
    m_activeDownloads.clear();
    m_finishedFiles.clear();
    m_totalBytes = 0;
    m_downloadStartTime = QDateTime::currentMSecsSinceEpoch();
    m_lastChunkTime = m_downloadStartTime;
    for (const FileManifest& file : std::as_const(m_pendingUpdate.files)) {
        // Files already in the cache are included, because emitProgress() counts finished files as
        // received.
        m_totalBytes += file.size;
    }
    // Files fetched before, whole or in part, are hashed again before they count: the program
    // alone is megabytes, so that runs beside the event loop.
    struct Cached
    {
        FileManifest file;
        QString path;
    };
    QList<Cached> cached;
    for (const FileManifest& file : std::as_const(m_pendingUpdate.files)) {
        cached.append({ file, cachedFilePath(file.filename) });
    }
    // Marks the scan with its start. If round 4 is cancelled and round 5 started, the late result
    // of 4 finds m_isDownloading true again, and only the number shows that it is stale.
    const quint64 round = ++m_downloadRound;
    struct Scan
    {
        QList<UpdateDownload> toFetch;
        QSet<QString> finished;
    };
    auto* watcher = new QFutureWatcher<Scan>(this);
    // Connected before setFuture(), so that a scan which ends at once is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, round] {
        watcher->deleteLater();
        // A cancelled, abandoned or restarted download no longer wants this scan.
        if (round == m_downloadRound && m_isDownloading) {
            const Scan scan = watcher->result();
            beginDownloads(scan.toFetch, scan.finished);
        }
    });
    // The lambda captures only the copied list, so the worker thread does not read members that
    // the event loop may be changing.
    watcher->setFuture(QtConcurrent::run([cached] {
        Scan scan;
        for (const Cached& each : cached) {
            if (VersionManager::generateFileHash(each.path) == each.file.hash) {
                scan.finished.insert(each.file.filename);
                continue;
            }
            UpdateDownload download;
            download.filename = each.file.filename;
            download.expectedHash = each.file.hash;
            download.size = each.file.size;
            download.isExecutable = each.file.isExecutable;
            // The result is not needed: the file is queued either way, and whatever chunks were
            // found intact are already marked as received.
            loadPartialDownload(download, each.path);
            scan.toFetch.append(download);
        }
        return scan;
    }));
}

// Runs on the event loop once the scan is done. Files found whole go straight to m_finishedFiles
// and the others are queued.
void UpdateManager::beginDownloads(const QList<UpdateDownload>& toFetch, const QSet<QString>& finished)
{
    m_finishedFiles = finished;
    m_downloadQueue = toFetch;
    qInfo().noquote() << "[UpdateManager] Downloading" << m_pendingUpdate.files.size() << "files of version"
                      << m_pendingUpdate.version.toString() << "from" << m_updateSourcePeer.left(8);
    Q_EMIT downloadStarted(int(m_pendingUpdate.files.size()), m_totalBytes);
    m_downloadTimer.start();
    processUpdateQueue();
    // If the cache held all files, no chunk will arrive to trigger this check, so it is made here.
    checkUpdateCompletion();
}

// Fills the free places among the active files. It is called at the start, after a resume and
// whenever a file is finished.
void UpdateManager::processUpdateQueue()
{
    while (m_isDownloading && !m_isDownloadPaused && m_activeDownloads.size() < MaximumActiveFiles
        && !m_downloadQueue.isEmpty()) {
        UpdateDownload download = m_downloadQueue.takeFirst();
        Q_EMIT fileDownloadStarted(download.filename, download.size);
        if (download.bytesReceived > 0) {
            // Resumed: what is already on disk counts from the start.
            emitProgress(download);
        }
        // The reference points into m_activeDownloads and serves this pass only; it must not be
        // used after the entry is removed.
        UpdateDownload& active = *m_activeDownloads.insert(download.filename, download);
        startAssembly(active);
        // A resumed file can hold all its chunks without having been checked as a whole. It needs
        // no request, but keeps its place until its digest arrives.
        if (active.isComplete()) {
            finishFile(active);
            continue;
        }
        requestChunks(active);
    }
}

// Asks for as many further chunks of one file as the limit across all files allows. Calling it too
// often does no harm, as it does nothing when there is no room or the download is paused.
void UpdateManager::requestChunks(UpdateDownload& download)
{
    if (!m_networkManager || m_isDownloadPaused) {
        return;
    }
    // All files together keep at most this many chunks on the way: the serving node queues every
    // chunk it is asked for at once, and a peer's write queue is bounded, so asking for more only
    // gets chunks dropped (and fetched again after the expiry).
    int outstanding = 0;
    for (const UpdateDownload& active : std::as_const(m_activeDownloads)) {
        outstanding += active.requestedChunks.size();
    }
    // With a limit of 32 and two files waiting for 20 and 8 chunks, 4 more may be asked for.
    const int room = MaximumChunksInFlight - outstanding;
    if (room <= 0) {
        return;
    }
    // One id covers the whole batch. It is stored for the requested chunks with the time, so that
    // handleFileData() can match an answer and onUpdateDownloadTimer() can let it expire.
    const qint64 requestId = m_nextRequestId++;
    const QJsonArray indices = download.takeNextIndices(room, requestId, QDateTime::currentMSecsSinceEpoch());
    if (!indices.isEmpty()) {
        sendFileRequest(m_updateSourcePeer, download.filename, requestId, indices);
    }
}

// Used by ordinary updates and, through its callback, by the binary track download, so the peer is
// a parameter and not taken from m_updateSourcePeer.
void UpdateManager::sendFileRequest(
    const QString& peerId, const QString& filename, qint64 requestId, const QJsonArray& indices)
{
    if (!m_networkManager) {
        return;
    }
    m_networkManager->sendMessageToPeer(peerId,
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("file_request") },
            { QStringLiteral("requesterId"), ownId() },
            { QStringLiteral("targetPeerId"), peerUserId(peerId) },
            { QStringLiteral("filename"), filename },
            // A JSON number, as every node reads it; ids stay far below 2^53, so it is exact.
            { QStringLiteral("requestId"), requestId },
            { QStringLiteral("chunkIndices"), indices },
        });
}

// Accepts a chunk only from the peer, for the file and index and under the request id that were
// asked for. The accepted chunk then frees room for the next requests.
void UpdateManager::handleFileData(const PeerMessage& message)
{
    if (!isAddressedToUs(message.body) || !senderMatches(message, QStringLiteral("senderId"))) {
        return;
    }
    // Asked first, because that download runs independently of m_isDownloading and its chunks
    // would be refused by the checks below.
    if (m_binaryTrack->expects(message.peerKey, message.body.value(QLatin1String("filename")).toString())) {
        const QJsonValue index = message.body.value(QLatin1String("chunkIndex"));
        const QString refusal = m_binaryTrack->takeChunk(index.isDouble() ? index.toInt(-1) : -1,
            message.body.value(QLatin1String("requestId")).toVariant().toLongLong(),
            chunkData(message.body));
        if (!refusal.isEmpty()) {
            refuse(message, refusal);
        }
        return;
    }
    if (!m_isDownloading || message.peerKey != m_updateSourcePeer) {
        refuse(message, QStringLiteral("file data that was not requested"));
        return;
    }
    const PeerMessageBody& body = message.body;
    const QString filename = body.value(QLatin1String("filename")).toString();
    auto found = m_activeDownloads.find(filename);
    if (found == m_activeDownloads.end()) {
        refuse(message, QStringLiteral("file data for a file not being downloaded"));
        return;
    }
    UpdateDownload& download = *found;
    const QJsonValue indexValue = body.value(QLatin1String("chunkIndex"));
    // A value that is not a whole number becomes -1 and fails the range check.
    const int index = indexValue.toInt(-1);
    const qint64 requestId = body.value(QLatin1String("requestId")).toVariant().toLongLong();
    const auto requested = download.requestedChunks.constFind(index);
    if (!indexValue.isDouble() || index < 0 || index >= download.chunkCount()) {
        refuse(message, QStringLiteral("chunk index out of range"));
        return;
    }
    // The id separates an answer from its repetition. If chunk 5 was asked for under id 10,
    // expired and was asked for again under id 12, a late answer with 10 is refused and the one
    // with 12 is taken.
    if (requested == download.requestedChunks.constEnd() || requested->first != requestId) {
        refuse(message, QStringLiteral("chunk that was not requested"));
        return;
    }
    const QByteArray data = chunkData(body);
    // Data that is not valid Base64 arrives here as an empty array and is caught by its length.
    if (data.size() != download.chunkLength(index)) {
        // A short or long chunk is asked for again; the signed size decides what fits.
        download.requestedChunks.remove(index);
        refuse(message, QStringLiteral("chunk of the wrong length"));
        requestChunks(download);
        return;
    }
    // Written and hashed off this thread, in the order the chunks arrive.
    download.assembler->addChunk(index, data);
    // Once the request entry is gone, a second copy of the chunk is refused above, so its bytes
    // are not counted twice.
    download.requestedChunks.remove(index);
    download.receivedChunks.insert(index);
    download.bytesReceived += data.size();
    m_lastChunkTime = QDateTime::currentMSecsSinceEpoch();
    // The record is renewed at intervals, not per chunk, so a crash can lose the chunks since the
    // last one. A complete file needs no record, as its digest is about to decide.
    if (m_lastChunkTime - download.lastRecordTime >= RecordIntervalMs && !download.isComplete()) {
        savePartialDownload(download);
        download.lastRecordTime = m_lastChunkTime;
    }
    emitProgress(download);
    if (download.isComplete()) {
        finishFile(download);
        return;
    }
    // This file is served first. Room may remain when it has nothing left to ask for, and the
    // other active files then use it.
    requestChunks(download);
    for (UpdateDownload& other : m_activeDownloads) {
        requestChunks(other);
    }
}

// Reports the progress of one file and of the whole update. The speed is an average in KiB/s since
// the download started, not a momentary value.
void UpdateManager::emitProgress(const UpdateDownload& download)
{
    // At least one millisecond is assumed, so that the division below cannot be by zero.
    const double seconds = qMax<qint64>(1, QDateTime::currentMSecsSinceEpoch() - m_downloadStartTime) / 1000.0;
    const double speed = download.bytesReceived / 1024.0 / seconds;
    // With 2048 of 6144 KiB received after 4 s, the speed is 512 and the remaining 4096 KiB give 8
    // s. With nothing received the estimate is -1.
    const int eta = speed > 0 ? int((download.size - download.bytesReceived) / 1024.0 / speed) : -1;
    Q_EMIT fileDownloadProgress(download.filename, download.bytesReceived, download.size, speed, eta);
    qint64 received = 0;
    for (const QString& name : std::as_const(m_finishedFiles)) {
        // Finished files are kept by name only, so their sizes are looked up in the manifest.
        for (const FileManifest& file : std::as_const(m_pendingUpdate.files)) {
            if (file.filename == name) {
                received += file.size;
            }
        }
    }
    for (const UpdateDownload& active : std::as_const(m_activeDownloads)) {
        received += active.bytesReceived;
    }
    // Rounded down, so 999 of 1000 bytes show as 99. An update whose files are all empty shows 100
    // and does not divide by zero.
    Q_EMIT updateDownloadProgress(m_totalBytes > 0 ? int(received * 100 / m_totalBytes) : 100);
}

// Gives the download a new assembler and a new assembly number. It is used for the first start and
// again after a checksum mismatch.
void UpdateManager::startAssembly(UpdateDownload& download)
{
    const QString target = cachedFilePath(download.filename) + QLatin1String(s_downloadSuffix);
    // A filename may contain subfolders, which have to exist before the assembler writes there.
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString filename = download.filename;
    const quint64 assembly = m_nextAssembly++;
    download.assembly = assembly;
    download.lastRecordTime = QDateTime::currentMSecsSinceEpoch();
    // The hashes of chunks already on disk are passed in, so a resumed file starts with them
    // known. The error callback compares numbers, so an error from an assembler since replaced
    // does not end the update.
    download.assembler = std::make_shared<UpdateFileAssembler>(target, download.size, UpdateDownload::ChunkSize,
        download.chunkHashes, this, [this, filename, assembly](const QString& error) {
            const auto found = m_activeDownloads.constFind(filename);
            if (found != m_activeDownloads.constEnd() && found->assembly == assembly) {
                abandonUpdate(error);
            }
        });
}

void UpdateManager::finishFile(UpdateDownload& download)
{
    // The digest of the whole file was worked out while it arrived; it is only compared here.
    const QString filename = download.filename;
    const quint64 assembly = download.assembly;
    // Name and number are captured in place of the reference, because the entry may have been
    // removed or restarted by the time the answer comes.
    download.assembler->finish([this, filename, assembly](const QString& sha256, const QString& error) {
        onFileAssembled(filename, assembly, sha256, error);
    });
}

// Decides what becomes of a fully received file: a write error ends the update, a matching digest
// moves the file to its final name, and a mismatch fetches it again. An answer for an entry that
// is gone or has been restarted is ignored.
void UpdateManager::onFileAssembled(
    const QString& filename, quint64 assembly, const QString& sha256, const QString& error)
{
    const auto found = m_activeDownloads.find(filename);
    if (found == m_activeDownloads.end() || found->assembly != assembly) {
        return;
    }
    if (!error.isEmpty()) {
        abandonUpdate(error);
        return;
    }
    UpdateDownload& download = *found;
    const QString partial = cachedFilePath(filename) + QLatin1String(s_downloadSuffix);
    const QString finished = cachedFilePath(filename);
    if (sha256 == download.expectedHash) {
        if (!keepFinishedFile(filename)) {
            abandonUpdate(QStringLiteral("The downloaded file %1 could not be kept.").arg(filename));
            return;
        }
        // The entry is removed before the queue is processed, since its place is what lets the
        // next file start.
        m_activeDownloads.remove(filename);
        m_finishedFiles.insert(filename);
        Q_EMIT fileDownloadComplete(filename, true);
        processUpdateQueue();
        checkUpdateCompletion();
        return;
    }
    // The whole file does not match its signed digest: start it again from nothing, a bounded
    // number of times.
    QFile::remove(partial);
    // Both leftovers go, so that a later start does not resume from bytes that led to a wrong
    // digest.
    QFile::remove(finished + QLatin1String(s_partialSuffix));
    Q_EMIT fileDownloadComplete(filename, false);
    // With MaximumRefetches at 3, the first three mismatches lead to another fetch and the fourth
    // gives up, reporting 4 attempts.
    if (++download.attempts > MaximumRefetches) {
        abandonUpdate(QStringLiteral("The file %1 did not match its signed checksum after %2 attempts; "
                                     "the update was abandoned and nothing was installed.")
                          .arg(filename)
                          .arg(download.attempts));
        return;
    }
    qWarning().noquote() << "[UpdateManager]" << filename << "did not match its checksum; fetching it again";
    // All traces of the failed try are cleared before startAssembly(), which hands chunkHashes to
    // the new assembler. Left in place, the received chunks would make the file look complete, and
    // none would be asked for.
    download.receivedChunks.clear();
    download.chunkHashes.clear();
    download.requestedChunks.clear();
    download.bytesReceived = 0;
    startAssembly(download);
    requestChunks(download);
}

void UpdateManager::checkUpdateCompletion()
{
    if (!m_isDownloading || m_finishedFiles.size() < m_pendingUpdate.files.size()) {
        return;
    }
    // Cleared first, because applyUpdate() refuses while a download is running; it also makes a
    // repeated call return early, so the install is scheduled once.
    m_isDownloading = false;
    m_downloadTimer.stop();
    qInfo().noquote() << "[UpdateManager] All files of version" << m_pendingUpdate.version.toString() << "verified";
    Q_EMIT updateReadyToInstall(m_pendingUpdate.version.toString());
    QTimer::singleShot(1000, this, [this]() {
        // applyUpdate() checks the state again after the delay, so an update cancelled in that
        // second is not installed. Only automatic mode restarts by itself.
        if (applyUpdate() && m_autoUpdateEnabled) {
            QTimer::singleShot(1500, this, &UpdateManager::restartNow);
        }
    });
}

// Watches a running download: it ends it when the peer is gone or silent for too long, and
// otherwise asks again for chunks that did not arrive in time.
void UpdateManager::onUpdateDownloadTimer()
{
    if (!m_isDownloading || m_isDownloadPaused) {
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_networkManager && !m_networkManager->isPeerConnected(m_updateSourcePeer)) {
        abandonUpdate(QStringLiteral("The peer serving the update disconnected; the download stopped and "
                                     "resumes from where it was when the update is started again."));
        return;
    }
    // The limit is longer than the expiry of one chunk, so lost requests are repeated before the
    // peer is given up. With an expiry of 10 s, chunks are asked for again after 10 s and the
    // update ends after 30 s without an accepted chunk.
    if (now - m_lastChunkTime > 3 * ChunkExpiryMs) {
        abandonUpdate(QStringLiteral("The peer serving the update stopped answering."));
        return;
    }
    for (UpdateDownload& download : m_activeDownloads) {
        bool expired = false;
        for (auto it = download.requestedChunks.begin(); it != download.requestedChunks.end();) {
            if (now - it->second > ChunkExpiryMs) {
                // An expired entry also frees its share of the chunks in flight; the repeated
                // request gets a new id, so the late original is then refused.
                it = download.requestedChunks.erase(it);
                expired = true;
            } else {
                ++it;
            }
        }
        if (expired) {
            requestChunks(download);
        }
    }
}

// Stops new requests only. Chunks already on their way are still accepted and written while the
// download is paused.
void UpdateManager::pauseUpdate()
{
    if (!m_isDownloading) {
        return;
    }
    m_isDownloadPaused = true;
    // A paused download may well end with the program: what it holds is recorded now.
    for (UpdateDownload& download : m_activeDownloads) {
        if (download.assembler && !download.receivedChunks.isEmpty() && !download.isComplete()) {
            savePartialDownload(download);
            download.lastRecordTime = QDateTime::currentMSecsSinceEpoch();
        }
    }
}

void UpdateManager::resumeUpdate()
{
    if (!m_isDownloading || !m_isDownloadPaused) {
        return;
    }
    m_isDownloadPaused = false;
    // Without this the length of the pause would count as silence, and the next timer tick could
    // abandon the update.
    m_lastChunkTime = QDateTime::currentMSecsSinceEpoch();
    for (UpdateDownload& download : m_activeDownloads) {
        // Requests from before the pause are forgotten and made again under new ids, so their late
        // answers no longer match.
        download.requestedChunks.clear();
        requestChunks(download);
    }
    processUpdateQueue();
}

// Brings the files on disk into a state a later start can use. It must run while m_activeDownloads
// still holds the assemblers.
void UpdateManager::settleActiveDownloads()
{
    for (const UpdateDownload& download : std::as_const(m_activeDownloads)) {
        if (!download.assembler) {
            continue;
        }
        if (!download.receivedChunks.isEmpty() && !download.isComplete()) {
            savePartialDownload(download);
        }
        // The digest is read only after this wait, when the assembler has finished its work.
        download.assembler->wait();
        // A file whose last chunk is in has been checked by now, but the answer is still on its
        // way through the event loop and would find the download gone: an intact file is put in
        // its place here, so that a later download does not fetch it again.
        if (download.isComplete() && download.assembler->digest() == download.expectedHash
            && !keepFinishedFile(download.filename)) {
            qWarning().noquote() << "[UpdateManager] The downloaded file" << download.filename << "could not be kept";
        }
    }
}

// Gives a verified file its final name. The caller must have compared the digest first, as nothing
// is checked here.
bool UpdateManager::keepFinishedFile(const QString& filename) const
{
    const QString finished = cachedFilePath(filename);
    // QFile::rename() does not overwrite, so an older file of that name has to go first.
    QFile::remove(finished);
    QFile::remove(finished + QLatin1String(s_partialSuffix));
    return QFile::rename(finished + QLatin1String(s_downloadSuffix), finished);
}

// The expected hash is stored with the chunks, so loadPartialDownload() can tell whether the
// record belongs to the same file content.
void UpdateManager::savePartialDownload(const UpdateDownload& download) const
{
    download.assembler->saveRecord(cachedFilePath(download.filename) + QLatin1String(s_partialSuffix), download.expectedHash);
}

// Stops the download with an error but keeps the cache and m_pendingUpdate, so startUpdate() can
// continue later from what was saved.
void UpdateManager::abandonUpdate(const QString& reason)
{
    settleActiveDownloads();
    m_isDownloading = false;
    m_isDownloadPaused = false;
    m_downloadTimer.stop();
    // This destroys the entries that callers hold references to, so they must return straight
    // after abandonUpdate().
    m_activeDownloads.clear();
    m_downloadQueue.clear();
    reportError(reason);
}

// Unlike abandonUpdate(), this deletes the cached files and reports no error. The pending package
// stays, so a later start fetches everything anew.
void UpdateManager::cancelUpdate()
{
    m_startWhenVerified = false;
    const bool hadUpdate = m_isDownloading || !m_pendingUpdate.files.isEmpty();
    // The writers stop before their folder goes (the assemblers wait for their work when dropped).
    m_isDownloading = false;
    m_isDownloadPaused = false;
    m_downloadTimer.stop();
    m_activeDownloads.clear();
    m_downloadQueue.clear();
    m_finishedFiles.clear();
    if (hadUpdate) {
        // Done only if there was an update, because otherwise updateFolder() would name a folder
        // for an empty version.
        QDir(updateFolder()).removeRecursively();
    }
}

// Called from the worker thread of the scan, so it must work on its arguments alone and not on the
// manager's state. It returns false if there is no usable record, and the file is then fetched
// from the beginning.
bool UpdateManager::loadPartialDownload(UpdateDownload& download, const QString& cachedPath)
{
    QFile record(cachedPath + QLatin1String(s_partialSuffix));
    QFile data(cachedPath + QLatin1String(s_downloadSuffix));
    if (!record.open(QIODevice::ReadOnly) || !data.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(record.readAll()).object();
    // A record for other content, such as the same filename with a different signed hash, is not
    // used at all.
    if (object.value(QLatin1String("hash")).toString() != download.expectedHash
        || object.value(QLatin1String("size")).toVariant().toLongLong() != download.size) {
        return false;
    }
    // Only chunks whose bytes on disk still hash to what was recorded count as received.
    const QJsonObject chunks = object.value(QLatin1String("chunks")).toObject();
    for (auto it = chunks.constBegin(); it != chunks.constEnd(); ++it) {
        bool ok = false;
        const int index = it.key().toInt(&ok);
        // A chunk's place follows from its index alone: with a ChunkSize of 1000, chunk 3 is read
        // at byte 3000. A key that is no number or lies out of range is skipped, and the rest of
        // the record still counts.
        if (!ok || index < 0 || index >= download.chunkCount() || !data.seek(qint64(index) * UpdateDownload::ChunkSize)) {
            continue;
        }
        const QByteArray bytes = data.read(download.chunkLength(index));
        // A file cut short on disk gives fewer bytes than the chunk needs, so that chunk is left
        // to be fetched again.
        if (bytes.size() == download.chunkLength(index) && chunkDigest(bytes) == it.value().toString()) {
            download.receivedChunks.insert(index);
            // startAssembly() passes these hashes on, so chunks accepted here are known to the new
            // assembler.
            download.chunkHashes.insert(index, it.value().toString());
            download.bytesReceived += bytes.size();
        }
    }
    qInfo().noquote() << "[UpdateManager] Resuming" << download.filename << "with" << download.receivedChunks.size()
                      << "of" << download.chunkCount() << "chunks";
    return true;
}
