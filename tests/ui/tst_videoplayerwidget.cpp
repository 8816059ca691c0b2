#include "ui/content/videoplayerwidget.h"

#include "shownwidgets.h"

#include <QAudioDevice>
#include <QDialog>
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
    void missingFileLeavesAnEmptyPlayer();
    void realClipShowsItsDurationAndKeysSeek();
    void clipWithSoundPlaysWithoutAnAudioDevice();
    void fullscreenAndPopOut();
    void fullscreenOverlayComesAndGoes();
    void popOutPlaysOnFromTheSamePlace();

private:
    // A clip of the given seconds, 160×120; with a tone when sound is true.
    QString makeClip(const QString& name, int seconds, bool sound);

    QTemporaryDir m_dir;
    QString m_ffmpeg;
};

void TestVideoPlayerWidget::initTestCase()
{
    m_ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

QString TestVideoPlayerWidget::makeClip(const QString& name, int seconds, bool sound)
{
    const QString path = m_dir.path() + QLatin1Char('/') + name;
    QStringList arguments { "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        QStringLiteral("testsrc=duration=%1:size=160x120:rate=10").arg(seconds) };
    if (sound) {
        arguments << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)
                  << "-c:a" << "aac";
    } else {
        arguments << "-an";
    }
    arguments << "-c:v" << "mpeg4" << "-pix_fmt" << "yuv420p" << path;
    QProcess ffmpeg;
    ffmpeg.start(m_ffmpeg, arguments);
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0) {
        qWarning() << ffmpeg.readAllStandardError();
        return QString();
    }
    return path;
}

void TestVideoPlayerWidget::timesAreMinutesAndSeconds_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0:00";
    QTest::newRow("fraction dropped") << qint64(65400) << "1:05";
    QTest::newRow("past an hour") << qint64(4503000) << "75:03";
}

void TestVideoPlayerWidget::timesAreMinutesAndSeconds()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(VideoPlayerWidget::formatTime(ms), text);
}

void TestVideoPlayerWidget::missingFileLeavesAnEmptyPlayer()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("\\[VideoPlayerWidget\\] File not found:.*"));
    VideoPlayerWidget player(m_dir.path() + "/gone/movie.mp4", QString());
    QCOMPARE(player.title(), QStringLiteral("movie.mp4"));
    QVERIFY(player.player()->source().isEmpty());
    QTest::keyClick(&player, Qt::Key_Right);
    QCOMPARE(player.player()->position(), qint64(0));
    QCOMPARE(player.timeText(), QStringLiteral("0:00 / 0:00"));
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
    QTRY_COMPARE_WITH_TIMEOUT(player.timeText(), QStringLiteral("0:00 / 0:03"), 10000);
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
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        QSKIP("this machine has an audio output device");
    }
    const QString clip = makeClip("loud.mp4", 2, true);
    QVERIFY(!clip.isEmpty());
    VideoPlayerWidget player(clip, QString());
    QVERIFY(!player.hasAudioOutput());
    player.show();
    player.play();
    QTRY_COMPARE_WITH_TIMEOUT(player.player()->mediaStatus(), QMediaPlayer::EndOfMedia, 15000);
}

void TestVideoPlayerWidget::fullscreenAndPopOut()
{
    VideoPlayerWidget player(m_dir.path() + "/none.mp4", QStringLiteral("Trip"));
    player.show();
    player.toggleFullscreen();
    QVERIFY(player.isFullscreen());
    QTest::keyClick(&player, Qt::Key_Escape);
    QVERIFY(!player.isFullscreen());
    QTest::keyClick(&player, Qt::Key_F);
    QVERIFY(player.isFullscreen());
    player.toggleFullscreen();
    QVERIFY(!player.isFullscreen());

    QSignalSpy popped(&player, &VideoPlayerWidget::popOutRequested);
    player.popOut();
    QCOMPARE(popped.size(), 1);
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
    VideoPlayerWidget player(m_dir.path() + "/none.mp4", QStringLiteral("Trip"));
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
    for (const auto& layout : layouts) {
        window->resize(layout.window);
        QTRY_COMPARE(player.overlayBar()->geometry(), layout.bar);
        QCOMPARE(player.overlayCloseButton()->pos(), QPoint(layout.window.width() - 44 - 16, 16));
    }

    player.overlayHideTimer()->start(1);
    QTRY_VERIFY(!player.overlayBar()->isVisible());
    QVERIFY(!player.overlayCloseButton()->isVisible());
    QCOMPARE(window->cursor().shape(), Qt::BlankCursor);

    // Moving the mouse brings them back with the pointer.
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QVERIFY(player.overlayBar()->isVisible());
    QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);

    // So does a seek key; the overlay's sound controls steer the inline ones.
    player.overlayHideTimer()->start(1);
    QTRY_VERIFY(!player.overlayBar()->isVisible());
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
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
    const QStringList findings = ShownWidgets::unexplainedIconButtons(window) + ShownWidgets::emojiTexts(window)
        + ShownWidgets::unexplainedIconButtons(&player) + ShownWidgets::emojiTexts(&player);
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));

    // F leaves fullscreen without showing anything; the window and its controls go.
    QKeyEvent f(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &f);
    QVERIFY(!player.isFullscreen());
    QVERIFY(!player.overlayBar());
    QTRY_VERIFY(!window);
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
    const QString clip = makeClip("walk.mp4", 6, false);
    QVERIFY(!clip.isEmpty());
    VideoPlayerWidget player(clip, QString());
    player.show();
    QTRY_VERIFY_WITH_TIMEOUT(player.player()->duration() > 0, 5000);
    player.player()->setPosition(3000);
    QTRY_VERIFY_WITH_TIMEOUT(player.player()->position() >= 3000, 5000);
    player.popOut();
    QPointer<QWidget> window = player.popOutWindow();
    QVERIFY(window);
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
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    TestVideoPlayerWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videoplayerwidget.moc"
