#include "content/pageattachmentmanager.h"
#include "testclip.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/content/videoplayerwidget.h"
#include "ui/content/videounavailablepanel.h"
#include "zirovatest.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// A machine without Qt's media back end plugins: the library paths hold an empty folder only,
// once the platform plugin is loaded. Qt Multimedia would end the process the moment a player
// or video output were built; the page shows why it cannot play the video instead.
class TestVideoWithoutBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pageWithAVideoSaysWhyAndKeepsTheFile();

private:
    QTemporaryDir m_dir;
    QString m_clip;
};

void TestVideoWithoutBackend::initTestCase()
{
    if (!TestClip::isAvailable()) {
        QSKIP("ffmpeg is not installed");
    }
    QVERIFY(m_dir.isValid());
    QString error;
    m_clip = TestClip::make(m_dir.filePath(QStringLiteral("harbour.mp4")), 1, false, &error);
    QVERIFY2(!m_clip.isEmpty(), qPrintable(error));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("plugins"))));
    QCoreApplication::setLibraryPaths({ m_dir.filePath(QStringLiteral("plugins")) });
}

void TestVideoWithoutBackend::pageWithAVideoSaysWhyAndKeepsTheFile()
{
    PageAttachmentManager store;
    store.setDataDirectory(m_dir.filePath(QStringLiteral("data")));
    const QString fileId = store.addAttachment(QStringLiteral("trip"), m_clip);
    QVERIFY(!fileId.isEmpty());
    PageContentViewer viewer;
    viewer.setAttachmentManager(&store);
    viewer.setPageId(QStringLiteral("trip"));
    viewer.setContent(QStringLiteral("<p>We went north.</p><img src=\"zirova-video://%1\"><p>Then home.</p>").arg(fileId));
    viewer.resize(600, 500);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QTest::qWait(300); // nothing loads a back end later either

    QCOMPARE(viewer.videoPlayers().size(), 1);
    VideoPlayerWidget* player = viewer.videoPlayers().first();
    QVERIFY(!player->player());
    QVERIFY(!player->isPlayable());
    VideoUnavailablePanel* panel = player->unavailablePanel();
    QVERIFY(panel->isVisible());
    QCOMPARE(panel->text(),
        QStringLiteral("This video cannot be played here\nNo media playback plugin of Qt Multimedia is installed on this "
                       "computer."));
    QVERIFY(viewer.toPlainText().contains(QStringLiteral("Then home.")));
    player->play();
    player->popOut();
    QVERIFY(!player->popOutWindow());

    const QString copy = m_dir.filePath(QStringLiteral("saved.mp4"));
    QVERIFY(panel->saveButton()->isEnabled());
    QVERIFY(panel->saveTo(copy));
    QCOMPARE(ZirovaTest::readFileBytes(copy), ZirovaTest::readFileBytes(m_clip));
}

int main(int argc, char** argv)
{
    // As the program chooses at start.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    TestVideoWithoutBackend test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videowithoutbackend.moc"
