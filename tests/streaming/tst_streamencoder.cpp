/*
 * Tests the sending side: limiting the settings, fitting pictures into a target size, compressing
 * them to JPEG, keeping size statistics and cutting the bytes into chunks with headers. Results
 * are judged from outside, by decoding the JPEG again, reading header bytes directly or joining
 * the chunks. The last test covers the throttle that thins out repeated log messages.
 */
#include "streaming/framechunk.h"
#include "streaming/logthrottle.h"
#include "streaming/streamencoder.h"
#include "testpictures.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QtEndian>

using StreamTestPictures::noisyPicture;

namespace {
// Data that is not a readable JPEG gives a null image, which then fails the size or null check of
// the caller.
QImage decoded(const QByteArray& jpeg)
{
    return QImage::fromData(jpeg, "JPEG");
}

// headerOf fills this by position, so the fields must stay in the order index, total, size.
struct Header
{
    qint32 index;
    qint32 total;
    qint32 size;
};

// Reads the raw bytes without FrameChunk::parse, so a layout change made to both the writer and
// the parser still fails here. The chunk must hold at least 12 bytes.
Header headerOf(const QByteArray& chunk)
{
    return { qFromBigEndian<qint32>(chunk.constData()), qFromBigEndian<qint32>(chunk.constData() + 4),
        qFromBigEndian<qint32>(chunk.constData() + 8) };
}
} // namespace

class TestStreamEncoder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clampsSettings_data();
    void clampsSettings();
    void scalesIntoTargetResolution_data();
    void scalesIntoTargetResolution();
    void dropsTransparency();
    void countsFramesAndAudio();
    void refusesNullPicture();
    void chunkHeaders_data();
    void chunkHeaders();
    void chunksRoundTrip();
    void throttlesRepeatedWarnings();
};

void TestStreamEncoder::clampsSettings_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("expectedQuality");
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("expectedFps");
    // Values outside 1 to 100 for quality and 1 to 60 for fps move to the nearest bound instead of
    // being ignored: 101 becomes 100 and 61 becomes 60.
    QTest::newRow("below range") << 0 << 1 << 0 << 1;
    QTest::newRow("above range") << 101 << 100 << 61 << 60;
    QTest::newRow("inside range") << 75 << 75 << 30 << 30;
    QTest::newRow("negative") << -5 << 1 << -1 << 1;
}

void TestStreamEncoder::clampsSettings()
{
    QFETCH(int, quality);
    QFETCH(int, expectedQuality);
    QFETCH(int, fps);
    QFETCH(int, expectedFps);
    StreamEncoder encoder;
    // Read before the setters run, these are the encoder's own defaults, the same 50 and 15 that
    // the settings preloader falls back to.
    QCOMPARE(encoder.videoQuality(), 50);
    QCOMPARE(encoder.videoFps(), 15);
    encoder.setVideoQuality(quality);
    encoder.setVideoFps(fps);
    QCOMPARE(encoder.videoQuality(), expectedQuality);
    QCOMPARE(encoder.videoFps(), expectedFps);
}

void TestStreamEncoder::scalesIntoTargetResolution_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("1080p into 720p") << QSize(1920, 1080) << QSize(1280, 720) << QSize(1280, 720);
    // The aspect ratio is kept, so the tighter side decides: 720/1000 is smaller than 1280/1000,
    // and the square shrinks to 720x720.
    QTest::newRow("square into 720p") << QSize(1000, 1000) << QSize(1280, 720) << QSize(720, 720);
    QTest::newRow("already the target") << QSize(1280, 720) << QSize(1280, 720) << QSize(1280, 720);
    // An unset size and a size of 0x0 both switch scaling off.
    QTest::newRow("no target") << QSize(1000, 1000) << QSize() << QSize(1000, 1000);
    QTest::newRow("zero target") << QSize(640, 480) << QSize(0, 0) << QSize(640, 480);
}

void TestStreamEncoder::scalesIntoTargetResolution()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, target);
    QFETCH(QSize, expected);
    StreamEncoder encoder;
    encoder.setVideoResolution(target);
    // The size announced beforehand and the size of the JPEG actually produced must agree, so both
    // are compared with the same value.
    QCOMPARE(encoder.encodedSize(picture), expected);
    const QByteArray jpeg = encoder.encodeVideoFrame(StreamTestPictures::desktopPicture(picture));
    QCOMPARE(decoded(jpeg).size(), expected);
}

void TestStreamEncoder::dropsTransparency()
{
    QImage picture(64, 48, QImage::Format_ARGB32);
    // Alpha 0 makes every pixel fully transparent, yet the result must be opaque, as JPEG stores
    // no alpha channel.
    picture.fill(qRgba(200, 40, 40, 0));
    StreamEncoder encoder;
    const QImage result = decoded(encoder.encodeVideoFrame(picture));
    QVERIFY(!result.isNull());
    QVERIFY(!result.hasAlphaChannel());
    QCOMPARE(qAlpha(result.pixel(10, 10)), 255);
}

void TestStreamEncoder::countsFramesAndAudio()
{
    StreamEncoder encoder;
    QSignalSpy encoded(&encoder, &StreamEncoder::frameEncoded);
    // With no frames counted yet the average is 0 and not the outcome of a division by zero.
    QCOMPARE(encoder.getAverageFrameSize(), 0.0);
    const QByteArray first = encoder.encodeVideoFrame(noisyPicture(QSize(64, 64), 1));
    const QByteArray second = encoder.encodeVideoFrame(noisyPicture(QSize(128, 128), 2));
    QCOMPARE(encoded.count(), 2);
    QCOMPARE(encoded.at(0).at(0).toInt(), int(first.size()));
    // The second signal argument is the quality used, here the default.
    QCOMPARE(encoded.at(0).at(1).toInt(), 50);
    QCOMPARE(encoder.getAverageFrameSize(), double(first.size() + second.size()) / 2);

    const QByteArray pcm = QByteArray("\x01\x02\x03\x04", 4);
    // Audio is passed on byte for byte, without compression.
    QCOMPARE(encoder.encodeAudioSamples(pcm), pcm);
    QVERIFY(encoder.encodeAudioSamples(QByteArray()).isEmpty());
    // Audio bytes count towards the total, not towards the frames.
    QCOMPARE(encoder.getAverageFrameSize(), double(first.size() + second.size() + 4) / 2);
    encoder.resetStatistics();
    QCOMPARE(encoder.getAverageFrameSize(), 0.0);
}

void TestStreamEncoder::refusesNullPicture()
{
    StreamEncoder encoder;
    QSignalSpy encoded(&encoder, &StreamEncoder::frameEncoded);
    QVERIFY(encoder.encodeVideoFrame(QImage()).isEmpty());
    // Registering the warning between the two calls ties it to encodeMJPEG. Neither call may emit
    // frameEncoded.
    QTest::ignoreMessage(QtWarningMsg, "[StreamEncoder] Cannot encode null frame");
    QVERIFY(encoder.encodeMJPEG(QImage()).isEmpty());
    QCOMPARE(encoded.count(), 0);
}

void TestStreamEncoder::chunkHeaders_data()
{
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<int>("expectedChunks");
    QTest::addColumn<int>("lastPieceSize");
    QTest::newRow("exactly one piece") << 1400 << 1400 << 1 << 1400;
    QTest::newRow("one byte over") << 1401 << 1400 << 2 << 1;
    // 35 full pieces hold 49000 bytes, and the remaining 1000 go into a 36th.
    QTest::newRow("whole-frame limit") << 50000 << 1400 << 36 << 1000;
    QTest::newRow("tiny") << 1 << 1400 << 1 << 1;
    // An empty payload and a piece size of 0 both give no chunks at all; the second would
    // otherwise mean dividing by zero.
    QTest::newRow("empty") << 0 << 1400 << 0 << 0;
    QTest::newRow("no piece size") << 100 << 0 << 0 << 0;
}

void TestStreamEncoder::chunkHeaders()
{
    QFETCH(int, payloadSize);
    QFETCH(int, pieceSize);
    QFETCH(int, expectedChunks);
    QFETCH(int, lastPieceSize);
    StreamEncoder encoder;
    const QList<QByteArray> chunks = encoder.chunkVideoFrame(QByteArray(payloadSize, 'x'), pieceSize);
    QCOMPARE(chunks.size(), expectedChunks);
    for (int index = 0; index < chunks.size(); ++index) {
        const Header header = headerOf(chunks.at(index));
        // Only the last chunk may be shorter: 1401 bytes give one piece of 1400 and one of 1.
        const int expectedSize = index == chunks.size() - 1 ? lastPieceSize : pieceSize;
        QCOMPARE(header.index, index);
        QCOMPARE(header.total, expectedChunks);
        QCOMPARE(header.size, expectedSize);
        QCOMPARE(chunks.at(index).size(), FrameChunk::HeaderSize + expectedSize);
    }
    // The rows without chunks have no first element to look at. Index 0 is four zero bytes in
    // either byte order, so it is the loop above that pins the big-endian layout.
    if (!chunks.isEmpty()) {
        QCOMPARE(chunks.first().left(4), QByteArray(4, '\0'));
    }
}

void TestStreamEncoder::chunksRoundTrip()
{
    QByteArray payload(5000, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i) {
        // The pattern repeats every 256 bytes while pieces are 1400 long, so neighbouring pieces
        // begin with different bytes (0, then 72) and a swapped pair would show.
        payload[i] = char(i * 7);
    }
    QByteArray joined;
    for (const QByteArray& bytes : FrameChunk::split(payload, 1400)) {
        FrameChunk chunk;
        QVERIFY(FrameChunk::parse(bytes, chunk));
        joined += chunk.payload;
    }
    QCOMPARE(joined, payload);
}

void TestStreamEncoder::throttlesRepeatedWarnings()
{
    LogThrottle throttle(100);
    QList<int> logged;
    for (int occurrence = 1; occurrence <= 250; ++occurrence) {
        if (throttle.shouldLog()) {
            logged.append(occurrence);
        }
    }
    // With an interval of 100, the first call logs and then every hundredth after it. The count
    // includes the suppressed calls, hence 250 and not 3.
    QCOMPARE(logged, QList<int>({ 1, 101, 201 }));
    QCOMPARE(throttle.count(), 250);
}

ZIROVA_TEST_MAIN_IMPL(TestStreamEncoder, QGuiApplication)
#include "tst_streamencoder.moc"
