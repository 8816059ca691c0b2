/*
 * Drives a VideoPlayerWidget through key presses, mouse moves and direct calls, then checks its
 * texts, its windows and the state of its QMediaPlayer. main picks the media back end and hands
 * the test object to Qt Test, which calls initTestCase first and then the other slots, running a
 * test once per row where a matching _data slot exists. Clips go into one shared temporary folder.
 * Loading, seeking and playing finish in the event loop, so those results are polled with the QTRY
 * macros, while effects that must be immediate are checked directly.
 */
#include "testclip.h"
#include "ui/content/videoplayerwidget.h"
#include "ui/content/videounavailablepanel.h"
#include "zirovatest.h"

#include "shownwidgets.h"

#include <QAudioDevice>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Clips are made here by ffmpeg and played by Qt's FFmpeg media backend.
class TestVideoPlayerWidget : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void timesAreMinutesAndSeconds_data();
    void timesAreMinutesAndSeconds();
    void unplayableFileShowsWhyAndOffersTheFile_data();
    void unplayableFileShowsWhyAndOffersTheFile();
    void realClipShowsItsDurationAndKeysSeek();
    void clipWithSoundPlaysWithoutAnAudioDevice();
    void fullscreenAndPopOut();
    void fullscreenOverlayComesAndGoes();
    void popOutPlaysOnFromTheSamePlace();

private:
    // A clip of the given seconds, 160×120; with a tone when sound is true.
    QString makeClip(const QString& name, int seconds, bool sound);

    // Holds the clips, inputs and saved copies of the whole run, and is deleted with the test
    // object at the end of main.
    QTemporaryDir m_dir;
    // Empty when ffmpeg is not on the path; tests that need a clip then skip instead of failing.
    QString m_ffmpeg;
    QString m_trip; // a short clip for the window tests
};

void TestVideoPlayerWidget::initTestCase()
{
    m_ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (!m_ffmpeg.isEmpty()) {
        m_trip = makeClip("trip.mp4", 1, false);
        // With ffmpeg present, a failed clip has to stop the run here. Otherwise the window tests
        // would see an empty m_trip and skip as though ffmpeg were not installed.
        QVERIFY(!m_trip.isEmpty());
    }
}

// Returns the path of the new clip, or an empty string after logging why it could not be made, so
// callers must check the result before they build a player.
QString TestVideoPlayerWidget::makeClip(const QString& name, int seconds, bool sound)
{
    QString error;
    const QString path = TestClip::make(m_dir.path() + QLatin1Char('/') + name, seconds, sound, &error);
    if (path.isEmpty()) {
        qWarning().noquote() << error;
    }
    return path;
}

void TestVideoPlayerWidget::timesAreMinutesAndSeconds_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0:00";
    // 65400 ms is 65 whole seconds, so 1 minute and 5 seconds; the seconds are padded to two
    // digits.
    QTest::newRow("fraction dropped") << qint64(65400) << "1:05";
    // 4503 s is 75 × 60 + 3: minutes run on past 59 and no hours field appears.
    QTest::newRow("past an hour") << qint64(4503000) << "75:03";
}

void TestVideoPlayerWidget::timesAreMinutesAndSeconds()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(VideoPlayerWidget::formatTime(ms), text);
}

void TestVideoPlayerWidget::unplayableFileShowsWhyAndOffersTheFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    // Whether a player is built: only the back end finds out that the bytes are no video.
    QTest::addColumn<bool>("playerBuilt");
    QTest::addColumn<QString>("reason");
    QByteArray noise(64 * 1024, Qt::Uninitialized);
    // Fills each byte of the uninitialized array with a fixed pattern, so that the damaged file is
    // the same in each run: 13 at index 0, then 7932 % 251 = 151 at index 1.
    for (qsizetype i = 0; i < noise.size(); ++i) {
        noise[i] = char((i * 7919 + 13) % 251);
    }
    QTest::newRow("not a video") << "notes.txt" << QByteArray("just some words\n") << false
                                 << "cannot be decoded on this computer";
    QTest::newRow("damaged video") << "damaged.mp4" << noise << true << "";
    QTest::newRow("missing") << "" << QByteArray() << false << "The video file is not on this computer.";
}

void TestVideoPlayerWidget::unplayableFileShowsWhyAndOffersTheFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, playerBuilt);
    QFETCH(QString, reason);
    // A row with an empty name gets a path that is never written, which stands for a missing file.
    // Inputs live in their own subfolder, apart from the saved copies.
    const QString path = m_dir.path() + QStringLiteral("/in/") + (name.isEmpty() ? QStringLiteral("gone.mp4") : name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The inner scope matters: QFile flushes and closes when it ends, so the bytes are on disk
    // before the player opens the path.
    if (!name.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
    }
    VideoPlayerWidget player(path, QStringLiteral("Holiday.mp4"));
    player.show();
    QCOMPARE(player.player() != nullptr, playerBuilt);
    // Called even in rows where no player was built, so play() has to cope with a null player().
    player.play();
    QTRY_VERIFY_WITH_TIMEOUT(!player.isPlayable(), 10000);
    VideoUnavailablePanel* panel = player.unavailablePanel();
    QVERIFY(panel->isVisible());
    QVERIFY(panel->text().startsWith(QStringLiteral("This video cannot be played here\n")));
    QVERIFY(panel->reason().contains(reason));
    // contains() is true for an empty expected text, so this separate check makes sure that the
    // panel gives some reason in every row.
    QVERIFY(!panel->reason().isEmpty());
    // The keys of a player do nothing here, and nothing plays.
    QTest::keyClick(&player, Qt::Key_Space);
    QTest::keyClick(&player, Qt::Key_F);
    QVERIFY(!player.isFullscreen());
    if (player.player()) {
        QVERIFY(player.player()->playbackState() != QMediaPlayer::PlayingState);
    }
    // Saving is offered just when there is a file to copy.
    QCOMPARE(panel->saveButton()->isEnabled(), !name.isEmpty());
    if (name.isEmpty()) {
        return;
    }
    // Saved over a file already there, which is replaced whole.
    const QString copy = m_dir.path() + QStringLiteral("/out-") + name;
    QFile old(copy);
    // The old file is longer than any input (200000 bytes against 65536 for the noise), so bytes
    // left over from it would show up in the comparison below.
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write(QByteArray(200000, 'x')) > 0);
    old.close();
    QVERIFY(panel->saveTo(copy));
    QCOMPARE(ZirovaTest::readFileBytes(copy), bytes);
    QVERIFY(!QFile::exists(copy + QStringLiteral(".part")));
    // A target folder that does not exist must make saveTo report failure.
    QVERIFY(!panel->saveTo(m_dir.path() + QStringLiteral("/no/such/folder/") + name));
}

void TestVideoPlayerWidget::realClipShowsItsDurationAndKeysSeek()
{
    if (m_ffmpeg.isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    const QString clip = makeClip("quiet.mp4", 3, false);
    QVERIFY(!clip.isEmpty());
    VideoPlayerWidget player(clip, QStringLiteral("Quiet"));
    player.show();
    // Waiting for this text also ensures that the clip is loaded before the seek keys are sent.
    QTRY_COMPARE_WITH_TIMEOUT(player.timeText(), QStringLiteral("0:00 / 0:03"), 10000);
    // The shown time drops fractions, so a clip of, say, 3040 ms still reads 0:03; the range
    // allows for that.
    QVERIFY(player.player()->duration() >= 3000 && player.player()->duration() < 4000);

    QTest::keyClick(&player, Qt::Key_Right); // within 10 s of the end: to the end
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->position(), player.player()->duration(), 5000);
    QTest::keyClick(&player, Qt::Key_Left); // 10 s back from 3 s: to the start
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->position(), qint64(0), 5000);
    QTest::keyClick(&player, Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->playbackState(), QMediaPlayer::PlayingState, 5000);
    QTest::keyClick(&player, Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->playbackState(), QMediaPlayer::PausedState, 5000);
}

void TestVideoPlayerWidget::clipWithSoundPlaysWithoutAnAudioDevice()
{
    if (m_ffmpeg.isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    // The case under test is a machine without sound output, so one that has a device cannot show
    // it.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        QSKIP("this machine has an audio output device");
    }
    const QString clip = makeClip("loud.mp4", 2, true);
    QVERIFY(!clip.isEmpty());
    VideoPlayerWidget player(clip, QString());
    QVERIFY(!player.hasAudioOutput());
    player.show();
    player.play();
    // Reaching the end proves that playback advances with no device to take the sound.
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->mediaStatus(), QMediaPlayer::EndOfMedia, 15000);
}

void TestVideoPlayerWidget::fullscreenAndPopOut()
{
    if (m_trip.isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    VideoPlayerWidget player(m_trip, QStringLiteral("Trip"));
    player.show();
    // Fullscreen is entered and left by both routes, the method and the keys, to show that they
    // share one state.
    player.toggleFullscreen();
    QVERIFY(player.isFullscreen());
    QTest::keyClick(&player, Qt::Key_Escape);
    QVERIFY(!player.isFullscreen());
    QTest::keyClick(&player, Qt::Key_F);
    QVERIFY(player.isFullscreen());
    player.toggleFullscreen();
    QVERIFY(!player.isFullscreen());

    // The spy must be connected before popOut(), or the signal would be missed.
    QSignalSpy popped(&player, &VideoPlayerWidget::popOutRequested);
    player.popOut();
    QCOMPARE(popped.size(), 1);
    // QPointer turns null when the window is destroyed, which lets the last check wait for the
    // deletion without touching a dangling pointer.
    QPointer<QWidget> window = player.popOutWindow();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Video: Trip"));
    QCOMPARE(window->size(), QSize(640, 400));
    auto* copy = window->findChild<VideoPlayerWidget*>();
    QVERIFY(copy);
    QCOMPARE(copy->filePath(), player.filePath());
    window->close();
    QTRY_VERIFY(!window);
}

void TestVideoPlayerWidget::fullscreenOverlayComesAndGoes()
{
    if (m_trip.isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    VideoPlayerWidget player(m_trip, QStringLiteral("Trip"));
    player.show();
    player.toggleFullscreen();
    QPointer<QWidget> window = player.fullscreenWindow();
    QVERIFY(window);
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    // The controls come up once the window has settled, and go after a quiet spell.
    QTRY_VERIFY(player.overlayHideTimer());
    QVERIFY(player.overlayBar()->isVisible());
    QVERIFY(player.overlayCloseButton()->isVisible());
    QCOMPARE(player.overlayHideTimer()->interval(), 3000);
    QVERIFY(player.overlayHideTimer()->isActive());

    // Centred at the bottom, at most 900 wide; the close button in the top right corner.
    const struct
    {
        QSize window;
        QRect bar;
    } layouts[] = { { QSize(1920, 1080), QRect(510, 1008, 900, 52) }, { QSize(800, 600), QRect(20, 528, 760, 52) } };
    // The bar is the window width less 40, capped at 900, and ends 20 above the bottom. For
    // 1920×1080: x = (1920 - 900) / 2 = 510 and y = 1080 - 52 - 20 = 1008. For 800×600: width 760,
    // x = 20, y = 528.
    for (const auto& layout : layouts) {
        window->resize(layout.window);
        QTRY_COMPARE(player.overlayBar()->geometry(), layout.bar);
        QCOMPARE(player.overlayCloseButton()->pos(), QPoint(layout.window.width() - 44 - 16, 16));
    }

    // Restarting the timer with 1 ms takes the place of the 3 s wait.
    player.overlayHideTimer()->start(1);
    QTRY_VERIFY(!player.overlayBar()->isVisible());
    QVERIFY(!player.overlayCloseButton()->isVisible());
    QCOMPARE(window->cursor().shape(), Qt::BlankCursor);

    // Moving the mouse brings them back with the pointer.
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, and no event loop runs ahead of the checks,
    // so the hide timer cannot fire in between.
    QCoreApplication::sendEvent(window, &move);
    QVERIFY(player.overlayBar()->isVisible());
    QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);

    // So does a seek key; the overlay's sound controls steer the inline ones.
    player.overlayHideTimer()->start(1);
    QTRY_VERIFY(!player.overlayBar()->isVisible());
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    // The key goes to the fullscreen window, not to the player, so the window itself must pass it
    // on.
    QCoreApplication::sendEvent(window, &right);
    QVERIFY(player.overlayBar()->isVisible());
    player.overlayVolumeSlider()->setValue(30);
    QCOMPARE(player.volumeSlider()->value(), 30);
    player.overlayMuteButton()->click();
    // Both mute buttons now offer to bring the sound back, each a drawn icon with its words.
    for (QPushButton* mute : { player.overlayMuteButton(), player.muteButton() }) {
        QCOMPARE(mute->toolTip(), QStringLiteral("Unmute"));
        QCOMPARE(mute->accessibleName(), QStringLiteral("Unmute"));
        QVERIFY(mute->text().isEmpty());
        QVERIFY(!mute->icon().isNull());
    }
    // Findings from both windows are joined into one list, so a failure prints all of them
    // together.
    const QStringList findings = ShownWidgets::unexplainedIconButtons(window) + ShownWidgets::emojiTexts(window)
        + ShownWidgets::unexplainedIconButtons(&player) + ShownWidgets::emojiTexts(&player);
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));

    // F leaves fullscreen without showing anything; the window and its controls go.
    QKeyEvent f(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &f);
    QVERIFY(!player.isFullscreen());
    // The bar must be gone as soon as fullscreen ends, while the window may be deleted later from
    // the event loop.
    QVERIFY(!player.overlayBar());
    QTRY_VERIFY(!window);
    // The timer is read after the window has gone, so it has to outlive the window and be stopped.
    QVERIFY(!player.overlayHideTimer()->isActive());

    // Closing the window from outside leaves fullscreen too.
    player.toggleFullscreen();
    window = player.fullscreenWindow();
    QVERIFY(window);
    window->close();
    QVERIFY(!player.isFullscreen());
    QTRY_VERIFY(!window);
}

void TestVideoPlayerWidget::popOutPlaysOnFromTheSamePlace()
{
    if (m_ffmpeg.isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    // Six seconds leave about three to play after the seek to 3000 ms, so the copy does not reach
    // its end before its state is checked.
    const QString clip = makeClip("walk.mp4", 6, false);
    QVERIFY(!clip.isEmpty());
    VideoPlayerWidget player(clip, QString());
    player.show();
    // A known duration shows that the media is loaded, so the seek that follows has something to
    // act on.
    QTRY_VERIFY_WITH_TIMEOUT(player.player()->duration() > 0, 5000);
    player.player()->setPosition(3000);
    QTRY_VERIFY_WITH_TIMEOUT(player.player()->position() >= 3000, 5000);
    player.popOut();
    QPointer<QWidget> window = player.popOutWindow();
    QVERIFY(window);
    // With no title given, the window is named after the clip's file.
    QCOMPARE(window->windowTitle(), QStringLiteral("Video: walk.mp4"));
    auto* copy = window->findChild<VideoPlayerWidget*>();
    QTRY_COMPARE_WITH_TIMEOUT(copy->player()->playbackState(), QMediaPlayer::PlayingState, 5000);
    QVERIFY(copy->player()->position() >= 3000);
    QVERIFY(player.player()->playbackState() != QMediaPlayer::PlayingState);
    window->close();
    QTRY_VERIFY(!window);
}

int main(int argc, char** argv)
{
    // Set before the application and any multimedia object exist, because Qt reads the variable
    // when it loads its back end; this also replaces a value from the user's environment.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    TestVideoPlayerWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videoplayerwidget.moc"
