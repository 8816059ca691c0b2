#include "platform/latestfilewriter.h"
#include "zirovatest.h"

#include <QSemaphore>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace {

using Step = DurableFileBatch::Step;

// A disk that holds the first write at its start until the test lets it go, and counts writes.
struct HeldDisk
{
    QSemaphore entered;
    QSemaphore released;
    std::atomic_int writes { 0 };
    bool failFirst = false;

    DurableFileBatch::StepCheck check()
    {
        return [this](Step step, const QString&) {
            if (step != Step::Write || writes.fetch_add(1) != 0) {
                return true;
            }
            entered.release();
            released.acquire();
            return !failFirst;
        };
    }
};

QByteArray stateNumber(int number)
{
    return "{\"state\": " + QByteArray::number(number) + "}\n";
}

enum class Settle { WaitForWritten, ReaderWaits, Destroy };

} // namespace

// The file ends with the latest content, however the caller settles, and contents handed over
// while the disk was busy are not written one by one: only the latest of them follows.
class TestLatestFileWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aBurstEndsWithTheLatestContent_data()
    {
        QTest::addColumn<Settle>("settle");
        QTest::addColumn<bool>("failFirst");
        QTest::newRow("waited for") << Settle::WaitForWritten << false;
        QTest::newRow("a reader of the path waits") << Settle::ReaderWaits << false;
        QTest::newRow("writer destroyed at shut-down") << Settle::Destroy << false;
        QTest::newRow("first write failed") << Settle::WaitForWritten << true;
    }

    void aBurstEndsWithTheLatestContent()
    {
        QFETCH(Settle, settle);
        QFETCH(bool, failFirst);
        QTemporaryDir directory;
        const QString path = directory.filePath("state/tools_state.json");
        HeldDisk disk;
        disk.failFirst = failFirst;
        auto writer = std::make_unique<LatestFileWriter>(path, SavedFile::Access::Default, disk.check());
        writer->write(stateNumber(1));
        QVERIFY(disk.entered.tryAcquire(1, 60000));
        constexpr int Burst = 40;
        for (int number = 2; number <= Burst; ++number) {
            writer->write(stateNumber(number));
        }
        disk.released.release();
        switch (settle) {
        case Settle::WaitForWritten:
            writer->waitForWritten();
            break;
        case Settle::ReaderWaits:
            LatestFileWriter::waitForWritesTo(path);
            break;
        case Settle::Destroy:
            writer.reset();
            break;
        }
        QCOMPARE(ZirovaTest::readFileBytes(path), stateNumber(Burst));
        QCOMPARE(disk.writes.load(), 2);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLatestFileWriter)
#include "tst_latestfilewriter.moc"
