// Capture on a machine without Qt's media back end plugins: the library paths hold an empty
// folder only, once the platform plugin is loaded. Qt Multimedia ends the process the moment
// it is asked for a camera list or a video sink; the webcam says why it cannot be used instead,
// and the broadcast goes on with what there is.
#include "core/securesettingsmanager.h"
#include "streaming/mediabackend.h"
#include "streaming/streamcameradevice.h"
#include "streaming/streamcapturemanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

class TestCaptureWithoutBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void webcamSaysWhyAndTheNodeStaysUp();
};

void TestCaptureWithoutBackend::webcamSaysWhyAndTheNodeStaysUp()
{
    const QString problem = MediaBackend::problem();
    QCOMPARE(problem, QStringLiteral("No media playback plugin of Qt Multimedia is installed on this computer."));

    // Even the synthetic camera's pictures pass a video sink of the back end.
    SecureSettingsManager().setPlainValue(QString::fromLatin1(StreamCameraDevice::SyntheticSettingKey), true);
    const QList<StreamCameraDevice> cameras = StreamCameraDevice::available();
    QCOMPARE(cameras.size(), 1);
    QVERIFY(cameras.first().isSynthetic());

    StreamCaptureManager capture;
    capture.setWebcamDevice(cameras.first());
    capture.setWebcamEnabled(true);
    QSignalSpy errors(&capture, &StreamCaptureManager::captureError);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[StreamCapture] Webcam capture unavailable: ") + problem));
    capture.startCapture();
    QVERIFY(capture.isCapturing());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("The webcam cannot be used here. ") + problem);
    QTest::qWait(100); // nothing builds a sink later either
    QCOMPARE(errors.count(), 1);
    capture.stopCapture();
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestCaptureWithoutBackend");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_MEDIA_BACKEND", "ffmpeg"); // as the program chooses at start
    QGuiApplication app(argc, argv);
    QTemporaryDir plugins;
    if (!plugins.isValid()) {
        return 1;
    }
    QCoreApplication::setLibraryPaths({ plugins.path() });
    TestCaptureWithoutBackend test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturewithoutbackend.moc"
