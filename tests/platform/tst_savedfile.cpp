#include "platform/savedfile.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using Step = DurableFileBatch::Step;

// Large enough that a file cut short would show.
QByteArray contentOf(const char* version)
{
    return QByteArray(version) + ':' + QByteArray(300000, version[0]);
}

// In pieces, as a large file is written.
std::function<bool(QIODevice&)> writing(const QByteArray& bytes)
{
    return [bytes](QIODevice& file) {
        const qsizetype half = bytes.size() / 2;
        return file.write(bytes.left(half)) == half && file.write(bytes.mid(half)) == bytes.size() - half;
    };
}

} // namespace

// A file replaced whole: whichever step fails, the old file stays whole and nothing is left
// beside it; the write is reported done only once the folder was flushed after the rename.
class TestSavedFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aFailedStepKeepsTheOldFile_data()
    {
        QTest::addColumn<Step>("step");
        QTest::newRow("write") << Step::Write;
        QTest::newRow("flush") << Step::Flush;
        QTest::newRow("rename") << Step::Rename;
    }

    void aFailedStepKeepsTheOldFile()
    {
        QFETCH(Step, step);
        QTemporaryDir directory;
        const QString path = directory.filePath("export.json");
        QVERIFY(ZirovaTest::writeFileBytes(path, contentOf("old")));
        QString error;
        QVERIFY(!SavedFile::write(path, writing(contentOf("new")), SavedFile::Access::Default, &error,
            [step](Step at, const QString&) { return at != step; }));
        QVERIFY(!error.isEmpty());
        QCOMPARE(ZirovaTest::readFileBytes(path), contentOf("old"));
        QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "export.json" });
    }

    // The folder is flushed after the rename, and a write whose folder could not be flushed is
    // not reported done, though the new file is in place.
    void theFolderIsFlushedAfterTheRename()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("new/folder/export.json");
        QList<QPair<Step, QString>> steps;
        QVERIFY(SavedFile::write(path, writing(contentOf("new")), SavedFile::Access::Default, nullptr,
            [&steps](Step at, const QString& where) {
                steps.append({ at, where });
                return true;
            }));
        QCOMPARE(ZirovaTest::readFileBytes(path), contentOf("new"));
        const QList<QPair<Step, QString>> expected { { Step::Write, path }, { Step::Flush, path },
            { Step::Rename, path }, { Step::FlushFolder, QFileInfo(path).absolutePath() } };
        QVERIFY(steps == expected);

        QString error;
        QVERIFY(!SavedFile::write(path, writing(contentOf("newer")), SavedFile::Access::Default, &error,
            [](Step at, const QString&) { return at != Step::FlushFolder; }));
        QVERIFY(error.contains(QStringLiteral("flushed")));
        QCOMPARE(ZirovaTest::readFileBytes(path), contentOf("newer"));
    }

    void accessIsTheOwnersAloneOnlyWhenAskedFor()
    {
        QTemporaryDir directory;
        const mode_t mask = ::umask(022);
        const QString secret = directory.filePath("secret.json");
        const QString exported = directory.filePath("export.json");
        const bool written = SavedFile::write(secret, QByteArray("s"), SavedFile::Access::OwnerOnly)
            && SavedFile::write(exported, QByteArray("e"), SavedFile::Access::Default);
        ::umask(mask);
        QVERIFY(written);
        const auto groupAndOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(secret) & groupAndOthers, QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(exported) & groupAndOthers, QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSavedFile)
#include "tst_savedfile.moc"
