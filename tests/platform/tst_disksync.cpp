#include "platform/disksync.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

class TestDiskSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What an unpacked package may hold besides files and folders is passed over, not
    // followed: a link out of the tree, a dangling link, a fifo.
    void syncsATreeWithoutFollowingWhatIsNotInIt()
    {
        QTemporaryDir folder;
        const QDir root(folder.filePath("tree"));
        QVERIFY(root.mkpath("usr/sbin/deeper"));
        QVERIFY(ZirovaTest::writeFileBytes(root.filePath("usr/sbin/tool"), "#!/bin/sh\n"));
        QVERIFY(ZirovaTest::writeFileBytes(root.filePath("usr/sbin/deeper/data"), QByteArray(100000, 'x')));
        QVERIFY(QFile::link("/proc/self", root.filePath("usr/outside")));
        QVERIFY(QFile::link(root.filePath("missing"), root.filePath("usr/dangling")));
        QVERIFY(::mkfifo(QFile::encodeName(root.filePath("usr/fifo")).constData(), 0600) == 0);
        QString error;
        QVERIFY2(DiskSync::syncTree(root.path(), &error), qPrintable(error));
        QVERIFY2(DiskSync::syncFolder(root.path(), &error), qPrintable(error));
    }

    // A tree larger than one round of flushes is flushed whole, and every descriptor opened
    // for it is closed again.
    void syncsALargeTreeInRoundsAndClosesWhatItOpened()
    {
        QTemporaryDir folder;
        const QDir root(folder.filePath("tree"));
        for (int index = 0; index < 300; ++index) {
            const QString name = QStringLiteral("part%1/file%2").arg(index % 7).arg(index);
            QVERIFY(root.mkpath(QFileInfo(root.filePath(name)).path()));
            QVERIFY(ZirovaTest::writeFileBytes(root.filePath(name), QByteArray(index, 'x')));
        }
        const qsizetype openBefore = QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
        QString error;
        QVERIFY2(DiskSync::syncTree(root.path(), &error), qPrintable(error));
        QCOMPARE(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size(), openBefore);
    }

    void reportsWhatCannotBeSynced()
    {
        QTemporaryDir folder;
        QString error;
        QVERIFY(!DiskSync::syncTree(folder.filePath("missing"), &error));
        QVERIFY2(error.startsWith("The folder " + folder.filePath("missing") + " could not be opened"), qPrintable(error));
        QVERIFY(!DiskSync::syncFolder(folder.filePath("missing"), &error));

        // Folders nested deeper than any package has are refused rather than followed without end.
        QString deep = folder.filePath("deep");
        for (int level = 0; level <= DiskSync::MaximumDepth + 1; ++level) {
            deep += QStringLiteral("/d");
        }
        QVERIFY(QDir().mkpath(deep));
        error.clear();
        QVERIFY(!DiskSync::syncTree(folder.filePath("deep"), &error));
        QVERIFY2(error.contains("nested too deeply"), qPrintable(error));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDiskSync)
#include "tst_disksync.moc"
