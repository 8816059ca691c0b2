#include "ledger/blockchainstorage.h"
#include "ledgerchainaudit.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

// Kills a node while it writes its ledger, over and over, and checks after each kill that
// the file is intact and kept every write it had reported.
class TestLedgerCrash : public QObject
{
    Q_OBJECT

private:
    struct Round
    {
        bool becameReady = false;
        QStringList storedIds;
    };

    // Starts the driver on the ledger and kills it with SIGKILL killAfterMs later: counted
    // from its first reported store, or, to hit the creation of the ledger and the restart
    // itself, from its start.
    static Round runAndKill(const QString& ledger, int killAfterMs, bool countFromFirstStore)
    {
        QProcess driver;
        // Its diagnostics are not read: a full pipe would stall it.
        driver.setStandardErrorFile(QProcess::nullDevice());
        driver.start(QStringLiteral(ZIROVA_CRASH_DRIVER), { ledger });
        Round round;
        QByteArray output;
        QElapsedTimer sinceFirstStore;
        QElapsedTimer total;
        total.start();
        while (total.elapsed() < 60000 && driver.state() != QProcess::NotRunning) {
            driver.waitForReadyRead(countFromFirstStore ? 20 : 1);
            output += driver.readAllStandardOutput();
            if (!countFromFirstStore && total.elapsed() >= killAfterMs) {
                break;
            }
            if (!sinceFirstStore.isValid() && output.contains("stored ")) {
                sinceFirstStore.start();
            }
            if (sinceFirstStore.isValid() && sinceFirstStore.elapsed() >= killAfterMs) {
                break;
            }
        }
        driver.kill();
        driver.waitForFinished(5000);
        output += driver.readAllStandardOutput();

        // Only whole lines: a line cut off by the kill was never fully promised.
        const QList<QByteArray> lines = output.split('\n');
        for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
            const QByteArray& line = lines.at(index);
            if (line == "ready") {
                round.becameReady = true;
            } else if (line.startsWith("stored ")) {
                round.storedIds.append(QString::fromLatin1(line.mid(7)));
            }
        }
        return round;
    }

private Q_SLOTS:
    // The driver runs with the fixture founder; so does the check of its seed.
    void initTestCase() { LedgerTestFixture::installFixtureFounder(); }

    void killedWritesLoseNothingReported()
    {
        QTemporaryDir folder;
        const QString ledger = folder.filePath(QStringLiteral("blockchain.db"));
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo() << "kill timing seed" << seed;
        QRandomGenerator random(seed);

        QSet<QString> reported;
        for (int roundNumber = 0; roundNumber < 8; ++roundNumber) {
            const bool whileWriting = roundNumber % 2 == 1;
            const int killAfterMs = whileWriting ? random.bounded(0, 250) : random.bounded(0, 120);
            const Round round = runAndKill(ledger, killAfterMs, whileWriting);
            if (whileWriting) {
                QVERIFY2(round.becameReady,
                    qPrintable(QStringLiteral("round %1: the ledger did not reopen").arg(roundNumber)));
            }
            for (const QString& id : round.storedIds) {
                reported.insert(id);
            }
            if (!QFileInfo::exists(ledger)) {
                continue; // killed before the ledger was created
            }

            SqlTestConnection db(ledger);
            QCOMPARE(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
            if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'blocks'")).toInt()
                == 0) {
                QVERIFY(reported.isEmpty());
                continue; // killed before its tables were created, which happens all at once
            }
            const QStringList present = db.rows(QStringLiteral("SELECT id FROM transactions"));
            const QSet<QString> presentIds(present.cbegin(), present.cend());
            for (const QString& id : std::as_const(reported)) {
                QVERIFY2(presentIds.contains(id),
                    qPrintable(QStringLiteral("round %1 lost %2").arg(roundNumber).arg(id)));
            }
            // Blocks whole or absent: each block's transactions are stored and point at it.
            const QStringList problems = LedgerChainAudit::problems(ledger);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
            qInfo() << "round" << roundNumber << "killed after" << killAfterMs
                    << "ms:" << round.storedIds.size() << "stored,"
                    << db.scalar(QStringLiteral("SELECT COUNT(*) FROM blocks")).toInt() << "blocks";
        }
        QVERIFY(!reported.isEmpty());
        SqlTestConnection db(ledger);
        QVERIFY2(
            db.scalar(QStringLiteral("SELECT MAX(number) FROM blocks")).toInt() > 0, "no block was ever cut");
        // However early the first start was cut short, the ledger got its founder.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = '%1'")
                               .arg(BlockchainStorage::founderSeedTransaction().transactionId))
                     .toInt(),
            1);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLedgerCrash)
#include "tst_ledgercrash.moc"
