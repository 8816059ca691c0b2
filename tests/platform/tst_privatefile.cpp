#include "platform/privatefile.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>

// Owner-only files written whole: what a write leaves behind when it succeeds, when the content
// cannot be written and when the folder cannot be made.
class TestPrivateFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesWholeFilesForTheOwnerOnly()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("nested/folder/secret.json");
        QVERIFY(PrivateFile::write(path, "first"));
        QVERIFY(PrivateFile::write(path, [](QIODevice& file) {
            return file.write("in ") == 3 && file.write(QByteArray(100000, 'x')) == 100000 && file.write(" pieces") == 7;
        }));
        QCOMPARE(ZirovaTest::readFileBytes(path), "in " + QByteArray(100000, 'x') + " pieces");
        const QFileDevice::Permissions permissions = QFile::permissions(path);
        QVERIFY(permissions.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const auto groupAndOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(permissions & groupAndOthers, QFileDevice::Permissions());
    }

    // A write that fails part of the way leaves the file as it was, and nothing beside it.
    void aFailedWriteKeepsTheOldFile()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("secret.json");
        QVERIFY(PrivateFile::write(path, "old content"));
        QString error;
        QVERIFY(!PrivateFile::write(
            path, [](QIODevice& file) { return file.write(QByteArray(200000, 'n')) > 0 && false; }, &error));
        QCOMPARE(ZirovaTest::readFileBytes(path), QByteArray("old content"));
        QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "secret.json" });

        // A folder that cannot be made (a file stands in its place) is reported.
        QVERIFY(!PrivateFile::write(directory.filePath("secret.json/inside"), "data", &error));
        QVERIFY(!error.isEmpty());
    }

    // Written counts only once the rename is on the disk too: a folder that cannot be flushed
    // after it fails the write.
    void aWriteIsDoneOnlyOnceItsFolderIsFlushed()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("secret.json");
        QStringList flushed;
        const auto writeContent = [](QIODevice& file) { return file.write("new") == 3; };
        QVERIFY(PrivateFile::write(path, writeContent, nullptr, [&flushed](DurableFileBatch::Step step, const QString& where) {
            if (step == DurableFileBatch::Step::FlushFolder) {
                flushed.append(where);
            }
            return true;
        }));
        QCOMPARE(flushed, QStringList { directory.path() });
        QString error;
        QVERIFY(!PrivateFile::write(path, writeContent, &error,
            [](DurableFileBatch::Step step, const QString&) { return step != DurableFileBatch::Step::FlushFolder; }));
        QVERIFY(error.contains("flushed"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPrivateFile)
#include "tst_privatefile.moc"
