// The set-up dialog's input level meter on a real sound server: pulseaudio of the test's own,
// whose input is a steady sine tone. Without pulseaudio the test is skipped with the reason.
#include "pulseserver.h"
#include "streaming/streamcapturemanager.h"
#include "ui/streaming/streamsetupwizard.h"
#include "zirovatest.h"

#include <QApplication>
#include <QComboBox>
#include <QMediaDevices>
#include <QProgressBar>
#include <QSignalSpy>

namespace {

// Picks the sound server's default input, the tone, as a user picks their microphone.
void selectTone(QComboBox* microphones)
{
    const QAudioDevice tone = QMediaDevices::defaultAudioInput();
    for (int i = 1; i < microphones->count(); ++i) {
        if (microphones->itemData(i).value<QAudioDevice>() == tone) {
            microphones->setCurrentIndex(i);
            return;
        }
    }
    QFAIL("The tone input is not listed.");
}

} // namespace

class TestMicrophoneLevel : public QObject
{
    Q_OBJECT

public:
    explicit TestMicrophoneLevel(const QString& noSoundReason)
        : m_noSoundReason(noSoundReason)
    { }

private Q_SLOTS:
    void meterShowsChosenMicrophone();

private:
    QString m_noSoundReason;
};

void TestMicrophoneLevel::meterShowsChosenMicrophone()
{
    if (!m_noSoundReason.isEmpty()) {
        QSKIP(qPrintable(m_noSoundReason));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QMediaDevices::defaultAudioInput().isNull(), 15000);
    StreamCaptureManager capture;
    QSignalSpy samples(&capture, &StreamCaptureManager::audioSamplesCaptured);
    {
        StreamSetupWizard wizard(&capture, nullptr, nullptr);
        selectTone(wizard.microphoneList());
        // The tone's RMS is 0.354 of full scale (-9 dB): the bar reads about 85 of 100, with
        // no preview and no broadcast running.
        QTRY_VERIFY2_WITH_TIMEOUT(qAbs(wizard.levelBar()->value() - 85) <= 4,
            qPrintable(QString::number(wizard.levelBar()->value())), 15000);
        QVERIFY(!capture.isCapturing());
        QCOMPARE(samples.count(), 0);

        // "None (disabled)" closes the microphone and empties the bar.
        wizard.microphoneList()->setCurrentIndex(0);
        QCOMPARE(wizard.levelBar()->value(), 0);
        QVERIFY(!capture.audioFormat().isValid());
        selectTone(wizard.microphoneList());
        QTRY_VERIFY_WITH_TIMEOUT(wizard.levelBar()->value() > 0, 15000);
    }
    // The capture manager outlives the dialog, which leaves the microphone closed.
    QVERIFY(!capture.audioFormat().isValid());
    QCOMPARE(capture.getAudioLevel(), 0.0f);
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestMicrophoneLevel");
    // Static, so that the sound server outlives Qt's audio engine, which lets go of it only in
    // the exit handlers: ended first, it left the engine's thread handling a lost server while
    // the engine was being torn down, and libpulse aborted the finished test now and then.
    static PulseServer pulse;
    QString noSound;
    if (!PulseServer::isInstalled()) {
        noSound = QStringLiteral("pulseaudio is not installed (scripts/ensure-deps.sh installs it).");
    } else {
        pulse.start(&noSound);
    }
    // Never the developer's own sound server: this run's, or none.
    qputenv("PULSE_SERVER",
        noSound.isEmpty() ? pulse.serverAddress().toLocal8Bit() : QByteArray("unix:/nonexistent"));
    QApplication app(argc, argv);
    TestMicrophoneLevel test(noSound);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_microphonelevel.moc"
