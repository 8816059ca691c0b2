// Installing all or none: checks before anything is touched, rollback on errors, and recovery
// after the process is killed at any moment of an install.
#include "update/updateinstaller.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Installs a generated "new" version over a generated "old" one in temporary folders and compares
// the installation with a snapshot taken beforehand or with the expected new contents.
// writeVersion creates a tree, itemsFrom turns it into the installer's list, and the tests then
// damage that list, block the target or kill the installing process. The update tree must be
// written before itemsFrom is called, because the checksums are computed from the files on disk.
const int s_fileCount = 24;

// "old" and "new" have the same length, so both versions of a file are equally large and only the
// first bytes differ; a mix of versions shows up in contents, not in sizes. Index 23 gives 5 bytes
// of prefix and 40000 + 23 * 997 = 62931 times the letter x.
QByteArray content(const char* version, int index)
{
    return QByteArray(version) + QByteArray::number(index) + QByteArray(40000 + index * 997, char('a' + index % 26));
}

void writeVersion(const QString& root, const char* version)
{
    for (int i = 0; i < s_fileCount; ++i) {
        // The remainder spreads the 24 files over sub0, sub1 and sub2, eight in each; file 7 is
        // sub1/file7.bin. itemsFrom and the checks build the same path, so the pattern has to
        // change everywhere together.
        const QString path = root + QStringLiteral("/sub%1/file%2.bin").arg(i % 3).arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        ZirovaTest::writeFileBytes(path, content(version, i));
    }
}

// Returns 25 items: the 24 versioned files in index order, then the added one. It also writes
// added/new.bin into sourceRoot, so the source folder must be writable.
QList<UpdateInstaller::Item> itemsFrom(const QString& sourceRoot)
{
    QList<UpdateInstaller::Item> items;
    for (int i = 0; i < s_fileCount; ++i) {
        const QString relative = QStringLiteral("sub%1/file%2.bin").arg(i % 3).arg(i);
        const QString source = sourceRoot + QLatin1Char('/') + relative;
        items.append({ relative, source, VersionManager::generateFileHash(source), false });
    }
    // One file that the old version does not have.
    const QString added = sourceRoot + QStringLiteral("/added/new.bin");
    QDir().mkpath(QFileInfo(added).absolutePath());
    ZirovaTest::writeFileBytes(added, "brand new");
    // The last field is true for this item alone, and the install test expects the installed file
    // to be executable.
    items.append({ QStringLiteral("added/new.bin"), added, VersionManager::generateFileHash(added), true });
    return items;
}

} // namespace

class TestUpdateInstaller : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void installsEverythingOrNothing()
    {
        QTemporaryDir installation, update;
        writeVersion(installation.path(), "old");
        writeVersion(update.path(), "new");
        const QList<UpdateInstaller::Item> items = itemsFrom(update.path());
        const auto oldTree = ZirovaTest::treeSnapshot(installation.path());

        // A file that does not match its checksum stops the install before anything changes.
        QList<UpdateInstaller::Item> damaged = items;
        // The digest has the right length but does not match. Seven good items come before it, so
        // an installer that checked and replaced file by file would already have changed the tree.
        damaged[7].sha256 = QString(64, QLatin1Char('0'));
        QString error;
        QVERIFY(!UpdateInstaller(installation.path()).install(damaged, "{}", &error));
        QVERIFY(error.contains(QLatin1String("checksum")));
        QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), oldTree);

        // A path outside the installation is refused the same way.
        QList<UpdateInstaller::Item> escaping = items;
        // The checksum stays correct, so the path is the only reason for a refusal.
        escaping[3].relativePath = QStringLiteral("../outside.bin");
        QVERIFY(!UpdateInstaller(installation.path()).install(escaping, "{}", &error));
        QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), oldTree);

        QVERIFY(UpdateInstaller(installation.path()).install(items, "{\"v\":1}", &error));
        for (int i = 0; i < s_fileCount; ++i) {
            QCOMPARE(ZirovaTest::readFileBytes(installation.path() + QStringLiteral("/sub%1/file%2.bin").arg(i % 3).arg(i)),
                content("new", i));
        }
        QVERIFY(QFileInfo(installation.filePath("added/new.bin")).isExecutable());
        // The bytes given as the second argument of install must end up unchanged in version.json.
        QCOMPARE(ZirovaTest::readFileBytes(installation.filePath("version.json")), QByteArray("{\"v\":1}"));
        QVERIFY(!QFileInfo::exists(installation.filePath(".zirova-update")));
    }

    void readOnlyInstallationGivesAClearError()
    {
        if (::geteuid() == 0) {
            // Root writes anywhere; a read-only mount is what stops root, so use one file
            // that cannot be replaced instead: a folder where a file should be.
            QTemporaryDir installation, update;
            writeVersion(installation.path(), "old");
            writeVersion(update.path(), "new");
            QList<UpdateInstaller::Item> items = itemsFrom(update.path());
            QVERIFY(QDir().mkpath(installation.filePath("added/new.bin")));
            // Taken after the blocking folder was made, so that folder counts as part of the state
            // to be kept.
            const auto before = ZirovaTest::treeSnapshot(installation.path());
            QString error;
            QVERIFY(!UpdateInstaller(installation.path()).install(items, QByteArray(), &error));
            QVERIFY2(error.contains(QLatin1String("read-only")), qPrintable(error));
            QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), before);
            return;
        }
        QTemporaryDir installation, update;
        writeVersion(installation.path(), "old");
        writeVersion(update.path(), "new");
        const auto before = ZirovaTest::treeSnapshot(installation.path());
        // The execute bit stays so that the folder can still be entered and read; only creating,
        // renaming and deleting entries directly in it is prevented.
        QFile::setPermissions(installation.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QString error;
        QVERIFY(!UpdateInstaller(installation.path()).install(itemsFrom(update.path()), QByteArray(), &error));
        // Write permission is needed again for the temporary folder to be removed with its
        // contents.
        QFile::setPermissions(installation.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(error.contains(QLatin1String("read-only")));
        QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), before);
    }

    // Each round forks a child that installs, kills it after a random delay and lets the parent
    // recover the folder. The result must be the complete old tree or the complete new one.
    void killedAtAnyMomentRecoversWhole()
    {
        QTemporaryDir update;
        writeVersion(update.path(), "new");
        const QList<UpdateInstaller::Item> items = itemsFrom(update.path());
        int sawOld = 0;
        int sawNew = 0;
        // The delay is below round * 2500 + 1 microseconds: round 0 kills at once, round 15 after
        // 0 to 37500 microseconds.
        for (int round = 0; round < 16; ++round) {
            QTemporaryDir installation;
            writeVersion(installation.path(), "old");
            const auto oldTree = ZirovaTest::treeSnapshot(installation.path());
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                QString error;
                // The child leaves through _exit, which runs no destructors; otherwise its copies
                // of the QTemporaryDir objects would delete the folders the parent still uses.
                const bool done = UpdateInstaller(installation.path()).install(items, "{\"v\":1}", &error);
                ::_exit(done ? 0 : 1);
            }
            // Rounds spread the kill over the whole install, from before staging to after commit.
            ::usleep(useconds_t(QRandomGenerator::global()->bounded(round * 2500 + 1)));
            ::kill(child, SIGKILL);
            // waitpid returns once the child is gone, so recovery never runs beside a process that
            // is still writing. The status is not examined, because a child that finished before
            // the signal is a valid case too.
            int status = 0;
            ::waitpid(child, &status, 0);

            // Must succeed in every round, also when the child was killed before it began or had
            // already finished.
            QVERIFY(UpdateInstaller(installation.path()).recover());
            const auto tree = ZirovaTest::treeSnapshot(installation.path());
            if (tree == oldTree) {
                ++sawOld;
                continue;
            }
            ++sawNew;
            for (int i = 0; i < s_fileCount; ++i) {
                QCOMPARE(ZirovaTest::readFileBytes(
                             installation.path() + QStringLiteral("/sub%1/file%2.bin").arg(i % 3).arg(i)),
                    content("new", i));
            }
            QCOMPARE(ZirovaTest::readFileBytes(installation.filePath("added/new.bin")), QByteArray("brand new"));
            QVERIFY(!QFileInfo::exists(installation.filePath(".zirova-update")));
        }
        QVERIFY(sawOld + sawNew == 16);
    }

    void safePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "zirova" << true;
        QTest::newRow("nested") << "lib/plugins/x.so" << true;
        QTest::newRow("parent") << "../x" << false;
        // Goes down one folder and up two, so it ends above the installation although it does not
        // begin with "..".
        QTest::newRow("inner parent") << "lib/../../x" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        // Backslashes and drive letters are refused on this platform too, where they are legal in
        // file names.
        QTest::newRow("backslash") << "lib\\x" << false;
        QTest::newRow("drive") << "C:/x" << false;
        QTest::newRow("empty part") << "lib//x" << false;
        QTest::newRow("dot") << "./x" << false;
        // The installer's own work folder may not be the target of an item, even though the path
        // stays inside the installation.
        QTest::newRow("work folder") << ".zirova-update/journal.json" << false;
        QTest::newRow("empty") << "" << false;
    }

    void safePaths()
    {
        QFETCH(QString, path);
        // QTEST compares the result with the "safe" column of the current row.
        QTEST(UpdateInstaller::isSafeRelativePath(path), "safe");
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpdateInstaller)
#include "tst_updateinstaller.moc"
