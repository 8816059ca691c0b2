// The display or the sound server going away in the middle of a capture: the component that
// lost its server reports a sentence a user can read, and the others go on.
#include "pulseserver.h"
#include "streaming/streamcapturemanager.h"
#include "xvfbserver.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QSignalSpy>

class TestCaptureFaults : public QObject
{
    Q_OBJECT

public:
    TestCaptureFaults(XvfbServer* xvfb, PulseServer* pulse, const QString& skipReason)
        : m_xvfb(xvfb)
        , m_pulse(pulse)
        , m_skipReason(skipReason)
    { }

private Q_SLOTS:
    void displayVanishesSoundGoesOn();

private:
    XvfbServer* m_xvfb;
    PulseServer* m_pulse;
    QString m_skipReason;
};

void TestCaptureFaults::displayVanishesSoundGoesOn()
{
    if (!m_skipReason.isEmpty()) {
        QSKIP(qPrintable(m_skipReason));
    }
    StreamCaptureManager capture;
    capture.setScreenSource(QGuiApplication::primaryScreen());
    capture.setScreenCaptureEnabled(true);
    capture.setAudioEnabled(true);
    QSignalSpy screens(&capture, &StreamCaptureManager::screenFrameCaptured);
    QSignalSpy sound(&capture, &StreamCaptureManager::audioSamplesCaptured);
    QSignalSpy errors(&capture, &StreamCaptureManager::captureError);
    capture.startCapture();
    // Two blocks of sound can take longer than the default wait (see below).
    QTRY_VERIFY_WITH_TIMEOUT(screens.count() >= 2 && sound.count() >= 2, 15000);
    // The display's own size, not the offscreen screen's: pictures come from the X server.
    QCOMPARE(screens.last().first().value<QImage>().size(), QSize(1280, 720));
    QCOMPARE(errors.count(), 0);

    m_xvfb->kill();
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(),
        QStringLiteral("Screen capture stopped: The connection to the X11 display was lost."));
    const qsizetype blocksBefore = sound.count();
    // The sound server hands over audio in large blocks, some seconds apart.
    QTRY_VERIFY_WITH_TIMEOUT(sound.count() > blocksBefore + 1, 15000);
    QVERIFY(capture.isCapturing());

    m_pulse->kill();
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 2, 10000);
    QVERIFY2(errors.last().first().toString().startsWith(QLatin1String("The audio input")),
        qPrintable(errors.last().first().toString()));
    QVERIFY(capture.isCapturing());
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestCaptureFaults");
    XvfbServer xvfb;
    // Static, so that the sound server outlives Qt's audio engine, which lets go of it only in
    // the exit handlers: ended first, it left the engine's thread handling a lost server while
    // the engine was being torn down, and libpulse aborted the finished test now and then.
    static PulseServer pulse;
    QString skipReason;
    if (!XvfbServer::isInstalled() || !PulseServer::isInstalled()) {
        skipReason = QStringLiteral("Xvfb and pulseaudio are needed (scripts/ensure-deps.sh installs them).");
    } else if (!xvfb.start(QSize(1280, 720), &skipReason) || !pulse.start(&skipReason)) {
        // skipReason says which one failed
    }
    // The toolkit itself runs offscreen so that the display going away ends only the capture.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DISPLAY", xvfb.displayName().toLocal8Bit());
    qputenv("PULSE_SERVER", pulse.serverAddress().toLocal8Bit());
    QGuiApplication app(argc, argv);
    TestCaptureFaults test(&xvfb, &pulse, skipReason);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturefaults.moc"
