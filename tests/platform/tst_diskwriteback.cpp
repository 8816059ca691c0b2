#include "platform/diskwriteback.h"
#include "zirovatest.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using Range = QPair<qint64, qint64>;
using Ranges = QList<Range>;
using Writes = QList<Range>;

class TestDiskWriteback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every written byte is started exactly once, in ranges of at least a stride except the
    // last, and never a range that spans a hole the writer left.
    void startsEachWrittenRangeOnce_data()
    {
        QTest::addColumn<Writes>("writes");
        QTest::addColumn<Ranges>("started");
        QTest::newRow("pieces of a stride") << Writes { { 0, 100 }, { 100, 100 }, { 200, 50 } }
                                            << Ranges { { 0, 100 }, { 100, 100 }, { 200, 50 } };
        QTest::newRow("small pieces gathered") << Writes { { 0, 30 }, { 30, 30 }, { 60, 30 }, { 90, 30 }, { 120, 10 } }
                                               << Ranges { { 0, 120 }, { 120, 10 } };
        QTest::newRow("one large write") << Writes { { 0, 1000 } } << Ranges { { 0, 1000 } };
        QTest::newRow("hole in a sparse file") << Writes { { 0, 40 }, { 500, 40 }, { 540, 80 } }
                                               << Ranges { { 0, 40 }, { 500, 120 } };
        QTest::newRow("empty writes") << Writes { { 0, 0 }, { 0, 20 }, { 20, 0 } } << Ranges { { 0, 20 } };
        QTest::newRow("nothing written") << Writes {} << Ranges {};
    }

    void startsEachWrittenRangeOnce()
    {
        QFETCH(Writes, writes);
        QFETCH(Ranges, started);
        Ranges seen;
        DiskWriteback writeback([&seen](qint64 offset, qint64 length) { seen.append({ offset, length }); }, 100);
        for (const Range& write : std::as_const(writes)) {
            writeback.wrote(write.first, write.second);
        }
        writeback.finish();
        writeback.finish(); // nothing is started twice
        QCOMPARE(seen, started);
    }

    // The system takes the hint for a written file and refuses it for what is not one.
    void theSystemTakesTheHintForFilesOnly()
    {
        QTemporaryDir folder;
        QFile file(folder.filePath("data"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(64 * 1024, 'x')), qint64(64 * 1024));
        QVERIFY(file.flush());
        QVERIFY(DiskWriteback::start(file.handle(), 0, 64 * 1024));
        int pipeEnds[2];
        QCOMPARE(::pipe(pipeEnds), 0);
        QVERIFY(!DiskWriteback::start(pipeEnds[1], 0, 1));
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDiskWriteback)
#include "tst_diskwriteback.moc"
