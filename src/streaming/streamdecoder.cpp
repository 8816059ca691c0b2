/*
 * Turns chunks back into pictures and audio blocks. A chunk passes the header checks,
 * makeRoomLocked frees space, storeChunkLocked files it under its id, and takeCompleteLocked
 * removes and joins the entry once every piece is there. Video and audio share these helpers but
 * have separate maps, byte counters and mutexes. The helpers ending in Locked expect the caller to
 * hold the mutex of the map passed in; decoding and the result signals run after it is released.
 */
#include "streaming/streamdecoder.h"

#include "streaming/framechunk.h"
#include "streaming/jpegreader.h"
#include "streaming/logthrottle.h"

#include <QDateTime>
#include <QDebug>

StreamDecoder::StreamDecoder(QObject* parent)
    : QObject(parent)
{ }

void StreamDecoder::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

qint64 StreamDecoder::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// Every rejected chunk is counted, even when the throttle keeps its warning out of the log.
void StreamDecoder::rejectChunk(const QString& warning)
{
    ++m_chunksRejected;
    if (m_rejectLog.shouldLog()) {
        qWarning().noquote() << warning;
    }
}

bool StreamDecoder::parseChunk(const QByteArray& bytes, const QString& kind, FrameChunk& chunk)
{
    QString problem;
    if (!FrameChunk::parse(bytes, chunk, &problem)) {
        if (bytes.size() < FrameChunk::HeaderSize) {
            rejectChunk(QStringLiteral("[StreamDecoder] Invalid %1 chunk - too small").arg(kind));
        } else {
            rejectChunk(QStringLiteral("[StreamDecoder] %1 chunk size mismatch: %2 != %3")
                            .arg(kind.at(0).toUpper() + kind.mid(1))
                            .arg(bytes.size() - FrameChunk::HeaderSize)
                            .arg(chunk.size));
        }
        return false;
    }
    // The limit works out at (16777216 + 1399) / 1400 = 11984 chunks. It also bounds the joining
    // loop in takeCompleteLocked, which runs up to the announced total.
    if (chunk.total < 1 || chunk.total > MaxChunksPerFrame) {
        rejectChunk(QStringLiteral("[StreamDecoder] Dropping %1 chunk with an impossible chunk count: %2")
                        .arg(kind)
                        .arg(chunk.total));
        return false;
    }
    // Completeness is later judged by the number of stored pieces. That works because indexes are
    // unique map keys within 0..total-1: three stored pieces of three can only be 0, 1 and 2.
    if (chunk.index < 0 || chunk.index >= chunk.total) {
        rejectChunk(QStringLiteral("[StreamDecoder] Dropping %1 chunk with index %2 outside 0..%3")
                        .arg(kind)
                        .arg(chunk.index)
                        .arg(chunk.total - 1));
        return false;
    }
    if (chunk.size > FrameChunk::PieceSize) {
        rejectChunk(QStringLiteral("[StreamDecoder] Dropping %1 chunk of %2 bytes, more than %3")
                        .arg(kind)
                        .arg(chunk.size)
                        .arg(FrameChunk::PieceSize));
        return false;
    }
    return true;
}

// Works in three passes: entries past the age limit, then entries above the count limit, then
// entries whose bytes leave no room for the incoming chunk. The byte counter must shrink with each
// erased entry, which is why all removals go through giveUp.
int StreamDecoder::makeRoomLocked(QMap<qint64, PendingFrame>& pending, qint64& pendingBytes, qint64 now,
    qint64 frameId, qint64 incomingBytes)
{
    int givenUp = 0;
    auto giveUp = [&](QMap<qint64, PendingFrame>::iterator it) {
        pendingBytes -= it->bytes;
        ++givenUp;
        return pending.erase(it);
    };
    for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->firstChunkTime > MaxPendingAgeMs) {
            it = giveUp(it);
        } else {
            ++it;
        }
    }
    // The map is sorted by id, so the lowest id goes first, whatever its arrival time. The
    // incoming chunk is not stored yet: with a limit of 30, a 31st frame can be added and stays
    // until the next chunk arrives.
    while (pending.size() > m_maxPendingFrames) {
        giveUp(pending.begin());
    }
    // Oldest first, but never the frame the chunk belongs to.
    while (pendingBytes + incomingBytes > MaxPendingBytes && !pending.isEmpty()) {
        auto oldest = pending.begin();
        if (oldest.key() == frameId) {
            // With only the chunk's own frame left there is nothing more to give up. The total may
            // then still be too high, so the callers compare it again before storing.
            if (pending.size() == 1) {
                break;
            }
            oldest = std::next(oldest);
        }
        giveUp(oldest);
    }
    return givenUp;
}

// The first chunk of an id fixes the frame's chunk total and its start time. A later chunk
// announcing another total is refused and leaves the entry unchanged; entryTotal then tells the
// caller which total was expected.
bool StreamDecoder::storeChunkLocked(QMap<qint64, PendingFrame>& pending, qint64& pendingBytes, qint64 id,
    const FrameChunk& chunk, qint64 time, int& entryTotal)
{
    auto entry = pending.find(id);
    if (entry == pending.end()) {
        PendingFrame frame;
        frame.frameId = id;
        frame.totalChunks = chunk.total;
        frame.firstChunkTime = time;
        entry = pending.insert(id, frame);
    }
    entryTotal = entry->totalChunks;
    if (entry->totalChunks != chunk.total) {
        return false;
    }
    const auto previous = entry->chunks.constFind(chunk.index);
    // A repeated index replaces the earlier piece, so the old size is taken off both counters
    // first. A 1000-byte piece sent again with 400 bytes leaves 400 counted, not 1400.
    if (previous != entry->chunks.constEnd()) {
        entry->bytes -= previous->size();
        pendingBytes -= previous->size();
    }
    entry->chunks.insert(chunk.index, chunk.payload);
    entry->bytes += chunk.payload.size();
    pendingBytes += chunk.payload.size();
    return true;
}

StreamDecoder::Assembly StreamDecoder::takeCompleteLocked(QMap<qint64, PendingFrame>& pending,
    qint64& pendingBytes, qint64 id, QByteArray& payload, qint64& firstChunkTime, int& missingIndex)
{
    auto entry = pending.find(id);
    if (entry == pending.end() || entry->chunks.size() != entry->totalChunks) {
        return Assembly::Incomplete;
    }
    // Both ways out below erase the entry, so its bytes are taken off once, up front.
    pendingBytes -= entry->bytes;
    payload.reserve(entry->bytes);
    for (int index = 0; index < entry->totalChunks; ++index) {
        const auto piece = entry->chunks.constFind(index);
        if (piece == entry->chunks.constEnd()) {
            missingIndex = index;
            pending.erase(entry);
            return Assembly::MissingChunk;
        }
        payload.append(*piece);
    }
    // Has to be read before the erase, which invalidates the iterator.
    firstChunkTime = entry->firstChunkTime;
    pending.erase(entry);
    return Assembly::Complete;
}

void StreamDecoder::receiveVideoChunk(const QByteArray& bytes, qint64 frameId)
{
    FrameChunk chunk;
    if (!parseChunk(bytes, QStringLiteral("video"), chunk)) {
        return;
    }
    const qint64 time = now();
    int entryTotal = 0;
    {
        // The lock ends with this block because tryAssembleFrame takes the same mutex, which is
        // not recursive; calling it from inside would deadlock.
        QMutexLocker locker(&m_videoMutex);
        m_framesDropped += makeRoomLocked(m_pendingFrames, m_pendingVideoBytes, time, frameId, chunk.size);
        if (m_pendingVideoBytes + chunk.size > MaxPendingBytes) {
            locker.unlock();
            rejectChunk(
                QStringLiteral("[StreamDecoder] Dropping video chunk: pending frames hold too many bytes"));
            return;
        }
        if (!storeChunkLocked(m_pendingFrames, m_pendingVideoBytes, frameId, chunk, time, entryTotal)) {
            locker.unlock();
            rejectChunk(
                QStringLiteral("[StreamDecoder] Dropping video chunk of frame %1: it claims %2 chunks, "
                               "the frame %3")
                    .arg(frameId)
                    .arg(chunk.total)
                    .arg(entryTotal));
            return;
        }
    }
    tryAssembleFrame(frameId);
}

void StreamDecoder::tryAssembleFrame(qint64 frameId)
{
    QByteArray jpeg;
    qint64 firstChunkTime = 0;
    int missingIndex = 0;
    Assembly assembly;
    {
        QMutexLocker locker(&m_videoMutex);
        assembly = takeCompleteLocked(
            m_pendingFrames, m_pendingVideoBytes, frameId, jpeg, firstChunkTime, missingIndex);
    }
    if (assembly == Assembly::Incomplete) {
        return;
    }
    if (assembly == Assembly::MissingChunk) {
        qWarning() << "[StreamDecoder] Missing chunk" << missingIndex << "for frame" << frameId;
        ++m_framesDropped;
        return;
    }
    // Runs without the lock, so chunks can be stored during a slow decode, and a directly
    // connected slot may call clearBuffers or pendingBytes without deadlock.
    const QImage picture = decodeMJPEG(jpeg);
    if (picture.isNull()) {
        ++m_framesDropped;
        return;
    }
    ++m_framesDecoded;
    // The timestamp is this decoder's clock reading at the frame's first chunk, not a time taken
    // from the sender.
    Q_EMIT videoFrameDecoded(picture, firstChunkTime);
}

// Follows the video path with the audio map and mutex, but more quietly: entries given up, chunks
// over the byte limit and chunks with a differing total are neither logged nor counted. Only
// header failures reach rejectChunk.
void StreamDecoder::receiveAudioChunk(const QByteArray& bytes, qint64 id)
{
    FrameChunk chunk;
    if (!parseChunk(bytes, QStringLiteral("audio"), chunk)) {
        return;
    }
    const qint64 time = now();
    int entryTotal = 0;
    {
        QMutexLocker locker(&m_audioMutex);
        makeRoomLocked(m_pendingAudio, m_pendingAudioBytes, time, id, chunk.size);
        if (m_pendingAudioBytes + chunk.size > MaxPendingBytes
            || !storeChunkLocked(m_pendingAudio, m_pendingAudioBytes, id, chunk, time, entryTotal)) {
            return;
        }
    }
    tryAssembleAudio(id);
}

void StreamDecoder::tryAssembleAudio(qint64 id)
{
    QByteArray samples;
    qint64 firstChunkTime = 0;
    int missingIndex = 0;
    Assembly assembly;
    {
        QMutexLocker locker(&m_audioMutex);
        assembly = takeCompleteLocked(
            m_pendingAudio, m_pendingAudioBytes, id, samples, firstChunkTime, missingIndex);
    }
    if (assembly != Assembly::Complete) {
        return;
    }
    const QByteArray decoded = decodeAudioSamples(samples);
    if (!decoded.isEmpty()) {
        Q_EMIT audioSamplesDecoded(decoded, firstChunkTime);
    }
}

QImage StreamDecoder::decodeVideoFrame(const QByteArray& jpeg)
{
    return decodeMJPEG(jpeg);
}

// Returns a null picture on failure. Empty input does so silently; any other failure is logged and
// emits decodingError. An oversized picture gets an extra warning with its claimed size before
// taking the same failure path.
QImage StreamDecoder::decodeMJPEG(const QByteArray& jpeg)
{
    if (jpeg.isEmpty()) {
        return {};
    }
    QImage picture;
    QSize claimed;
    const JpegReader::Result result = JpegReader::read(
        jpeg, QSize(MaxPictureWidth, MaxPictureHeight), AllocationLimitMiB, picture, &claimed);
    if (result == JpegReader::Result::TooLarge) {
        qWarning() << "[StreamDecoder] Refusing a picture of" << claimed.width() << "x" << claimed.height()
                   << "pixels, larger than" << MaxPictureWidth << "x" << MaxPictureHeight;
    }
    if (result != JpegReader::Result::Decoded) {
        qWarning() << "[StreamDecoder] Failed to decode MJPEG frame";
        Q_EMIT decodingError(QStringLiteral("Failed to decode MJPEG frame"));
        return {};
    }
    return picture;
}

void StreamDecoder::setMaxPendingFrames(int limit)
{
    QMutexLocker locker(&m_videoMutex);
    // A negative limit becomes 0. makeRoomLocked applies the value to audio entries as well.
    m_maxPendingFrames = qMax(0, limit);
}

// Each map is emptied together with its byte counter under one lock, since a counter left behind
// would make makeRoomLocked evict too early. The video lock is released before the audio lock is
// taken, so the two are not held together. Statistics are kept.
void StreamDecoder::clearBuffers()
{
    {
        QMutexLocker locker(&m_videoMutex);
        m_pendingFrames.clear();
        m_pendingVideoBytes = 0;
    }
    QMutexLocker locker(&m_audioMutex);
    m_pendingAudio.clear();
    m_pendingAudioBytes = 0;
}

void StreamDecoder::resetStatistics()
{
    m_framesDropped = 0;
    m_framesDecoded = 0;
    m_chunksRejected = 0;
}

QList<qint64> StreamDecoder::pendingFrameIds() const
{
    QMutexLocker locker(&m_videoMutex);
    return m_pendingFrames.keys();
}

qint64 StreamDecoder::pendingBytes() const
{
    QMutexLocker locker(&m_videoMutex);
    return m_pendingVideoBytes;
}
