/*
 * Exercises the decoder that turns numbered chunks back into JPEG pictures and audio blocks. Tests
 * build chunks with FrameChunk, feed them in under a frame id, and watch the signals together with
 * the counters for pending, dropped and rejected data. A frame is decoded once its last missing
 * chunk arrives; until then it takes up limited memory and may be evicted, expired or cleared.
 * Expected warnings must be registered with Qt Test before the call that logs them.
 */
#include "streaming/framechunk.h"
#include "streaming/streamdecoder.h"
#include "testpictures.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtEndian>

#include <algorithm>

namespace {
const qint64 s_startTime = 1'700'000'000'000;

// A decoder whose clock the test moves.
struct ClockedDecoder
{
    ClockedDecoder()
    {
        // The lambda reads the member on each call, so a test moves the clock by adding to time.
        // Although time is declared after the decoder, it is initialised before this constructor
        // body runs.
        decoder.setClock([this] { return time; });
    }
    StreamDecoder decoder;
    qint64 time = s_startTime;
};

// Builds a well-formed chunk and then overwrites its size field, so header and payload can
// disagree. For example, a claimed size of 1400 with 1399 actual bytes imitates a chunk that lost
// its last byte.
QByteArray chunkWithHeader(qint32 index, qint32 total, qint32 claimedSize, int actualBytes)
{
    QByteArray chunk = FrameChunk::build(index, total, QByteArray(actualBytes, 'j'));
    // The header holds three big-endian 32-bit numbers: index at byte 0, total at 4 and payload
    // size at 8.
    qToBigEndian<qint32>(claimedSize, chunk.data() + 8);
    return chunk;
}

// A small JPEG whose frame header claims another size.
QByteArray jpegClaiming(int width, int height)
{
    QByteArray jpeg = StreamTestPictures::jpegOf(StreamTestPictures::noisyPicture(QSize(16, 16)));
    // FF C0 starts the frame header of a baseline JPEG. Two length bytes and one precision byte
    // follow the marker, which puts the height at offset 5 and the width at offset 7. Without such
    // a marker the result is empty, and refusesGiantPicture checks for that before using it.
    const qsizetype marker = jpeg.indexOf(QByteArray("\xff\xc0", 2));
    if (marker < 0) {
        return {};
    }
    qToBigEndian<quint16>(quint16(height), jpeg.data() + marker + 5);
    qToBigEndian<quint16>(quint16(width), jpeg.data() + marker + 7);
    return jpeg;
}
} // namespace

// Each test builds its own decoder, so pending frames and counters start from nothing every time.
class TestStreamDecoder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reassemblesInAnyOrder_data();
    void reassemblesInAnyOrder();
    void repeatedIndexDoesNotCompleteEarly();
    void evictsOldestBeyondLimit();
    void expiresStaleFrames();
    void dropsHostileChunks_data();
    void dropsHostileChunks();
    void refusesChunkDisagreeingWithItsFrame();
    void boundsMemoryUnderFlood();
    void refusesGiantPicture();
    void reportsUndecodableFrame();
    void clearsBuffers();
    void reassemblesAudio();
};

void TestStreamDecoder::reassemblesInAnyOrder_data()
{
    // The seed also selects the mode: 0 keeps the sending order, 99 reverses it, and other values
    // seed a generator so the same shuffle repeats on every run.
    QTest::addColumn<quint32>("shuffleSeed");
    QTest::newRow("in order") << 0u;
    QTest::newRow("shuffled 1") << 1u;
    QTest::newRow("shuffled 2") << 2u;
    QTest::newRow("reversed") << 99u;
}

void TestStreamDecoder::reassemblesInAnyOrder()
{
    QFETCH(quint32, shuffleSeed);
    const QImage picture = StreamTestPictures::noisyPicture(QSize(320, 240), 7);
    const QByteArray jpeg = StreamTestPictures::jpegOf(picture);
    QList<QByteArray> chunks = FrameChunk::split(jpeg, FrameChunk::PieceSize);
    // A noisy picture compresses badly, which gives enough chunks for the shuffling to mean
    // something. This check fails if the picture ever becomes too small for that.
    QVERIFY(chunks.size() > 10);
    if (shuffleSeed == 99) {
        std::reverse(chunks.begin(), chunks.end());
    } else if (shuffleSeed != 0) {
        QRandomGenerator random(shuffleSeed);
        std::shuffle(chunks.begin(), chunks.end(), random);
    }

    ClockedDecoder clocked;
    QSignalSpy frames(&clocked.decoder, &StreamDecoder::videoFrameDecoded);
    for (int i = 0; i < chunks.size(); ++i) {
        // Checked before every chunk, the last one included, so a frame emitted too early is
        // caught at the step where it happens.
        QCOMPARE(frames.count(), 0);
        clocked.decoder.receiveVideoChunk(chunks.at(i), 17);
        clocked.time += 3;
    }
    QCOMPARE(frames.count(), 1);
    // JPEG is lossy, so only the picture size is compared, not the pixels.
    QCOMPARE(frames.at(0).at(0).value<QImage>().size(), picture.size());
    // The clock moves 3 ms after each chunk, so the last of 11 chunks would arrive 30 ms after the
    // first. Expecting the start time proves that a frame carries the time of its first chunk, not
    // of its completion.
    QCOMPARE(frames.at(0).at(1).toLongLong(), s_startTime);
    QCOMPARE(clocked.decoder.framesDecoded(), 1);
    QVERIFY(clocked.decoder.pendingFrameIds().isEmpty());
    QCOMPARE(clocked.decoder.pendingBytes(), 0);
}

void TestStreamDecoder::repeatedIndexDoesNotCompleteEarly()
{
    StreamDecoder decoder;
    QSignalSpy frames(&decoder, &StreamDecoder::videoFrameDecoded);
    const QList<QByteArray> chunks = FrameChunk::split(
        StreamTestPictures::jpegOf(StreamTestPictures::noisyPicture(QSize(96, 96))), 1400);
    QVERIFY(chunks.size() >= 3);
    // Chunk 0 is sent again before each new index. With three chunks the decoder sees 0, 0, 0, 1:
    // four arrivals but only two distinct pieces. Counting arrivals instead of distinct indexes
    // would complete the frame too early.
    for (int i = 0; i < chunks.size() - 1; ++i) {
        decoder.receiveVideoChunk(chunks.at(0), 5);
        decoder.receiveVideoChunk(chunks.at(i), 5);
    }
    QCOMPARE(frames.count(), 0);
    decoder.receiveVideoChunk(chunks.last(), 5);
    QCOMPARE(frames.count(), 1);
}

void TestStreamDecoder::evictsOldestBeyondLimit()
{
    StreamDecoder decoder;
    // Each frame gets one of its two chunks and so stays incomplete. The arrival of frame 32
    // pushes out frame 1, which leaves 31 pending.
    for (qint64 id = 1; id <= 32; ++id) {
        decoder.receiveVideoChunk(FrameChunk::build(0, 2, "piece"), id);
    }
    QList<qint64> expected;
    for (qint64 id = 2; id <= 32; ++id) {
        expected.append(id);
    }
    QCOMPARE(decoder.pendingFrameIds(), expected);
    QCOMPARE(decoder.framesDropped(), 1);
    for (qint64 id = 33; id <= 40; ++id) {
        decoder.receiveVideoChunk(FrameChunk::build(0, 2, "piece"), id);
    }
    // Again 31 frames remain, 10 to 40, and the 9 before them count as dropped.
    QCOMPARE(decoder.pendingFrameIds().first(), 10);
    QCOMPARE(decoder.pendingFrameIds().last(), 40);
    QCOMPARE(decoder.framesDropped(), 9);
}

void TestStreamDecoder::expiresStaleFrames()
{
    ClockedDecoder clocked;
    clocked.decoder.receiveVideoChunk(FrameChunk::build(0, 3, "a"), 1);
    // The age limit is inclusive: frame 1 is exactly at the limit here and survives. One
    // millisecond later the next chunk removes it, while frame 2 is only 1 ms old and stays.
    clocked.time += StreamDecoder::MaxPendingAgeMs;
    clocked.decoder.receiveVideoChunk(FrameChunk::build(0, 3, "b"), 2);
    QCOMPARE(clocked.decoder.pendingFrameIds(), QList<qint64>({ 1, 2 }));
    clocked.time += 1;
    clocked.decoder.receiveVideoChunk(FrameChunk::build(0, 3, "c"), 3);
    QCOMPARE(clocked.decoder.pendingFrameIds(), QList<qint64>({ 2, 3 }));
    QCOMPARE(clocked.decoder.framesDropped(), 1);
}

void TestStreamDecoder::dropsHostileChunks_data()
{
    // Each row pairs a malformed chunk with the exact warning it must cause, so the text also
    // proves which check caught it. A new row should therefore break just one rule.
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("warning");
    // Eleven bytes is one short of the 12-byte header.
    QTest::newRow("shorter than a header")
        << QByteArray(11, 'x') << QStringLiteral("[StreamDecoder] Invalid video chunk - too small");
    // The warning names the actual payload size first and the claimed one second.
    QTest::newRow("size field one too many") << chunkWithHeader(
        0, 1, 1400, 1399) << QStringLiteral("[StreamDecoder] Video chunk size mismatch: 1399 != 1400");
    QTest::newRow("negative size field") << chunkWithHeader(
        0, 1, -4, 10) << QStringLiteral("[StreamDecoder] Video chunk size mismatch: 10 != -4");
    QTest::newRow("zero chunks") << FrameChunk::build(0, 0,
        "x") << QStringLiteral("[StreamDecoder] Dropping video chunk with an impossible chunk count: 0");
    QTest::newRow("negative total") << FrameChunk::build(0, -3,
        "x") << QStringLiteral("[StreamDecoder] Dropping video chunk with an impossible chunk count: -3");
    QTest::newRow("huge total")
        << FrameChunk::build(0, 2'000'000'000, "x")
        << QStringLiteral("[StreamDecoder] Dropping video chunk with an impossible chunk count: 2000000000");
    QTest::newRow("negative index") << FrameChunk::build(
        -1, 3, "x") << QStringLiteral("[StreamDecoder] Dropping video chunk with index -1 outside 0..2");
    QTest::newRow("index past the end") << FrameChunk::build(
        5, 3, "x") << QStringLiteral("[StreamDecoder] Dropping video chunk with index 5 outside 0..2");
    // A piece of 4000 bytes is refused because one chunk may carry at most 1400.
    QTest::newRow("oversized piece") << FrameChunk::build(0, 2,
        QByteArray(4000,
            'x')) << QStringLiteral("[StreamDecoder] Dropping video chunk of 4000 bytes, more than 1400");
}

void TestStreamDecoder::dropsHostileChunks()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, warning);
    StreamDecoder decoder;
    QSignalSpy frames(&decoder, &StreamDecoder::videoFrameDecoded);
    // This does more than silence the warning: the test fails if that exact text is not logged.
    QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    decoder.receiveVideoChunk(chunk, 1);
    QVERIFY(decoder.pendingFrameIds().isEmpty());
    QCOMPARE(decoder.pendingBytes(), 0);
    QCOMPARE(decoder.chunksRejected(), 1);
    QCOMPARE(frames.count(), 0);
}

void TestStreamDecoder::refusesChunkDisagreeingWithItsFrame()
{
    StreamDecoder decoder;
    QSignalSpy frames(&decoder, &StreamDecoder::videoFrameDecoded);
    decoder.receiveVideoChunk(FrameChunk::build(0, 3, "a"), 9);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claims 1 chunks, the frame 3"));
    // A second header shrinking the frame to one chunk must not complete it.
    decoder.receiveVideoChunk(FrameChunk::build(0, 1, "b"), 9);
    QCOMPARE(frames.count(), 0);
    QCOMPARE(decoder.chunksRejected(), 1);
    // Only the contradicting chunk is refused. The frame keeps its first piece and the total of 3
    // it began with, and goes on waiting for the rest.
    QCOMPARE(decoder.pendingFrameIds(), QList<qint64>({ 9 }));
}

void TestStreamDecoder::boundsMemoryUnderFlood()
{
    // Thirty frames each announcing the most chunks allowed: together they could hold far
    // more than the pending limit, so older frames give way.
    StreamDecoder decoder;
    const QByteArray piece(FrameChunk::PieceSize, 'f');
    // The payload sent exceeds the pending limit by about 5000 pieces, so the limit must come into
    // play.
    const int chunksToSend = int(StreamDecoder::MaxPendingBytes / FrameChunk::PieceSize) + 5000;
    qint64 highest = 0;
    for (int i = 0; i < chunksToSend; ++i) {
        // Pieces go round the frames in turn: steps 0 to 29 send index 0 of each frame, and step
        // 61 sends index 2 of frame 1. Thirty ids stay below the number that triggers eviction in
        // evictsOldestBeyondLimit, so the frame count cannot explain the drops.
        const qint64 frameId = i % 30;
        const int index = i / 30;
        decoder.receiveVideoChunk(FrameChunk::build(index, StreamDecoder::MaxChunksPerFrame, piece), frameId);
        // The peak is sampled after every chunk, because the final value alone would hide a
        // temporary overshoot.
        highest = qMax(highest, decoder.pendingBytes());
    }
    QVERIFY2(highest <= StreamDecoder::MaxPendingBytes, qPrintable(QString::number(highest)));
    QVERIFY(decoder.framesDropped() > 0);
}

void TestStreamDecoder::refusesGiantPicture()
{
    // At four bytes per pixel such a picture would need 14.4 GB, although the file itself is tiny.
    // Both sides still fit the 16-bit fields of the JPEG header.
    const QByteArray jpeg = jpegClaiming(60000, 60000);
    QVERIFY(!jpeg.isEmpty());
    StreamDecoder decoder;
    QSignalSpy errors(&decoder, &StreamDecoder::decodingError);
    // Two warnings are expected in this order, the refusal and then the general failure, but only
    // one error signal.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing a picture of 60000 x 60000"));
    QTest::ignoreMessage(QtWarningMsg, "[StreamDecoder] Failed to decode MJPEG frame");
    QVERIFY(decoder.decodeVideoFrame(jpeg).isNull());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Failed to decode MJPEG frame"));
}

void TestStreamDecoder::reportsUndecodableFrame()
{
    StreamDecoder decoder;
    QSignalSpy frames(&decoder, &StreamDecoder::videoFrameDecoded);
    QSignalSpy errors(&decoder, &StreamDecoder::decodingError);
    // Empty input gives a null picture without an error signal, unlike data that is present but
    // cannot be decoded.
    QVERIFY(decoder.decodeVideoFrame(QByteArray()).isNull());
    QCOMPARE(errors.count(), 0);
    QTest::ignoreMessage(QtWarningMsg, "[StreamDecoder] Failed to decode MJPEG frame");
    // The 3000 bytes make pieces of 1400, 1400 and 200. They reassemble without trouble, so the
    // failure comes from decoding, and the finished frame then counts as dropped.
    for (const QByteArray& chunk : FrameChunk::split(QByteArray(3000, 'n'), 1400)) {
        decoder.receiveVideoChunk(chunk, 4);
    }
    QCOMPARE(frames.count(), 0);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(decoder.framesDropped(), 1);
}

void TestStreamDecoder::clearsBuffers()
{
    StreamDecoder decoder;
    decoder.receiveVideoChunk(FrameChunk::build(0, 2, "a"), 3);
    decoder.clearBuffers();
    QVERIFY(decoder.pendingFrameIds().isEmpty());
    QCOMPARE(decoder.pendingBytes(), 0);
    // This is the other half of the frame sent before clearing. Had piece 0 survived, the frame
    // would now be complete; staying pending shows that it started afresh.
    decoder.receiveVideoChunk(FrameChunk::build(1, 2, "b"), 3);
    QCOMPARE(decoder.pendingFrameIds(), QList<qint64>({ 3 }));
}

void TestStreamDecoder::reassemblesAudio()
{
    StreamDecoder decoder;
    QSignalSpy blocks(&decoder, &StreamDecoder::audioSamplesDecoded);
    // The byte pattern repeats every 256 bytes, and 1400 is no multiple of that, so the three
    // pieces start with 0, 120 and 240. A piece put in the wrong place therefore changes the
    // result.
    QByteArray pcm(3000, Qt::Uninitialized);
    for (int i = 0; i < pcm.size(); ++i) {
        pcm[i] = char(i);
    }
    const QList<QByteArray> chunks = FrameChunk::split(pcm, 1400);
    // The short last piece arrives first, so its position must come from its index and not from
    // the order of arrival.
    decoder.receiveAudioChunk(chunks.at(2), 1);
    decoder.receiveAudioChunk(chunks.at(0), 1);
    QCOMPARE(blocks.count(), 0);
    decoder.receiveAudioChunk(chunks.at(1), 1);
    QCOMPARE(blocks.count(), 1);
    QCOMPARE(blocks.at(0).at(0).toByteArray(), pcm);
}

ZIROVA_TEST_MAIN_IMPL(TestStreamDecoder, QGuiApplication)
#include "tst_streamdecoder.moc"
