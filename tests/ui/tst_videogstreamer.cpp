#include "testclip.h"
#include "ui/content/videoplayerwidget.h"
#include "ui/content/videounavailablepanel.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMediaFormat>
#include <QTemporaryDir>
#include <QTest>

// Qt's GStreamer back end, where a user's environment names it over the program's choice.
// Without GStreamer's own plugins it lists no decoders, and building a player with it crashes
// the process inside the back end; with them it plays.
class TestVideoGStreamer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clipPlaysOrTheViewerSaysWhy();
};

void TestVideoGStreamer::clipPlaysOrTheViewerSaysWhy()
{
    if (!TestClip::isAvailable()) {
        QSKIP("ffmpeg is not installed");
    }
    if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath)
            + QStringLiteral("/multimedia/libgstreamermediaplugin.so"))) {
        QSKIP("Qt's GStreamer back end is not installed");
    }
    QTemporaryDir dir;
    QString error;
    const QString clip = TestClip::make(dir.filePath(QStringLiteral("dawn.mp4")), 1, false, &error);
    QVERIFY2(!clip.isEmpty(), qPrintable(error));
    const bool decoders = !QMediaFormat().supportedVideoCodecs(QMediaFormat::Decode).isEmpty();

    VideoPlayerWidget player(clip, QStringLiteral("Dawn"));
    player.show();
    if (decoders) {
        QVERIFY(player.isPlayable());
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlayable() || player.player()->position() > 0, 10000);
        return;
    }
    QVERIFY(!player.player());
    QCOMPARE(player.unavailablePanel()->reason(),
        QStringLiteral("The media back end of this computer has no video decoders installed."));
    QTest::qWait(300);
}

int main(int argc, char** argv)
{
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    TestVideoGStreamer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videogstreamer.moc"
