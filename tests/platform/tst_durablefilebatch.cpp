#include "platform/durablefilebatch.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThreadPool>

namespace {

using Step = DurableFileBatch::Step;

// Large enough that a file cut short would show.
QByteArray contentOf(const QString& name, const char* version)
{
    return QByteArray(version) + ':' + name.toUtf8() + ':' + QByteArray(300000, version[0]);
}

} // namespace

// Files written in one batch: whatever step fails for one file, every file is the old one or
// the new one, whole; a file counts as written only once it and its folder are on the disk.
class TestDurableFileBatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyFileStaysWholeWhicheverStepFails_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<QString>("failing"); // the file whose step fails
        // Before the rename nothing of the failing file is in place; the others are written.
        QTest::newRow("write") << Step::Write << QString("b.json");
        QTest::newRow("flush") << Step::Flush << QString("b.json");
        QTest::newRow("flush of a new file") << Step::Flush << QString("new.json");
        QTest::newRow("rename") << Step::Rename << QString("c.json");
        QTest::newRow("nothing fails") << Step::Write << QString();
    }

    void everyFileStaysWholeWhicheverStepFails()
    {
        QFETCH(Step, step);
        QFETCH(QString, failing);
        QTemporaryDir directory;
        const QStringList names { "a.json", "b.json", "c.json", "new.json" };
        for (const QString& name : names.mid(0, 3)) {
            QVERIFY(ZirovaTest::writeFileBytes(directory.filePath(name), contentOf(name, "old")));
        }
        QList<DurableFileBatch::File> files;
        for (const QString& name : names) {
            files.append({ directory.filePath(name), [name] { return contentOf(name, "new"); } });
        }
        const QString failingPath = failing.isEmpty() ? QString() : directory.filePath(failing);
        QStringList errors;
        QThreadPool pool;
        const QList<bool> written = DurableFileBatch::write(files, &pool, &errors,
            [&](Step at, const QString& path) { return !(at == step && path == failingPath); });

        for (qsizetype index = 0; index < names.size(); ++index) {
            const QString& name = names.at(index);
            const QString path = directory.filePath(name);
            if (name == failing) {
                QVERIFY(!written.at(index));
                if (name == "new.json") {
                    QVERIFY(!QFile::exists(path));
                } else {
                    QCOMPARE(ZirovaTest::readFileBytes(path), contentOf(name, "old"));
                }
            } else {
                QVERIFY2(written.at(index), qPrintable(name));
                QCOMPARE(ZirovaTest::readFileBytes(path), contentOf(name, "new"));
                QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                    QFileDevice::Permissions());
            }
        }
        QCOMPARE(errors.size(), failing.isEmpty() ? 0 : 1);
        // No temporary file stays behind, whichever step failed.
        QStringList present = names;
        if (failing == "new.json") {
            present.removeOne(failing);
        }
        QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), present);
    }

    // A folder that could not be flushed leaves its renames unsure: its files are in place but
    // none of them counts as written.
    void filesOfAnUnflushedFolderDoNotCount()
    {
        QTemporaryDir directory;
        const QString kept = directory.filePath("kept/page.json");
        const QString unsure = directory.filePath("unsure/page.json");
        QStringList errors;
        const QList<bool> written = DurableFileBatch::write(
            { { kept, [] { return QByteArray("kept"); } }, { unsure, [] { return QByteArray("unsure"); } } },
            nullptr, &errors, [&](Step step, const QString& path) {
                return !(step == Step::FlushFolder && path == QFileInfo(unsure).absolutePath());
            });
        QCOMPARE(written, QList<bool>({ true, false }));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().contains("unsure"));
    }

    // Each file is flushed before it is put in place, and its folder is flushed once after the
    // last rename into it and before the batch reports.
    void stepsComeInTheOrderThatKeepsFilesDurable()
    {
        QTemporaryDir directory;
        QList<DurableFileBatch::File> files;
        for (const QString& name : { "one/a.json", "one/b.json", "two/c.json", "two/d.json", "two/e.json" }) {
            files.append({ directory.filePath(name), [] { return QByteArray(100000, 'x'); } });
        }
        QMutex mutex;
        QList<QPair<Step, QString>> steps;
        QThreadPool pool;
        const QList<bool> written = DurableFileBatch::write(files, &pool, nullptr, [&](Step step, const QString& path) {
            QMutexLocker lock(&mutex);
            steps.append({ step, path });
            return true;
        });
        QCOMPARE(written, QList<bool>(files.size(), true));
        const auto at = [&steps](Step step, const QString& path) {
            return steps.indexOf(QPair<Step, QString>(step, path));
        };
        for (const DurableFileBatch::File& file : files) {
            const QString folder = QFileInfo(file.path).absolutePath();
            QVERIFY(at(Step::Write, file.path) >= 0);
            QVERIFY(at(Step::Write, file.path) < at(Step::Flush, file.path));
            QVERIFY(at(Step::Flush, file.path) < at(Step::Rename, file.path));
            QVERIFY(at(Step::Rename, file.path) < at(Step::FlushFolder, folder));
        }
        QCOMPARE(steps.count({ Step::FlushFolder, directory.filePath("one") }), 1);
        QCOMPARE(steps.count({ Step::FlushFolder, directory.filePath("two") }), 1);
        QCOMPARE(steps.size(), files.size() * 3 + 2);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDurableFileBatch)
#include "tst_durablefilebatch.moc"
