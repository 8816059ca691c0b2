// Capture on a real X server (Xvfb, through the xcb platform) with a real sound server
// (pulseaudio with a sine-tone input) and the synthetic camera. Each run starts its own
// servers; without the programs the tests that need them are skipped with the reason.
#include "core/securesettingsmanager.h"
#include "loopbackstreambus.h"
#include "pulseserver.h"
#include "streaming/streamaudioplayer.h"
#include "streaming/streamcameradevice.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "xvfbserver.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QMediaDevices>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSignalSpy>

namespace {

// Used both to start the X server and to work out expected sizes and positions, so the two cannot
// drift apart.
const QSize s_screenSize(1920, 1080);

// A top-level window of one colour.
class ColourWindow : public QRasterWindow
{
public:
    ColourWindow(const QColor& colour, const QString& title, const QRect& geometry)
        : m_colour(colour)
    {
        // Without a frame the content lies exactly at the given geometry, which the tests rely on
        // when they compute pixel positions and compare the grabbed size.
        setFlags(Qt::Window | Qt::FramelessWindowHint);
        setTitle(title);
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), m_colour);
    }

private:
    QColor m_colour;
};

// Each channel may be off by up to 23, which leaves room for scaling and JPEG losses: for an
// expected 200, values from 177 to 223 pass.
bool near(const QColor& actual, const QColor& expected)
{
    return qAbs(actual.red() - expected.red()) < 24 && qAbs(actual.green() - expected.green()) < 24
        && qAbs(actual.blue() - expected.blue()) < 24;
}

// The setting outlives the test function that writes it, so the tests that switch the camera on
// switch it off at their end. A failed check returns before that, which is why a test that needs
// the camera absent has to switch it off itself.
void setSyntheticCameraOffered(bool offered)
{
    SecureSettingsManager settings;
    settings.setPlainValue(QString::fromLatin1(StreamCameraDevice::SyntheticSettingKey),
        offered ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

// Each reason is empty when its server runs and otherwise holds the sentence to show for a skip.
// Display and sound are kept apart because several tests need just one of them, and some need
// neither.
class TestStreamCapture : public QObject
{
    Q_OBJECT

public:
    TestStreamCapture(const QString& noDisplayReason, const QString& noSoundReason)
        : m_noDisplayReason(noDisplayReason)
        , m_noSoundReason(noSoundReason)
    { }

private Q_SLOTS:
    void grabsAndScalesScreen_data();
    void grabsAndScalesScreen();
    void listsAndGrabsTitledWindow();
    void grabsNothingWithoutWindow();
    void timerFollowsFrameRate_data();
    void timerFollowsFrameRate();
    void syntheticCameraDeliversPictures();
    void syntheticCameraFillsInset();
    void reportsMissingWebcam();
    void readsToneFromMicrophone();
    void playsReceivedSound();
    void measuresAudioLevel_data();
    void measuresAudioLevel();
    void startsAndStopsOnce();

private:
    void requireDisplay()
    {
        if (!m_noDisplayReason.isEmpty()) {
            QSKIP(qPrintable(m_noDisplayReason));
        }
    }

    QString m_noDisplayReason;
    QString m_noSoundReason;
};

void TestStreamCapture::grabsAndScalesScreen_data()
{
    QTest::addColumn<QSize>("resolution");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("720p") << QSize(1280, 720) << QSize(1280, 720);
    // The resolution is a box to fit into, with the aspect ratio kept: 1920 x 1080 in 800 x 800 is
    // limited by the width, and 1080 * 800 / 1920 gives 450.
    QTest::newRow("square box") << QSize(800, 800) << QSize(800, 450);
    // An empty size asks for the picture at the screen's own size.
    QTest::newRow("no scaling") << QSize() << s_screenSize;
}

void TestStreamCapture::grabsAndScalesScreen()
{
    requireDisplay();
    QFETCH(QSize, resolution);
    QFETCH(QSize, expected);
    ColourWindow window(QColor(20, 200, 40), QStringLiteral("green block"), QRect(400, 300, 600, 400));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    StreamCaptureManager capture;
    capture.setScreenSource(QGuiApplication::primaryScreen());
    capture.setResolution(resolution);
    capture.setScreenCaptureEnabled(true);
    QSignalSpy frames(&capture, &StreamCaptureManager::screenFrameCaptured);
    capture.startCapture();
    QTRY_VERIFY(frames.count() >= 2);
    const QImage picture = frames.last().first().value<QImage>();
    QCOMPARE(picture.size(), expected);
    const double scale = double(expected.width()) / s_screenSize.width();
    // The window spans 400 to 1000 across and 300 to 700 down, so its centre on the screen is
    // (700, 500). In the 800 x 450 picture that becomes (291, 208), still well inside the green.
    const QPoint centre(int(700 * scale), int(500 * scale));
    QVERIFY2(
        near(picture.pixelColor(centre), QColor(20, 200, 40)), qPrintable(picture.pixelColor(centre).name()));
    QVERIFY(frames.last().at(1).toLongLong() > 0);
}

void TestStreamCapture::listsAndGrabsTitledWindow()
{
    requireDisplay();
    // The long dash lies outside Latin-1, so the comparison below also shows that titles come back
    // as full Unicode.
    const QString title = QStringLiteral("ZirovaNet capture test \u2014 window");
    ColourWindow window(QColor(210, 30, 200), title, QRect(50, 60, 320, 240));
    // Created but not shown: the list of windows must leave it out.
    ColourWindow hidden(Qt::yellow, QStringLiteral("hidden window"), QRect(0, 0, 50, 50));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QList<QPair<quint64, QString>> windows = StreamCaptureManager::availableWindows();
    QVERIFY(windows.contains(qMakePair(quint64(window.winId()), title)));
    for (const auto& listed : windows) {
        QVERIFY(listed.second != QLatin1String("hidden window"));
        QVERIFY(!listed.second.isEmpty());
    }

    StreamCaptureManager capture;
    capture.setWindowSource(window.winId(), title);
    capture.setResolution(QSize());
    capture.setScreenCaptureEnabled(true);
    QSignalSpy frames(&capture, &StreamCaptureManager::screenFrameCaptured);
    capture.startCapture();
    QTRY_VERIFY(frames.count() >= 1);
    const QImage picture = frames.last().first().value<QImage>();
    // The size of the window, not of the screen, shows that the window alone was grabbed; the
    // pixel checked next is its middle.
    QCOMPARE(picture.size(), QSize(320, 240));
    QVERIFY(near(picture.pixelColor(160, 120), QColor(210, 30, 200)));
}

void TestStreamCapture::grabsNothingWithoutWindow()
{
    requireDisplay();
    StreamCaptureManager capture;
    capture.setWindowSource(0, QString());
    capture.setScreenCaptureEnabled(true);
    QSignalSpy frames(&capture, &StreamCaptureManager::screenFrameCaptured);
    capture.startCapture();
    // The timer has to be running, or the absence of pictures would prove nothing about the
    // missing window.
    QVERIFY(capture.screenTimerInterval() > 0);
    QTest::qWait(300);
    QCOMPARE(frames.count(), 0);
}

void TestStreamCapture::timerFollowsFrameRate_data()
{
    // Intervals are whole milliseconds, rounded down: 1000 / 15 gives 66 and 1000 / 30 gives 33. A
    // rate of 0 is expected to act like 1 frame a second, and 100 like 60, which gives 16.
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("interval");
    QTest::newRow("zero") << 0 << 1000;
    QTest::newRow("fifteen") << 15 << 66;
    QTest::newRow("thirty") << 30 << 33;
    QTest::newRow("above sixty") << 100 << 16;
}

void TestStreamCapture::timerFollowsFrameRate()
{
    QFETCH(int, fps);
    QFETCH(int, interval);
    StreamCaptureManager capture;
    capture.setScreenSource(QGuiApplication::primaryScreen());
    capture.setScreenCaptureEnabled(true);
    capture.setFrameRate(fps);
    capture.startCapture();
    QCOMPARE(capture.screenTimerInterval(), interval);
    // A new rate must take effect while the capture runs, without a restart. After the stop, an
    // interval of 0 stands for no active timer.
    capture.setFrameRate(60);
    QCOMPARE(capture.screenTimerInterval(), 16);
    capture.stopCapture();
    QCOMPARE(capture.screenTimerInterval(), 0);
}

void TestStreamCapture::syntheticCameraDeliversPictures()
{
    // Comes before the list is read, since the camera is expected there because of this setting.
    setSyntheticCameraOffered(true);
    const QList<StreamCameraDevice> cameras = StreamCaptureManager::availableCameras();
    QVERIFY(cameras.contains(StreamCameraDevice::synthetic()));

    StreamCaptureManager capture;
    capture.setWebcamDevice(StreamCameraDevice::synthetic());
    capture.setWebcamEnabled(true);
    QSignalSpy frames(&capture, &StreamCaptureManager::webcamFrameCaptured);
    capture.startCapture();
    QTRY_VERIFY(frames.count() >= 3);
    const QImage first = frames.at(0).first().value<QImage>();
    const QImage third = frames.at(2).first().value<QImage>();
    QCOMPARE(first.size(), QSize(640, 480));
    QVERIFY(first.format() == QImage::Format_RGB32 || first.format() == QImage::Format_ARGB32);
    // Numbered pictures: each one differs from the one before.
    QVERIFY(first.pixel(5, 5) != third.pixel(5, 5));
    QVERIFY(!capture.getLastWebcamFrame().isNull());
    capture.stopCapture();
    // Counted after the stop, so that a picture arriving during the wait shows up as a difference.
    const int count = int(frames.count());
    QTest::qWait(150);
    QCOMPARE(frames.count(), count);
    setSyntheticCameraOffered(false);
}

void TestStreamCapture::syntheticCameraFillsInset()
{
    requireDisplay();
    setSyntheticCameraOffered(true);
    // Covers the whole screen, so the colour of each point outside the inset is known.
    ColourWindow backdrop(QColor(0, 0, 160), QStringLiteral("backdrop"), QRect(QPoint(0, 0), s_screenSize));
    backdrop.show();
    QVERIFY(QTest::qWaitForWindowExposed(&backdrop));

    // The order of these objects matters: they are destroyed in reverse, so the sessions go before
    // the capture, the routers and the bus they were given.
    LoopbackStreamBus bus;
    StreamRouter aliceRouter(bus.addNode("alice-id", "alice"));
    StreamRouter bobRouter(bus.addNode("bob-id", "bob"));
    StreamCaptureManager capture;
    capture.setScreenSource(QGuiApplication::primaryScreen());
    capture.setWebcamDevice(StreamCameraDevice::synthetic());
    StreamSession broadcaster(&aliceRouter, &capture);
    StreamSession viewer(&bobRouter);
    viewer.setAudioPlaybackEnabled(false);
    broadcaster.setResolution(QSize(640, 360));
    QVERIFY(broadcaster.startBroadcasting("Inset", QString(), StreamSession::Screen | StreamSession::Webcam));
    // Delivers what the start of the broadcast sent before the viewer asks for the stream.
    QVERIFY(bus.settle());
    viewer.startViewing(broadcaster.streamInfo().streamId, "alice-id");
    QSignalSpy pictures(&viewer, &StreamSession::frameReady);
    QTRY_VERIFY(pictures.count() >= 3);
    const QImage picture = pictures.last().first().value<QImage>();
    QCOMPARE(picture.size(), QSize(640, 360));
    // The inset (160 x 120, bottom right) shows the camera, the rest the dark blue backdrop.
    QVERIFY(near(picture.pixelColor(100, 100), QColor(0, 0, 160)));
    // The inset starts at 640 - 10 - 160 = 470 across and 360 - 10 - 120 = 230 down. This point,
    // (480, 240), is ten pixels inside its top left corner, clear of the frame.
    const QColor inset = picture.pixelColor(640 - 10 - 150, 360 - 10 - 110);
    QVERIFY2(!near(inset, QColor(0, 0, 160)), qPrintable(inset.name()));
    // The white frame around the inset survives the JPEG as a bright two-pixel line.
    const int frameX = 640 - 10 - 160 - 1;
    // Averages columns 468 and 469 at row 290, half way down the inset. The backdrop has a
    // lightness of 80, so a single white column would give (255 + 80) / 2 = 167 and miss the limit
    // of 170; both must be bright.
    const int lightness
        = (picture.pixelColor(frameX - 1, 290).lightness() + picture.pixelColor(frameX, 290).lightness()) / 2;
    QVERIFY2(lightness > 170, qPrintable(QString::number(lightness)));
    broadcaster.stopBroadcasting();
    setSyntheticCameraOffered(false);
}

void TestStreamCapture::reportsMissingWebcam()
{
    if (!QMediaDevices::videoInputs().isEmpty()) {
        QSKIP("This machine has a real camera, so the missing-webcam path cannot be shown.");
    }
    setSyntheticCameraOffered(false);
    StreamCaptureManager capture;
    capture.setWebcamEnabled(true);
    QSignalSpy errors(&capture, &StreamCaptureManager::captureError);
    QSignalSpy started(&capture, &StreamCaptureManager::captureStarted);
    // Has to be registered before the capture starts. It also checks the warning, because Qt Test
    // fails a test whose expected message does not come.
    QTest::ignoreMessage(QtWarningMsg, "[StreamCapture] No webcam available");
    capture.startCapture();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("No webcam available"));
    // The missing webcam is reported, yet the capture as a whole still starts.
    QCOMPARE(started.count(), 1);
}

void TestStreamCapture::readsToneFromMicrophone()
{
    if (!m_noSoundReason.isEmpty()) {
        QSKIP(qPrintable(m_noSoundReason));
    }
    // Polled, because the sound devices may not be known at the first call.
    QTRY_VERIFY(!StreamCaptureManager::availableAudioInputs().isEmpty());
    StreamCaptureManager capture;
    capture.setAudioEnabled(true);
    QSignalSpy blocks(&capture, &StreamCaptureManager::audioSamplesCaptured);
    QSignalSpy levels(&capture, &StreamCaptureManager::audioLevelChanged);
    capture.startCapture();
    QCOMPARE(capture.audioFormat().sampleRate(), 48000);
    QCOMPARE(capture.audioFormat().channelCount(), 2);
    QCOMPARE(capture.audioFormat().sampleFormat(), QAudioFormat::Int16);
    // Joins the blocks anew at each call, so the wait below sees those that arrived since the last
    // poll.
    auto joined = [&blocks] {
        QByteArray sound;
        for (qsizetype i = 0; i < blocks.count(); ++i) {
            sound += blocks.at(i).first().toByteArray();
        }
        return sound;
    };
    // A frame is two channels of two bytes, so 48000 * 4 bytes are one second of sound. The 48000
    // * 2 bytes taken from its end are the last half second.
    QTRY_VERIFY_WITH_TIMEOUT(joined().size() > 48000 * 4, 10000);
    const QByteArray sound = joined();
    // Skip the first blocks: the stream may open with silence.
    const QByteArray steady = sound.right(48000 * 2);
    // A sine with peaks at half scale has a root mean square of 0.5 / √2, about 0.354. Levels
    // between roughly 0.324 and 0.384 pass.
    QVERIFY2(qAbs(StreamCaptureManager::calculateAudioLevel(steady) - 0.354f) < 0.03f,
        qPrintable(QString::number(StreamCaptureManager::calculateAudioLevel(steady))));
    QVERIFY(levels.count() >= 1);
}

void TestStreamCapture::playsReceivedSound()
{
    if (!m_noSoundReason.isEmpty()) {
        QSKIP(qPrintable(m_noSoundReason));
    }
    StreamAudioPlayer player;
    QSignalSpy problems(&player, &StreamAudioPlayer::playbackError);
    // A tenth of a second of 22.05 kHz mono sound, then two seconds at once.
    player.play(QByteArray(4410, 'a'), 22050, 1);
    QVERIFY(player.isPlaying());
    QCOMPARE(player.format().sampleRate(), 22050);
    QCOMPARE(player.format().channelCount(), 1);
    // Waits until the first sound has reached the output, so that the large block below meets a
    // player already at work.
    QTRY_VERIFY(player.bytesWritten() > 0);
    player.play(QByteArray(88200, 'b'), 22050, 1);
    // The delay never grows past the buffer's limit: the oldest sound gives way.
    QVERIFY(player.bufferedBytes() <= 22050 * 2 * StreamAudioPlayer::MaxBufferedMs / 1000);
    QVERIFY(player.bytesDropped() > 0);
    QCOMPARE(problems.count(), 0);
}

void TestStreamCapture::measuresAudioLevel_data()
{
    QTest::addColumn<qint16>("sample");
    QTest::addColumn<int>("count");
    QTest::addColumn<float>("level");
    // Levels are relative to 32768: 16384 gives 0.5, and -32768 gives exactly 1.0. With no samples
    // the level must be 0 rather than the result of a division by zero.
    QTest::newRow("silence") << qint16(0) << 100 << 0.0f;
    QTest::newRow("half scale") << qint16(16384) << 100 << 0.5f;
    QTest::newRow("lowest value") << qint16(-32768) << 100 << 1.0f;
    QTest::newRow("no samples") << qint16(1000) << 0 << 0.0f;
}

void TestStreamCapture::measuresAudioLevel()
{
    QFETCH(qint16, sample);
    QFETCH(int, count);
    QFETCH(float, level);
    QByteArray block;
    for (int i = 0; i < count; ++i) {
        // Writes the low byte first. The unsigned cast keeps the sign out of the shift: -32768
        // becomes 0x8000 and is stored as 0x00, 0x80.
        block.append(char(quint16(sample) & 0xff)).append(char(quint16(sample) >> 8));
    }
    block.append(char(0x7f)); // a trailing odd byte is not a sample
    QCOMPARE(StreamCaptureManager::calculateAudioLevel(block), level);
}

void TestStreamCapture::startsAndStopsOnce()
{
    StreamCaptureManager capture;
    QSignalSpy started(&capture, &StreamCaptureManager::captureStarted);
    QSignalSpy stopped(&capture, &StreamCaptureManager::captureStopped);
    QSignalSpy screens(&capture, &StreamCaptureManager::screenFrameCaptured);
    // A stop before the first start must emit nothing, and neither must the repeated start and
    // stop below. No source is enabled, so the capture starts and stops without a single picture.
    capture.stopCapture();
    capture.startCapture();
    capture.startCapture();
    capture.stopCapture();
    capture.stopCapture();
    QCOMPARE(started.count(), 1);
    QCOMPARE(stopped.count(), 1);
    QCOMPARE(screens.count(), 0);
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestStreamCapture");
    // Declared before the application and therefore destroyed after it, so the application can
    // close its display connection while the X server still runs.
    XvfbServer xvfb;
    // Static, so that the sound server outlives Qt's audio engine, which lets go of it only in
    // the exit handlers: ended first, it left the engine's thread handling a lost server while
    // the engine was being torn down, and libpulse aborted the finished test now and then.
    static PulseServer pulse;
    QString noDisplay;
    QString noSound;
    QString problem;
    // A server that is missing or fails to start does not end the run; the reason is kept for the
    // tests, and the other server is still tried.
    if (!XvfbServer::isInstalled()) {
        noDisplay = QStringLiteral("Xvfb is not installed (scripts/ensure-deps.sh installs it).");
    } else if (!xvfb.start(s_screenSize, &problem)) {
        noDisplay = problem;
    }
    if (!PulseServer::isInstalled()) {
        noSound = QStringLiteral("pulseaudio is not installed (scripts/ensure-deps.sh installs it).");
    } else if (!pulse.start(&problem)) {
        noSound = problem;
    }
    if (noDisplay.isEmpty()) {
        // These variables must be set before the application object is built, because Qt picks its
        // platform plugin and opens the display in that constructor.
        qputenv("DISPLAY", xvfb.displayName().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        // Without its own X server the run must not fall back to the display of the desktop it was
        // started from.
        qunsetenv("DISPLAY");
    }
    // Never the developer's own sound server: this run's, or none.
    qputenv("PULSE_SERVER",
        noSound.isEmpty() ? pulse.serverAddress().toLocal8Bit() : QByteArray("unix:/nonexistent"));
    QGuiApplication app(argc, argv);
    TestStreamCapture test(noDisplay, noSound);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_streamcapture.moc"
