#include "content/jsonobjectfile.h"

#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using Step = DurableFileBatch::Step;

const QJsonObject s_oldPage { { "name", "Diary" }, { "content", QString(40000, QLatin1Char('o')) } };
const QJsonObject s_newPage { { "name", "Diary" }, { "content", QString(40000, QLatin1Char('n')) } };

} // namespace

// Saving a page, profile or attachment list is reported done only once it would survive a
// power loss, and a save that fails on the way leaves a whole file behind.
class TestJsonObjectFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aFailedStepIsReportedAndLeavesAWholeFile_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("newInPlace"); // the rename was done before the failure
        QTest::addColumn<QString>("said"); // what the error names
        QTest::newRow("write") << Step::Write << false << QString("could not be written");
        QTest::newRow("flush") << Step::Flush << false << QString("could not be flushed");
        QTest::newRow("rename") << Step::Rename << false << QString("could not be put in place");
        // The new page is in place, but a crash could still take its name back.
        QTest::newRow("folder flush") << Step::FlushFolder << true << QString("folder");
    }

    void aFailedStepIsReportedAndLeavesAWholeFile()
    {
        QFETCH(Step, step);
        QFETCH(bool, newInPlace);
        QFETCH(QString, said);
        QTemporaryDir directory;
        const QString path = directory.filePath("pages/diary.json");
        QString error;
        QVERIFY2(JsonObjectFile::write(path, s_oldPage, &error), qPrintable(error));

        QVERIFY(!JsonObjectFile::write(
            path, s_newPage, &error, [step](Step at, const QString&) { return at != step; }));
        QVERIFY2(error.contains(said), qPrintable(error));
        QJsonObject stored;
        QCOMPARE(JsonObjectFile::read(path, &stored), JsonObjectFile::ReadStatus::Ok);
        QCOMPARE(stored, newInPlace ? s_newPage : s_oldPage);
        QCOMPARE(QDir(directory.filePath("pages")).entryList(QDir::Files | QDir::Hidden), { "diary.json" });
    }

    // The first page of a new user lands in folders made for it; they and the file are the
    // user's own, and the page is flushed, renamed and its folder flushed, in that order.
    void aPageInNewFoldersIsFlushedBeforeItCounts()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("alice/pages/diary.json");
        QList<QPair<Step, QString>> steps;
        QString error;
        QVERIFY2(JsonObjectFile::write(path, s_newPage, &error,
                     [&steps](Step step, const QString& at) {
                         steps.append({ step, at });
                         return true;
                     }),
            qPrintable(error));
        const QList<QPair<Step, QString>> expected { { Step::Write, path }, { Step::Flush, path },
            { Step::Rename, path }, { Step::FlushFolder, directory.filePath("alice/pages") } };
        QCOMPARE(steps, expected);
        QJsonObject stored;
        QCOMPARE(JsonObjectFile::read(path, &stored), JsonObjectFile::ReadStatus::Ok);
        QCOMPARE(stored, s_newPage);
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());
    }

    void aFolderThatCannotBeMadeIsReported()
    {
        QTemporaryDir directory;
        QVERIFY(ZirovaTest::writeFileBytes(directory.filePath("alice"), "a file, not a folder"));
        QString error;
        QVERIFY(!JsonObjectFile::write(directory.filePath("alice/pages/diary.json"), s_newPage, &error));
        QVERIFY2(error.contains("could not be created"), qPrintable(error));
        QCOMPARE(ZirovaTest::readFileBytes(directory.filePath("alice")), QByteArray("a file, not a folder"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestJsonObjectFile)
#include "tst_jsonobjectfile.moc"
