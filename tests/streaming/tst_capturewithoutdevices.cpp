// Capture on a machine with no sound server and no camera: each missing component says so
// in a sentence, once, and the broadcast still starts with what there is.
#include "streaming/streamcapturemanager.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QMediaDevices>
#include <QSignalSpy>

class TestCaptureWithoutDevices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsMissingMicrophoneAndWebcam();
};

void TestCaptureWithoutDevices::reportsMissingMicrophoneAndWebcam()
{
    if (!QMediaDevices::audioInputs().isEmpty() || !QMediaDevices::videoInputs().isEmpty()) {
        QSKIP("This machine offers a microphone or a camera without a sound server, so the missing-device "
              "paths cannot be shown.");
    }
    StreamCaptureManager capture;
    capture.setAudioEnabled(true);
    capture.setWebcamEnabled(true);
    QSignalSpy errors(&capture, &StreamCaptureManager::captureError);
    QSignalSpy started(&capture, &StreamCaptureManager::captureStarted);
    QSignalSpy sound(&capture, &StreamCaptureManager::audioSamplesCaptured);
    QTest::ignoreMessage(QtWarningMsg, "[StreamCapture] No webcam available");
    QTest::ignoreMessage(QtWarningMsg, "[StreamCapture] No audio input available");
    capture.startCapture();
    QStringList reported;
    for (const QList<QVariant>& error : errors) {
        reported.append(error.first().toString());
    }
    reported.sort();
    QCOMPARE(reported, QStringList({ "No audio input available", "No webcam available" }));
    QCOMPARE(started.count(), 1);
    QVERIFY(capture.isCapturing());
    QTest::qWait(200);
    QCOMPARE(sound.count(), 0);
    QCOMPARE(errors.count(), 2);
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestCaptureWithoutDevices");
    // No sound server can be reached, and no synthetic camera is offered.
    qputenv("PULSE_SERVER", "unix:/nonexistent");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    QGuiApplication app(argc, argv);
    TestCaptureWithoutDevices test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturewithoutdevices.moc"
