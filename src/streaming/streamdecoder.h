#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSize>

#include "streaming/logthrottle.h"

#include <functional>

class FrameChunk;

// The receiving end of the encoder: collects the frame chunks of each frame by frame id until
// the frame is complete, decodes the JPEG and emits the picture. Everything in a chunk comes
// from a peer, so counts, indexes, sizes, total bytes and waiting time are all capped, and
// decoding runs with an allocation limit and a largest picture size.
class StreamDecoder : public QObject
{
    Q_OBJECT

public:
    // Largest JPEG that one frame may reassemble to.
    static constexpr qint64 MaxFrameBytes = 16 * 1024 * 1024;
    // Most chunks a frame may announce: enough pieces of the largest size for MaxFrameBytes.
    static constexpr int MaxChunksPerFrame = int((MaxFrameBytes + 1400 - 1) / 1400);
    // Bytes of all incomplete frames together.
    static constexpr qint64 MaxPendingBytes = 64 * 1024 * 1024;
    // An incomplete frame older than this is given up.
    static constexpr qint64 MaxPendingAgeMs = 5000;
    // Largest picture decoded (8K UHD) and the memory the image reader may take for it.
    static constexpr int MaxPictureWidth = 7680;
    static constexpr int MaxPictureHeight = 4320;
    static constexpr int AllocationLimitMiB = 160;

    struct PendingFrame
    {
        qint64 frameId = 0;
        int totalChunks = 0;
        QMap<int, QByteArray> chunks;
        qint64 firstChunkTime = 0;
        qint64 bytes = 0;
    };

    explicit StreamDecoder(QObject* parent = nullptr);

    void receiveVideoChunk(const QByteArray& chunk, qint64 frameId);
    void receiveAudioChunk(const QByteArray& chunk, qint64 id);
    QImage decodeVideoFrame(const QByteArray& jpeg);
    QImage decodeMJPEG(const QByteArray& jpeg);
    QByteArray decodeAudioSamples(const QByteArray& samples) const { return samples; }
    QByteArray decodePCM(const QByteArray& samples) const { return samples; }

    void setMaxPendingFrames(int limit);
    void clearBuffers();
    void resetStatistics();

    int framesDropped() const { return m_framesDropped; }
    int framesDecoded() const { return m_framesDecoded; }
    int chunksRejected() const { return m_chunksRejected; }
    // Frame ids waiting for chunks, ascending; and the bytes they hold.
    QList<qint64> pendingFrameIds() const;
    qint64 pendingBytes() const;

    // Milliseconds since the epoch; tests replace it to age pending frames.
    void setClock(std::function<qint64()> clock);

Q_SIGNALS:
    void videoFrameDecoded(const QImage& frame, qint64 timestamp);
    void audioSamplesDecoded(const QByteArray& samples, qint64 timestamp);
    void decodingError(const QString& error);

private:
    void tryAssembleFrame(qint64 frameId);
    void tryAssembleAudio(qint64 id);
    // Header checks shared by video and audio; false (logged, counted) for a chunk to drop.
    bool parseChunk(const QByteArray& bytes, const QString& kind, FrameChunk& chunk);
    // Makes room for one more chunk of frameId: expires old entries, keeps the entry count
    // and the pending bytes within their limits. Returns how many entries it gave up.
    int makeRoomLocked(QMap<qint64, PendingFrame>& pending, qint64& pendingBytes, qint64 now, qint64 frameId,
        qint64 incomingBytes);
    enum class Assembly { Incomplete, Complete, MissingChunk };
    static bool storeChunkLocked(QMap<qint64, PendingFrame>& pending, qint64& pendingBytes, qint64 id,
        const FrameChunk& chunk, qint64 time, int& entryTotal);
    // Takes a complete entry out of the map with its pieces joined (or dropped, when a piece
    // is missing: missingIndex names it).
    static Assembly takeCompleteLocked(QMap<qint64, PendingFrame>& pending, qint64& pendingBytes, qint64 id,
        QByteArray& payload, qint64& firstChunkTime, int& missingIndex);
    void rejectChunk(const QString& warning);
    qint64 now() const;

    QMap<qint64, PendingFrame> m_pendingFrames;
    QMap<qint64, PendingFrame> m_pendingAudio;
    mutable QMutex m_videoMutex;
    mutable QMutex m_audioMutex;
    int m_maxPendingFrames = 30;
    qint64 m_pendingVideoBytes = 0;
    int m_framesDropped = 0;
    int m_framesDecoded = 0;
    int m_chunksRejected = 0;
    qint64 m_pendingAudioBytes = 0;
    std::function<qint64()> m_clock;
    // A peer can send bad chunks as fast as it likes; the log shows the first and every 100th.
    LogThrottle m_rejectLog;
};
