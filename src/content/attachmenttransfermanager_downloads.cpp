// Fetching other users' attachments: the download table, the request window, checking and
// writing each chunk, the stall timer and the import of finished files.
#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageattachmentmanager.h"
#include "content/unfinisheddownloadnote.h"
#include "core/datapathmanager.h"
#include "network/networkmanager.h"
#include "network/peermessage.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>

namespace {

// Room left on the disk beyond the file itself, so that a download never fills it up.
constexpr qint64 s_freeSpaceMargin = 64 * 1024 * 1024;
// A file left by an interrupted download is checked chunk by chunk and kept only up to this
// size; larger ones are fetched again rather than read on the GUI thread.
constexpr qint64 s_maxResumeCheckBytes = 256 * 1024 * 1024;

// The setting is read afresh on every call, so a changed limit applies from the next
// startDownloads. A missing, non-numeric, zero or negative value falls back to the default, so the
// setting cannot switch the limit off.
qint64 maxDownloadBytes()
{
    bool ok = false;
    const qint64 configured
        = QSettings().value(QLatin1String(AttachmentTransferManager::MaxDownloadBytesSetting)).toLongLong(&ok);
    return ok && configured > 0 ? configured : AttachmentTransferManager::DefaultMaxDownloadBytes;
}

// Why an announced attachment cannot be fetched, or empty when it can.
QString announcementProblem(const RemoteAttachmentInfo& info, qint64 limit)
{
    // The id becomes part of the temporary file's path in startDownloads, so it has to pass here
    // before any path is built from it.
    if (!HtmlSanitizer::isSafePathComponent(info.fileId)) {
        return QStringLiteral("The attachment's id is not a valid file name.");
    }
    if (info.sizeBytes < 0) {
        return QStringLiteral("The attachment's announced size is invalid.");
    }
    // A file of exactly the limit is still accepted.
    if (info.sizeBytes > limit) {
        return QStringLiteral("The attachment is %1 bytes, more than the allowed %2 bytes.")
            .arg(info.sizeBytes)
            .arg(limit);
    }
    // The number of chunk digests must match the chunk count exactly: the resume check and
    // handleChunkResponse index chunkSha256 by chunk number without testing its length again.
    bool digestsValid = AttachmentDigest::isSha256Hex(info.sha256)
        && info.chunkSha256.size() == AttachmentDigest::chunkCount(info.sizeBytes);
    for (const QString& hash : info.chunkSha256) {
        digestsValid = digestsValid && AttachmentDigest::isSha256Hex(hash);
    }
    if (!digestsValid) {
        return QStringLiteral("The owner did not announce valid checksums for the attachment, so it cannot be verified.");
    }
    return QString();
}

// Asks the store how it would name a file whose id is the single letter "x" and cuts that letter
// off, which leaves the ending the store puts after an id. The temporary file so ends like the
// stored one, which also helps the MIME lookup in finaliseDownload.
QString extensionOf(const QString& fileName)
{
    const QString stored = PageAttachmentManager::storedFileName(QStringLiteral("x"), fileName);
    return stored.mid(1);
}

// Streams the file through the hash instead of loading it whole. A file that cannot be opened or
// read counts as not matching. The comparison is case-sensitive and toHex gives lowercase digits.
bool fileMatches(const QString& path, const QString& sha256)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file)
        && QString::fromLatin1(hash.result().toHex()) == sha256;
}

// The bytes of a chunk response: raw where they came so, else decoded from the Base64 of
// "data"; *problem says why there are none.
QByteArray chunkBytes(const PeerMessageBody& response, qint64 expected, QString* problem)
{
    // Raw bytes are returned with no length check here; handleChunkResponse compares their size
    // with the expected one.
    if (const std::optional<QByteArray> raw = response.rawData()) {
        return *raw;
    }
    const QLatin1StringView dataKey("data");
    // The view points into the message body and avoids a copy. Only where the body offers no such
    // view is the value read as JSON, and then it must be a string.
    const std::optional<QByteArrayView> plainData = response.plainText(dataKey);
    const QJsonValue data = plainData ? QJsonValue() : response.value(dataKey);
    // The bound this is held against is the padded Base64 length in integer arithmetic: for 4
    // expected bytes, (4 + 2) / 3 * 4 = 8 characters.
    const qsizetype dataLength = plainData ? plainData->size() : data.toString().size();
    // Base64 of the largest chunk is below this; anything longer is refused undecoded.
    if ((!plainData && !data.isString()) || dataLength > (expected + 2) / 3 * 4) {
        *problem = QStringLiteral("its data is missing or too long");
        return {};
    }
    // The body outlives the decoding: its text is read in place.
    const auto decoded = QByteArray::fromBase64Encoding(
        plainData ? QByteArray::fromRawData(plainData->data(), plainData->size()) : data.toString().toLatin1(),
        QByteArray::AbortOnBase64DecodingErrors);
    // With AbortOnBase64DecodingErrors a foreign character makes the whole decoding fail; without
    // it such characters would be skipped and the chunk would come out as other bytes.
    if (!decoded) {
        *problem = QStringLiteral("its data is not valid Base64");
        return {};
    }
    // This may still be shorter than expected, since only the upper bound was tested; the caller
    // checks the exact size.
    return decoded.decoded;
}

} // namespace

// An explicitly set directory wins, then the data path manager, then the application data folder.
// Partial files and the notes about unfinished downloads are both looked up under this folder, so
// if the answer changes between runs, earlier downloads are not found again.
QString AttachmentTransferManager::transferFolder() const
{
    if (!m_transferDirectory.isEmpty()) {
        return m_transferDirectory;
    }
    if (DataPathManager* paths = DataPathManager::instance()) {
        return paths->path(DataPathManager::AttachmentTransfers);
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/attachment_transfers");
}

// Checks the page as a whole first, then takes each file on its own: refused, already stored,
// already running, or set up and asked for. One bad file does not stop the others. Signals caused
// here are queued, so the caller gets them only after this method has returned, even when nothing
// needs fetching.
void AttachmentTransferManager::startDownloads(const QString& peerId, const QString& pageId,
    const QList<RemoteAttachmentInfo>& attachments, const QString& ownerId, const QString& communityId)
{
    if (!transport() || !m_attachmentManager) {
        qWarning() << "[AttachmentTransfer] Cannot start — managers not set";
        return;
    }
    if (attachments.isEmpty()) {
        qDebug() << "[AttachmentTransfer] No attachments to download for page" << pageId;
        return;
    }
    qDebug() << "[AttachmentTransfer] Starting download of" << attachments.size() << "attachment(s) for page"
             << pageId << "from peer" << peerId;
    // The lambda copies its strings because it runs later from the event loop. With this as the
    // context object, the call is dropped if the manager is destroyed before then.
    const auto postError = [this, pageId](const QString& fileId, const QString& error) {
        qWarning() << "[AttachmentTransfer]" << fileId << "of page" << pageId << ":" << error;
        QMetaObject::invokeMethod(
            this, [this, pageId, fileId, error] { Q_EMIT attachmentError(pageId, fileId, error); },
            Qt::QueuedConnection);
    };
    // The peer is only resolved to a user id when the caller named no owner.
    const QString owner = ownerId.isEmpty() ? transport()->resolveUserId(peerId) : ownerId;
    // The page id and community id may end up in file paths, so both must be plain path
    // components. A community page may do without an owner; any other page needs one, because its
    // store key is made from owner and page id.
    if (!HtmlSanitizer::isSafePathComponent(pageId) || (owner.isEmpty() && communityId.isEmpty()) || peerId.isEmpty()
        || (!communityId.isEmpty() && !HtmlSanitizer::isSafePathComponent(communityId))) {
        for (const RemoteAttachmentInfo& info : attachments) {
            postError(info.fileId, QStringLiteral("The page's id or owner is not valid, so its files are not fetched."));
        }
        return;
    }
    // Community pages skip this question, and so does a manager with no consent check set. The
    // check comes before any folder, table entry or request is made, so a page awaiting consent
    // leaves nothing to undo.
    if (communityId.isEmpty() && m_consentCheck && m_consentCheck(owner, pageId)) {
        qDebug() << "[AttachmentTransfer] Not fetching the files of page" << pageId << "from" << owner
                 << "until the user agrees to keep the page";
        // The cache may have said why already (the page does not fit, or was refused).
        if (filesNotice(pageId).kind == PageFilesNotice::None) {
            setFilesNotice(pageId, PageFilesNotice { PageFilesNotice::AwaitingConsent });
        }
        // This signal stands in for the per-file ones: no error or completion is posted on this
        // path.
        QMetaObject::invokeMethod(
            this, [this, pageId] { Q_EMIT downloadsAwaitConsent(pageId); }, Qt::QueuedConnection);
        return;
    }
    // A community's page is the same page on every member's node: its files live under the
    // page id, as the node's own community pages keep theirs.
    const QString storeKey = communityId.isEmpty() ? storeKeyFor(owner, pageId) : pageId;
    const qint64 limit = maxDownloadBytes();
    const QString folder = transferFolder() + QLatin1Char('/') + storeKey;
    // Counts the files that need no waiting for: refused ones and those already stored. Files that
    // are already downloading are left out, so the page is not announced as complete while they
    // run.
    int settled = 0;
    for (const RemoteAttachmentInfo& info : attachments) {
        const QString problem = announcementProblem(info, limit);
        if (!problem.isEmpty()) {
            postError(info.fileId, problem);
            ++settled;
            continue;
        }
        // A stored file is reported with the same two signals a fetched one ends with, so
        // listeners need no separate case for it.
        if (m_attachmentManager->attachmentExists(storeKey, info.fileId)) {
            qDebug() << "[AttachmentTransfer] Already have" << info.fileId << "— skipping";
            const QString path = m_attachmentManager->getAttachmentPath(storeKey, info.fileId);
            const qint64 size = info.sizeBytes;
            const QString fileId = info.fileId;
            QMetaObject::invokeMethod(
                this,
                [this, pageId, fileId, size, path] {
                    Q_EMIT attachmentProgress(pageId, fileId, 100, size, size);
                    Q_EMIT attachmentComplete(pageId, fileId, path);
                },
                Qt::QueuedConnection);
            ++settled;
            continue;
        }
        const DownloadKey key(storeKey, info.fileId);
        // The running download goes on with the peer it was started with, even if this call names
        // another. The table holds one download per store key and file id.
        if (m_downloads.contains(key)) {
            qDebug() << "[AttachmentTransfer] Already downloading" << info.fileId << "— skipping";
            continue;
        }
        // mkpath also succeeds when the folder already exists. It has to come before the disk
        // query below, which needs an existing path.
        if (!QDir().mkpath(folder)) {
            postError(info.fileId, QStringLiteral("The folder for downloads cannot be created."));
            ++settled;
            continue;
        }
        const QStorageInfo disk(folder);
        // A 10 MiB file needs at least 74 MiB free. If the free space cannot be determined, the
        // download goes ahead.
        if (disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() < info.sizeBytes + s_freeSpaceMargin) {
            postError(info.fileId, QStringLiteral("There is not enough free disk space for %1.").arg(info.fileName));
            ++settled;
            continue;
        }

        AttachmentDownload download;
        download.peerId = peerId;
        download.pageId = pageId;
        download.storeKey = storeKey;
        // Left empty for community pages. The note of unfinished downloads hands both ids back to
        // startDownloads, which then arrives at the same store key.
        download.ownerId = communityId.isEmpty() ? owner : QString();
        download.communityId = communityId;
        download.fileId = info.fileId;
        download.fileName = info.fileName;
        download.totalSize = info.sizeBytes;
        // Answers must carry this number, so chunks sent for an earlier download of the same file
        // are told apart and ignored. Milliseconds since the epoch lie far below 2^53, so the
        // value survives being read back as a JSON double.
        download.requestId = QDateTime::currentMSecsSinceEpoch();
        download.totalChunks = AttachmentDigest::chunkCount(info.sizeBytes);
        download.sha256 = info.sha256;
        download.chunkSha256 = info.chunkSha256;
        // The path depends only on folder, id and file name, with nothing random in it; that is
        // how a later run finds the file an interrupted one left.
        download.tempPath = folder + QLatin1Char('/') + info.fileId + extensionOf(info.fileName);

        // A file left by an interrupted download of the same file keeps its verified chunks.
        QFileInfo leftOver(download.tempPath);
        // The right size does not mean the file is whole, because a fresh file is given its full
        // length before the first chunk arrives. The size only makes it a candidate; the chunk
        // digests decide what is kept. A symbolic link is not resumed but removed in the other
        // branch.
        const bool resumable = leftOver.isFile() && !leftOver.isSymLink() && leftOver.size() == info.sizeBytes
            && info.sizeBytes <= s_maxResumeCheckBytes;
        // File and running hash are shared pointers because AttachmentDownload is copied, into the
        // table and out of it. All copies work on the same open file and the same hash state, so
        // closing the file through one closes it for all.
        download.file = std::make_shared<QFile>(download.tempPath);
        download.fileHash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
        if (resumable && download.file->open(QIODevice::ReadWrite)) {
            for (qint64 index = 0; index < download.totalChunks; ++index) {
                download.file->seek(index * ChunkSize);
                const QByteArray bytes = download.file->read(ChunkSize);
                if (AttachmentDigest::sha256Hex(bytes) == download.chunkSha256.at(index)) {
                    download.receivedChunks.insert(index);
                    download.bytesReceived += bytes.size();
                    // The whole-file hash can only take bytes in file order, so it stops at the
                    // first gap. If chunks 0, 1 and 3 are good, it covers 0 and 1 and hashedChunks
                    // is 2; when chunk 2 arrives, advanceFileHash adds it and reads chunk 3 back.
                    if (index == download.hashedChunks) {
                        download.fileHash->addData(bytes);
                        ++download.hashedChunks;
                    }
                }
            }
            qDebug() << "[AttachmentTransfer] Resuming" << info.fileId << "with" << download.receivedChunks.size()
                     << "of" << download.totalChunks << "chunk(s) already on disk";
        } else {
            download.file->close();
            // Removing before opening makes sure a new file is created, rather than a link being
            // followed and its target truncated.
            QFile::remove(download.tempPath);
            // The file gets its full length at once, so chunks can be written at their own offsets
            // in whatever order they arrive.
            if (!download.file->open(QIODevice::ReadWrite | QIODevice::Truncate)
                || !download.file->resize(info.sizeBytes)) {
                // Releasing the last pointer closes the file before it is removed; Windows does
                // not delete a file that is still open.
                download.file.reset();
                QFile::remove(download.tempPath);
                postError(info.fileId, QStringLiteral("The file for the download cannot be written."));
                ++settled;
                continue;
            }
        }
        // The table keeps its own copy. From here on the local one is only read; changes to
        // counters must go to the entry in m_downloads.
        m_downloads.insert(key, download);
        // A page has an entry here exactly as long as some of its files are in the table;
        // checkPageCompletion takes a missing entry to mean the page is done.
        m_pageDownloads[storeKey].insert(info.fileId);
        qDebug() << "[AttachmentTransfer] Queued" << info.fileId << info.fileName << "(" << info.sizeBytes
                 << "bytes," << download.totalChunks << "chunks)";
        if (!download.receivedChunks.isEmpty()) {
            // Whoever shows the download learns at once how far it already is.
            const int percent = percentOf(download);
            const qint64 bytes = download.bytesReceived;
            const qint64 total = download.totalSize;
            const QString fileId = info.fileId;
            QMetaObject::invokeMethod(
                this,
                [this, pageId, fileId, percent, bytes, total] {
                    Q_EMIT attachmentProgress(pageId, fileId, percent, bytes, total);
                },
                Qt::QueuedConnection);
        }
        // Finishing is queued because it emits signals directly. The key is looked up again then,
        // as the download may have been cancelled in between. Until it runs, the page entry holds
        // back the completion signal below.
        if (download.receivedChunks.size() == download.totalChunks) {
            // Nothing to fetch: an empty file, or one already whole on disk.
            QMetaObject::invokeMethod(
                this, [this, key] { if (m_downloads.contains(key)) { finishDownload(key); } },
                Qt::QueuedConnection);
            continue;
        }
        // Passes the table's entry, not the local copy, because the request changes the window
        // counters.
        requestNextChunks(m_downloads[key]);
    }
    // Written once after the loop, so the note covers all files of the page now in the table,
    // including those from earlier calls.
    if (m_pageDownloads.contains(storeKey)) {
        noteUnfinished(storeKey);
    }
    // With three files, one refused and two stored, settled is 3 and the page is complete at once.
    // Had one of them been queued, settled would be 2 and checkPageCompletion would announce the
    // end later.
    if (settled == attachments.size() && !m_pageDownloads.contains(storeKey)) {
        qDebug() << "[AttachmentTransfer] All" << settled << "attachment(s) already settled for page" << pageId;
        QMetaObject::invokeMethod(
            this, [this, pageId] { Q_EMIT allDownloadsComplete(pageId); }, Qt::QueuedConnection);
    }
    // One timer serves all downloads. It is not restarted while active, since that would put off
    // the check for downloads already under way.
    if (!m_downloads.isEmpty() && !m_stallTimer->isActive()) {
        m_stallTimer->start();
        m_stallTicks.restart(m_clock());
    }
}

// Fills the request window: refused chunks first, then new ones from nextChunk on. It may be
// called at any time; with no transport, no introduction, a full window or nothing left to ask
// for, it sends nothing. The argument must be the entry in m_downloads, or the counters are lost.
void AttachmentTransferManager::requestNextChunks(AttachmentDownload& download)
{
    PageMessageTransport* sender = transport();
    if (!sender) {
        return;
    }
    // A request on a connection the peer cannot tell the asker of is refused unanswered, and
    // the download would sit idle until its stall check: it waits for the introduction.
    if (!sender->isIntroducedTo(download.peerId)) {
        if (!download.waitingForIntroduction) {
            qDebug() << "[AttachmentTransfer] Waiting for the connection to" << download.peerId
                     << "to carry this node's introduction before asking for chunks of" << download.fileId;
        }
        // askWaitingDownloads and the stall timer look for this flag and try again. No chunk has
        // been counted as in flight at this point, so nothing has to be undone.
        download.waitingForIntroduction = true;
        return;
    }
    download.waitingForIntroduction = false;
    // A negative time means nothing was asked yet. The clock starts with the first request, so
    // waiting for the introduction does not count as silence from the peer.
    if (download.lastProgressAt < 0) {
        download.lastProgressAt = m_clock();
    }
    QJsonArray wanted;
    // Works on a sorted copy because the loop removes entries from the set itself.
    QList<qint64> retries(download.retryChunks.cbegin(), download.retryChunks.cend());
    std::sort(retries.begin(), retries.end());
    for (const qint64 index : retries) {
        // The window counts chunks still under way from earlier requests too. With
        // MaxChunksPerRequest - 1 of them outstanding, only one more is asked for.
        if (download.inFlight >= MaxChunksPerRequest) {
            break;
        }
        download.retryChunks.remove(index);
        if (!download.receivedChunks.contains(index)) {
            wanted.append(index);
            ++download.inFlight;
        }
    }
    // nextChunk only moves forward here and passes over chunks already on disk without using up
    // the window. A chunk that got lost is reached again only through retryChunks or when stall
    // recovery sets nextChunk back.
    while (download.inFlight < MaxChunksPerRequest && download.nextChunk < download.totalChunks) {
        if (!download.receivedChunks.contains(download.nextChunk)) {
            wanted.append(download.nextChunk);
            ++download.inFlight;
        }
        ++download.nextChunk;
    }
    if (wanted.isEmpty()) {
        return;
    }
    // Indices are sent ascending, as serving nodes expect.
    QList<qint64> sorted;
    // Retries stand ahead of new chunks in the list and may have higher numbers, so the two groups
    // are sorted together.
    for (const QJsonValue& index : std::as_const(wanted)) {
        sorted.append(qint64(index.toDouble()));
    }
    std::sort(sorted.begin(), sorted.end());
    QJsonArray indices;
    for (const qint64 index : sorted) {
        indices.append(index);
    }
    // Page id, file id and request id are what handleChunkResponse reads from each answer to find
    // the download again.
    QJsonObject request {
        { QStringLiteral("type"), QStringLiteral("attachment_chunk_request") },
        { QStringLiteral("pageId"), download.pageId },
        { QStringLiteral("fileId"), download.fileId },
        { QStringLiteral("requestId"), download.requestId },
        { QStringLiteral("chunkIndices"), indices },
        { QStringLiteral("senderId"), sender->localUserId() },
        { QStringLiteral("targetPeerId"), download.peerId },
    };
    if (!download.communityId.isEmpty()) {
        request.insert(QStringLiteral("communityId"), download.communityId);
    }
    sender->sendToPeer(download.peerId, request);
}

// Answers name the page but not the store key, and pages of different owners may share an id, so
// the table is searched instead of looked up. The sender must be the peer that was asked.
AttachmentTransferManager::DownloadKey AttachmentTransferManager::findDownload(
    const QString& pageId, const QString& fileId, const PeerMessage& sender) const
{
    for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it) {
        const AttachmentDownload& download = it.value();
        // peerId may hold either a connection key or a user id, so both are compared. An empty
        // identity matches nothing.
        const bool fromItsPeer = (!sender.peerKey.isEmpty() && download.peerId == sender.peerKey)
            || (!sender.verifiedUserId.isEmpty() && download.peerId == sender.verifiedUserId);
        if (download.pageId == pageId && download.fileId == fileId && fromItsPeer) {
            return it.key();
        }
    }
    // A key with an empty store key means "not found"; handleChunkResponse tests for that.
    return DownloadKey();
}

// Checks run from cheap to costly: the download, the request id, the index, a repeat, then size
// and digest. Only a chunk that passed them all and was written is entered in receivedChunks, so
// that set can be relied on for resuming, hashing and completion. After that, progress is
// signalled and the window refilled, or the download finished.
void AttachmentTransferManager::handleChunkResponse(const PeerMessage& message)
{
    // Read member by member: the chunk's Base64 stays the bytes it came in.
    const PeerMessageBody& response = message.body;
    const QString pageId = response.value(QStringLiteral("pageId")).toString();
    const QString fileId = response.value(QStringLiteral("fileId")).toString();
    const QJsonValue indexValue = response.value(QStringLiteral("chunkIndex"));
    const double indexNumber = indexValue.toDouble(-1);
    // A missing index, a string or a fraction such as 3.5 becomes -1, which the range check below
    // rejects.
    const qint64 chunkIndex = indexValue.isDouble() && indexNumber == qint64(indexNumber) ? qint64(indexNumber) : -1;
    const qint64 requestId = qint64(response.value(QStringLiteral("requestId")).toDouble());

    const DownloadKey key = findDownload(pageId, fileId, message);
    auto found = m_downloads.find(key);
    if (key.first.isEmpty() || found == m_downloads.end()) {
        qDebug() << "[AttachmentTransfer] Ignoring a chunk of" << fileId << "from" << message.peerKey
                 << "- no download asked that peer for it";
        return;
    }
    AttachmentDownload& download = found.value();
    if (requestId != download.requestId) {
        qDebug() << "[AttachmentTransfer] Stale requestId for" << fileId << "— ignoring";
        return;
    }
    if (chunkIndex < 0 || chunkIndex >= download.totalChunks) {
        qWarning() << "[AttachmentTransfer] Invalid chunkIndex" << chunkIndex;
        return;
    }
    // Stall recovery may ask again for a chunk whose first answer is still on its way. The second
    // copy is dropped before decoding, so bytesReceived counts each chunk once.
    if (download.receivedChunks.contains(chunkIndex)) {
        return;
    }
    const qint64 expected = AttachmentDigest::chunkLength(download.totalSize, chunkIndex);
    QString problem;
    const QByteArray bytes = chunkBytes(response, expected, &problem);
    if (!problem.isEmpty()) {
        // refuseChunk may remove the download from the table, after which the reference above is
        // no longer valid; that is why each refusal returns at once.
        refuseChunk(key, chunkIndex, problem);
        return;
    }
    if (bytes.size() != expected) {
        refuseChunk(key, chunkIndex,
            QStringLiteral("it holds %1 bytes, not %2").arg(bytes.size()).arg(expected));
        return;
    }
    // Checking each chunk by itself means a damaged one can be asked for again alone, without
    // giving up the rest of the file.
    if (AttachmentDigest::sha256Hex(bytes) != download.chunkSha256.at(chunkIndex)) {
        refuseChunk(key, chunkIndex, QStringLiteral("it does not match its checksum"));
        return;
    }
    // A disk failure is not the peer's doing, so it does not count towards failedChunks. The chunk
    // goes to retryChunks with no request sent here; it is asked for again when another chunk
    // arrives or the stall timer recovers the download.
    if (!writeChunkToDisk(download, chunkIndex, bytes)) {
        download.inFlight = qMax(0, download.inFlight - 1);
        download.retryChunks.insert(chunkIndex);
        Q_EMIT attachmentError(pageId, fileId, QStringLiteral("Failed to write chunk to disk"));
        return;
    }
    download.receivedChunks.insert(chunkIndex);
    download.bytesReceived += bytes.size();
    // Kept from going below zero because stall recovery resets the count while answers to earlier
    // requests may still come in.
    download.inFlight = qMax(0, download.inFlight - 1);
    advanceFileHash(download, chunkIndex, bytes);
    download.idleTicks = -1; // moved since the last stall tick
    download.deferredTicks = 0;
    const qint64 now = m_clock();
    // Keeps a smoothed time between chunks, from which the stall timer works out its patience. The
    // first gap is taken as it is; later ones weigh a quarter. From 400 ms, a gap of 800 ms gives
    // 0.75 * 400 + 0.25 * 800 = 500 ms.
    if (download.lastProgressAt >= 0) {
        const double gap = double(now - download.lastProgressAt);
        download.chunkIntervalMs
            = download.chunkIntervalMs <= 0 ? gap : 0.75 * download.chunkIntervalMs + 0.25 * gap;
    }
    download.lastProgressAt = now;

    Q_EMIT attachmentProgress(pageId, fileId, percentOf(download), download.bytesReceived, download.totalSize);

    if (!m_playableSent.contains(key)) {
        // Only the unbroken run from the start of the file counts, as a player reads from there;
        // chunks beyond a gap do not help.
        qint64 leading = 0;
        while (download.receivedChunks.contains(leading)) {
            ++leading;
        }
        // A file of 1,000,000 bytes is announced once its first 500,000 are there, one of
        // 5,000,000 bytes after 1,048,576.
        const qint64 threshold = download.totalSize < 2097154 ? download.totalSize / 2 : 1048576;
        // Capped at the file size because the last chunk may be shorter than ChunkSize.
        if (qMin(leading * ChunkSize, download.totalSize) >= threshold) {
            // Marked before the signal goes out, so a slot that re-enters the manager cannot cause
            // a second announcement.
            m_playableSent.insert(key);
            qDebug() << "[AttachmentTransfer] Attachment" << fileId << "is playable early";
            Q_EMIT attachmentPlayable(pageId, fileId, download.tempPath);
        }
    }
    // Signals may have re-entered the manager; look the download up again.
    if (!m_downloads.contains(key)) {
        return;
    }
    // The page's progress is the plain average over its files still in the table, not weighted by
    // size. Two files at 80 and 41 percent give 121 / 2 = 60.
    const QSet<QString> pageFiles = m_pageDownloads.value(key.first);
    int sum = 0;
    int count = 0;
    for (const QString& other : pageFiles) {
        const auto it = m_downloads.constFind(DownloadKey(key.first, other));
        if (it != m_downloads.cend()) {
            sum += percentOf(it.value());
            ++count;
        }
    }
    if (count > 0) {
        Q_EMIT downloadProgress(pageId, sum / count);
    }
    // The signal just sent may have led a slot to cancel the page. Without this test, the lookup
    // below would insert an empty download under the key.
    if (!m_downloads.contains(key)) {
        return;
    }
    AttachmentDownload& current = m_downloads[key];
    if (current.receivedChunks.size() == current.totalChunks) {
        finishDownload(key);
    } else {
        requestNextChunks(current);
    }
}

// Counts refusals over the whole download, not per chunk, and good chunks in between do not reset
// the count. The key must be in the table, because operator[] would otherwise create an entry.
void AttachmentTransferManager::refuseChunk(const DownloadKey& key, qint64 chunkIndex, const QString& why)
{
    AttachmentDownload& download = m_downloads[key];
    ++download.failedChunks;
    qWarning().noquote() << QStringLiteral("[AttachmentTransfer] Refused chunk %1 of %2 from %3: %4")
                                .arg(chunkIndex)
                                .arg(download.fileId, download.peerId, why);
    if (download.failedChunks >= MaxChunkFailures) {
        failDownload(key,
            QStringLiteral("The file %1 kept arriving damaged (%2 bad chunks) and was not kept.")
                .arg(download.fileName)
                .arg(download.failedChunks));
        return;
    }
    // The refused chunk gives its place in the window back and is put up for retry; since retries
    // go first, the call below can ask for it again at once.
    download.inFlight = qMax(0, download.inFlight - 1);
    download.retryChunks.insert(chunkIndex);
    requestNextChunks(download);
}

// Keeps the rule that fileHash covers exactly chunks 0 to hashedChunks - 1. The chunk must already
// be on disk and in receivedChunks, as later ones are picked up from there.
void AttachmentTransferManager::advanceFileHash(AttachmentDownload& download, qint64 chunkIndex, const QByteArray& bytes)
{
    // A chunk ahead of its turn waits on disk. With hashedChunks at 4, chunk 6 changes nothing;
    // chunk 4 is then added alone, and chunk 5 is added together with chunk 6, read back from the
    // file.
    if (!download.fileHash || chunkIndex != download.hashedChunks) {
        return;
    }
    download.fileHash->addData(bytes);
    ++download.hashedChunks;
    // Chunks that came early (a retried one was missing before them) are read back once.
    while (download.receivedChunks.contains(download.hashedChunks) && download.file && download.file->isOpen()) {
        if (!download.file->seek(download.hashedChunks * ChunkSize)) {
            // Dropping the hash does not fail the download: finaliseDownload then hashes the
            // finished file from disk instead.
            download.fileHash.reset();
            return;
        }
        const QByteArray next = download.file->read(ChunkSize);
        if (next.size() != AttachmentDigest::chunkLength(download.totalSize, download.hashedChunks)) {
            download.fileHash.reset();
            return;
        }
        download.fileHash->addData(next);
        ++download.hashedChunks;
    }
}

// Returns false if any step fails, and the caller then leaves the chunk out of receivedChunks. A
// partly written chunk is simply overwritten by the next attempt at the same offset.
bool AttachmentTransferManager::writeChunkToDisk(AttachmentDownload& download, qint64 chunkIndex, const QByteArray& bytes)
{
    if (!download.file) {
        download.file = std::make_shared<QFile>(download.tempPath);
    }
    // ReadWrite does not truncate, so chunks written earlier stay, and advanceFileHash can read
    // them back through the same file.
    if (!download.file->isOpen() && !download.file->open(QIODevice::ReadWrite)) {
        qWarning() << "[AttachmentTransfer] Cannot open file for writing:" << download.tempPath;
        return false;
    }
    // Flushed at once: a chunk counted as written is in the file even if the process dies.
    return download.file->seek(chunkIndex * ChunkSize) && download.file->write(bytes) == bytes.size()
        && download.file->flush();
}

// Works on a copy, which stays valid if a slot changes the table during the import. The order
// matters: the file's own result is signalled first, then the entry goes, and only then can
// checkPageCompletion see that the page has no files left.
void AttachmentTransferManager::finishDownload(const DownloadKey& key)
{
    AttachmentDownload download = m_downloads.value(key);
    finaliseDownload(download);
    // After a successful import the temporary file has been moved away and there is nothing to
    // remove; after a failed one, this deletes it.
    dropDownload(key, true);
    checkPageCompletion(key.first, download.pageId);
}

// Checks the finished file as a whole and hands it to the store. Each way out emits either
// attachmentComplete or attachmentError; removing the table entry is left to finishDownload.
void AttachmentTransferManager::finaliseDownload(AttachmentDownload& download)
{
    // Closed before the file is examined and moved: buffered bytes must be on disk, and Windows
    // does not move a file that is held open.
    if (download.file) {
        download.file->flush();
        download.file->close();
        download.file.reset();
    }
    qDebug() << "[AttachmentTransfer] Finalising download:" << download.fileId << "(" << download.fileName
             << ") for page" << download.pageId;
    if (!m_attachmentManager) {
        qWarning() << "[AttachmentTransfer] No attachment manager — cannot finalise";
        Q_EMIT attachmentError(download.pageId, download.fileId, QStringLiteral("Failed to import downloaded attachment"));
        return;
    }
    // Every chunk was hashed as it was written; only a file whose running hash lost its
    // place is read again.
    const bool hashedWhole = download.fileHash && download.hashedChunks == download.totalChunks;
    const bool matches = hashedWhole
        ? QString::fromLatin1(download.fileHash->result().toHex()) == download.sha256
        : fileMatches(download.tempPath, download.sha256);
    // The running hash covers the bytes as they were added, so the size is also taken from the
    // disk to notice a file that was cut short or removed since.
    const QFileInfo temp(download.tempPath);
    if (temp.size() != download.totalSize || !matches) {
        qWarning() << "[AttachmentTransfer] Downloaded" << download.fileId << "does not match its checksum; not importing";
        Q_EMIT attachmentError(download.pageId, download.fileId,
            QStringLiteral("The downloaded file %1 does not match its checksum and was not kept.").arg(download.fileName));
        return;
    }
    const QMimeDatabase mimeDatabase;
    QString mimeType = mimeDatabase.mimeTypeForFile(download.tempPath).name();
    // The first lookup uses the temporary file's content and name. If it yields only the generic
    // type, the extension of the announced name gets a second chance.
    if (mimeType == QLatin1String("application/octet-stream")) {
        mimeType = mimeDatabase.mimeTypeForFile(download.fileName, QMimeDatabase::MatchExtension).name();
    }
    // Whatever is neither video nor image, audio included, is filed as "file".
    const QString kind = mimeType.startsWith(QLatin1String("video/")) ? QStringLiteral("video")
        : mimeType.startsWith(QLatin1String("image/"))                 ? QStringLiteral("image")
                                                                       : QStringLiteral("file");
    const QJsonObject metadata {
        { QStringLiteral("fileId"), download.fileId },
        { QStringLiteral("fileName"), download.fileName },
        { QStringLiteral("mimeType"), mimeType },
        { QStringLiteral("sizeBytes"), download.totalSize },
        { QStringLiteral("type"), kind },
        { QStringLiteral("addedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) },
        { QStringLiteral("sha256"), download.sha256 },
        { QStringLiteral("chunkSha256"), QJsonArray::fromStringList(download.chunkSha256) },
    };
    // The file matched its checksums, so the store takes it as it is, moved rather than copied.
    if (m_attachmentManager->importVerifiedAttachment(
            download.storeKey, download.fileId, download.tempPath, metadata)) {
        qDebug() << "[AttachmentTransfer] Successfully imported" << download.fileId;
        // Listeners that were given the temporary path by attachmentPlayable get the store's path
        // here; the temporary one no longer holds the file.
        Q_EMIT attachmentComplete(download.pageId, download.fileId,
            m_attachmentManager->getAttachmentPath(download.storeKey, download.fileId));
    } else {
        qWarning() << "[AttachmentTransfer] Failed to import" << download.fileId;
        Q_EMIT attachmentError(download.pageId, download.fileId, QStringLiteral("Failed to import downloaded attachment"));
    }
}

// Takes a copy first, since dropDownload erases the entry the message needs. The entry is gone
// before the signal, so a slot may start the same file again; the page then has an entry once more
// and is not reported as complete.
void AttachmentTransferManager::failDownload(const DownloadKey& key, const QString& error)
{
    const AttachmentDownload download = m_downloads.value(key);
    dropDownload(key, true);
    Q_EMIT attachmentError(download.pageId, download.fileId, error);
    checkPageCompletion(key.first, download.pageId);
}

// Does nothing for an unknown key. The key must not refer into m_downloads itself, as it is still
// used after the entry is erased; callers pass their own copy. References to the entry are invalid
// afterwards.
void AttachmentTransferManager::dropDownload(const DownloadKey& key, bool removeTempFile)
{
    auto found = m_downloads.find(key);
    if (found == m_downloads.end()) {
        return;
    }
    // Closes the file for all copies of the download, which has to happen before it is removed.
    if (found->file) {
        found->file->close();
    }
    if (removeTempFile) {
        QFile::remove(found->tempPath);
    }
    m_downloads.erase(found);
    m_playableSent.remove(key);
    auto page = m_pageDownloads.find(key.first);
    if (page != m_pageDownloads.end()) {
        page->remove(key.second);
        // An empty set must not stay behind: other methods ask with contains() whether the page
        // still has files under way.
        if (page->isEmpty()) {
            m_pageDownloads.erase(page);
        }
    }
    // Rewrites the note without this file, so that it is not resumed later.
    noteUnfinished(key.first);
}

// Builds the list anew from the table each time instead of editing the saved note, so the note
// always follows the table. The list is empty once the page's last download has gone.
void AttachmentTransferManager::noteUnfinished(const QString& storeKey)
{
    QList<AttachmentDownload> unfinished;
    for (const QString& fileId : m_pageDownloads.value(storeKey)) {
        const auto found = m_downloads.constFind(DownloadKey(storeKey, fileId));
        if (found != m_downloads.cend()) {
            unfinished.append(found.value());
        }
    }
    UnfinishedDownloadNote::save(transferFolder(), storeKey, unfinished);
}

// Goes over a copy of the keys and looks each one up again, so the table may change while requests
// are sent. Downloads not waiting for an introduction are left alone.
void AttachmentTransferManager::askWaitingDownloads()
{
    const QList<DownloadKey> keys = m_downloads.keys();
    for (const DownloadKey& key : keys) {
        auto found = m_downloads.find(key);
        if (found != m_downloads.end() && found->waitingForIntroduction) {
            requestNextChunks(found.value());
        }
    }
}

// Picks up two kinds of download: those in memory waiting for an introduction, and those known
// only from notes on disk. It can be called repeatedly, because files already in the table are
// filtered out.
void AttachmentTransferManager::resumeInterruptedDownloads()
{
    askWaitingDownloads();
    if (!m_networkManager || !m_attachmentManager) {
        return;
    }
    // The notes are all read before the loop begins, so it does not matter that startDownloads
    // rewrites them on the way.
    for (const UnfinishedDownloadNote& note : UnfinishedDownloadNote::readAll(transferFolder())) {
        if (!m_networkManager->isPeerConnected(note.peerId)) {
            continue; // its turn comes when that peer connects
        }
        QList<RemoteAttachmentInfo> waiting;
        for (const RemoteAttachmentInfo& info : note.files) {
            if (!m_downloads.contains(DownloadKey(note.storeKey, info.fileId))) {
                waiting.append(info);
            }
        }
        if (waiting.isEmpty()) {
            continue;
        }
        qDebug() << "[AttachmentTransfer] Resuming" << waiting.size() << "unfinished download(s) of page" << note.pageId
                 << "from" << note.peerId;
        // Goes through the normal start, so limits, consent and disk space are checked again and
        // the chunks left on disk are verified before they count.
        startDownloads(note.peerId, note.pageId, waiting, note.ownerId, note.communityId);
    }
}

// A page counts as complete when none of its files is in the table any more, whether they were
// imported or failed.
void AttachmentTransferManager::checkPageCompletion(const QString& storeKey, const QString& pageId)
{
    if (m_pageDownloads.contains(storeKey)) {
        return;
    }
    qDebug() << "[AttachmentTransfer] All downloads complete for page" << pageId;
    Q_EMIT allDownloadsComplete(pageId);
    // Tested after the signal, so if a slot has started new downloads, the timer keeps running for
    // them.
    if (m_downloads.isEmpty()) {
        m_stallTimer->stop();
    }
}

// Goes by page id, so it also reaches pages of different owners that share one. The partial files
// are deleted and cannot be resumed, and no error or completion is signalled. The keys are
// gathered first because dropDownload erases from the table.
void AttachmentTransferManager::cancelDownloads(const QString& pageId)
{
    QList<DownloadKey> keys;
    for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it) {
        if (it->pageId == pageId) {
            keys.append(it.key());
        }
    }
    if (keys.isEmpty()) {
        return;
    }
    qDebug() << "[AttachmentTransfer] Cancelling all downloads for page" << pageId;
    for (const DownloadKey& key : keys) {
        dropDownload(key, true);
    }
    if (m_downloads.isEmpty()) {
        m_stallTimer->stop();
    }
}

// Decides for each download whether silence means a stall: it excuses those that moved, are within
// their patience or have unread data, asks again for the others, and gives up after too many idle
// checks. idleTicks is -1 when a chunk came since the last check and otherwise counts the idle
// ones.
void AttachmentTransferManager::onStallTimer()
{
    qDebug() << "[AttachmentTransfer] Stall check —" << m_downloads.size() << "active downloads";
    const qint64 now = m_clock();
    // A check that comes late shows the node was kept from running: chunks may wait unread in
    // its socket, and re-asking for them would only have them sent twice.
    if (m_stallTicks.excuses(now, m_stallTimer->interval())) {
        qDebug() << "[AttachmentTransfer] Stall check came late — the node was busy; looking again at the next one";
        return;
    }
    PageMessageTransport* sender = transport();
    // Gathered first and failed after the loop, since failDownload erases entries from the table
    // being walked.
    QList<DownloadKey> givenUp;
    for (auto it = m_downloads.begin(); it != m_downloads.end(); ++it) {
        AttachmentDownload& download = it.value();
        // Complete already; its finishing is queued and needs no request.
        if (download.receivedChunks.size() == download.totalChunks) {
            continue;
        }
        if (download.idleTicks < 0) {
            download.idleTicks = 0; // chunks came since the last tick: nothing to do yet
            continue;
        }
        // The chunks asked for take their time on a slow link: silence counts as a stall only
        // once it is well beyond what the chunks under way take at the pace seen so far.
        const qint64 patience = qMax<qint64>(m_stallTimer->interval(),
            qint64(2.0 * qMax(1, download.inFlight) * download.chunkIntervalMs));
        // With 4 chunks under way at 5000 ms each, patience is 2 * 4 * 5000 = 40,000 ms, or the
        // timer interval if that is longer. A check inside that time does not raise idleTicks.
        if (!download.waitingForIntroduction && download.lastProgressAt >= 0
            && now - download.lastProgressAt < patience) {
            continue;
        }
        if (download.waitingForIntroduction) {
            // Nothing was asked yet: ask now if the connection is ready, else keep waiting.
            ++download.idleTicks;
            requestNextChunks(download);
            if (download.idleTicks > MaxIdleTicks) {
                givenUp.append(it.key());
            }
            continue;
        }
        // Bytes from the peer wait to be read: the chunks are on their way, only not handled yet.
        if (sender && download.deferredTicks < MaxExcusedTicks && sender->hasUnreadInputFrom(download.peerId)) {
            // The number of excused checks in a row is limited, so a connection that constantly
            // has unread data cannot put off recovery for good.
            ++download.deferredTicks;
            qDebug() << "[AttachmentTransfer] Data from" << download.peerId << "waits to be read; not re-asking for"
                     << download.fileId << "yet";
            continue;
        }
        // A counted check allows a new run of excuses, so at most MaxExcusedTicks excused checks
        // lie between two counted ones.
        download.deferredTicks = 0;
        if (++download.idleTicks > MaxIdleTicks) {
            givenUp.append(it.key());
            continue;
        }
        // Forgets what was under way and starts again at the first gap. With chunks 0, 1, 2 and 5
        // on disk, nextChunk becomes 3 and the request asks for 3, 4, 6 and so on. Retries are
        // cleared because this pass reaches them anyway. The request id stays, so late answers are
        // still accepted.
        download.inFlight = 0;
        download.retryChunks.clear();
        download.nextChunk = 0;
        while (download.receivedChunks.contains(download.nextChunk)) {
            ++download.nextChunk;
        }
        qDebug() << "[AttachmentTransfer] Stall recovery for" << download.fileId << "— resuming from chunk"
                 << download.nextChunk;
        requestNextChunks(download);
    }
    for (const DownloadKey& key : givenUp) {
        const AttachmentDownload& download = m_downloads[key];
        // The text is put together before the call, while the entry still exists. The cast makes
        // the product 64 bits wide; 4 ticks of 15,000 ms would read as 60 seconds.
        failDownload(key,
            QStringLiteral("The transfer of %1 stopped: %2 sent nothing for %3 seconds.")
                .arg(download.fileName, download.peerId)
                .arg(qint64(MaxIdleTicks) * m_stallTimer->interval() / 1000));
    }
}
