// A node killed with SIGKILL while the administration console's repair or rebuild runs starts
// again with a sound database file (PRAGMA integrity_check "ok") holding one whole ledger:
// the chain as it was before the run or as the run left it, never a mix. The node stops the
// run where it logs its progress (after its first write, half-way, before its last write) and
// is killed there, so every case cuts a run that has written part of its work.

#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString s_unplaced = QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash IS NULL");
// Blocks after the genesis block that a rebuild did not cut (the node cuts its own from what waits).
const QString s_notRebuilt
    = QStringLiteral("SELECT COUNT(*) FROM blocks WHERE number > 0 AND creator_id <> 'system-rebuild'");

// Enough blocks that a run cut half-way has rewritten some and not others.
constexpr int s_chainTransactions = 300;
// Transactions in each block a rebuild cuts.
constexpr int s_rebuildBlockSize = 10;

// The ledger's files in a folder: the database, its journal and whatever a run left beside it.
QStringList ledgerFiles(const QString& folder)
{
    return QDir(folder).entryList({ QStringLiteral("blockchain.db*") }, QDir::Files | QDir::Hidden);
}

} // namespace

class TestLedgerMaintenanceCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void killedMidRunLeavesOneWholeLedger_data();
    void killedMidRunLeavesOneWholeLedger();

private:
    HarnessNode& node() { return m_network->node(0); }
    // Kills the node, puts the chain grown once back in place of whatever its ledger holds now,
    // and starts it again; every row starts from the same sound chain.
    bool restoreChain(QString* error);
    bool restartAsValidator(QString* error);
    // The chain's block hashes in order, and how many rows a SELECT COUNT(*) counts.
    QJsonArray blockHashes();
    int count(const QString& sql);

    std::unique_ptr<HarnessNetwork> m_network;
    QTemporaryDir m_chainCopy;
    QString m_ledgerFolder;
};

void TestLedgerMaintenanceCrash::initTestCase()
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "founder_test" }, &error), qPrintable(error));
    node().command("actAsValidator", { { "account", "founder_test" } });
    const QJsonObject grown = node().command("growChain",
        { { "transactions", s_chainTransactions }, { "startMs", double(QDateTime::currentMSecsSinceEpoch() - 3600000) } },
        120000);
    QVERIFY2(grown.value("height").toInt() >= 3, qPrintable(node().diagnostics()));

    QDirIterator found(node().folder(), { QStringLiteral("blockchain.db") }, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY(found.hasNext());
    m_ledgerFolder = QFileInfo(found.next()).absolutePath();
    // Copied while the node is down, so the copy is what a restart would find.
    node().kill();
    QVERIFY(m_chainCopy.isValid());
    for (const QString& name : ledgerFiles(m_ledgerFolder)) {
        QVERIFY(QFile::copy(m_ledgerFolder + '/' + name, m_chainCopy.filePath(name)));
    }
    QVERIFY2(restartAsValidator(&error), qPrintable(error));
}

void TestLedgerMaintenanceCrash::cleanupTestCase()
{
    m_network.reset();
}

bool TestLedgerMaintenanceCrash::restartAsValidator(QString* error)
{
    if (!node().restart() || !m_network->prepareRelaunchedNode(0, error)) {
        *error += node().error() + node().diagnostics();
        return false;
    }
    node().command("actAsValidator", { { "account", "founder_test" } });
    return true;
}

QJsonArray TestLedgerMaintenanceCrash::blockHashes()
{
    return node().command("ledgerSql", { { "sql", "SELECT hash FROM blocks ORDER BY number" } }).value("rows").toArray();
}

int TestLedgerMaintenanceCrash::count(const QString& sql)
{
    const QJsonObject answer = node().command("ledgerSql", { { "sql", sql } });
    return answer.value("rows").toArray().at(0).toArray().at(0).toString().toInt();
}

bool TestLedgerMaintenanceCrash::restoreChain(QString* error)
{
    node().kill();
    for (const QString& name : ledgerFiles(m_ledgerFolder)) {
        if (!QFile::remove(m_ledgerFolder + '/' + name)) {
            *error = QStringLiteral("cannot remove ") + name;
            return false;
        }
    }
    for (const QString& name : ledgerFiles(m_chainCopy.path())) {
        if (!QFile::copy(m_chainCopy.filePath(name), m_ledgerFolder + '/' + name)) {
            *error = QStringLiteral("cannot restore ") + name;
            return false;
        }
    }
    return restartAsValidator(error);
}

void TestLedgerMaintenanceCrash::killedMidRunLeavesOneWholeLedger_data()
{
    QTest::addColumn<QString>("operation");
    // How far the run gets before the kill: 0 after its first write, 1 before its last.
    QTest::addColumn<double>("progress");
    const QList<QPair<const char*, double>> points { { "after the first write", 0.0 }, { "half-way", 0.5 },
        { "before the last write", 1.0 } };
    for (const auto& [name, progress] : points) {
        QTest::addRow("repair hashes, killed %s", name) << QStringLiteral("repairHashes") << progress;
        QTest::addRow("rebuild, killed %s", name) << QStringLiteral("rebuild") << progress;
    }
}

void TestLedgerMaintenanceCrash::killedMidRunLeavesOneWholeLedger()
{
    QFETCH(QString, operation);
    QFETCH(double, progress);

    QString error;
    QVERIFY2(restoreChain(&error), qPrintable(error));
    if (operation == QLatin1String("repairHashes")) {
        // Damage that the repair rewrites: block 1, whose hash no longer matches what it says,
        // and, since its hash changes, every later block.
        QVERIFY(!node().command("ledgerSql",
                               { { "sql", "UPDATE blocks SET data = json_set(data, '$.creatorId', 'someone-else') "
                                          "WHERE number = 1" } })
                     .contains("error"));
    }
    const QJsonObject before = node().command("ledgerSql");
    QCOMPARE(before.value("integrity").toString(), QStringLiteral("ok"));
    const QJsonObject diagnosisBefore = node().command("maintain", { { "operation", "diagnose" } }, 60000);
    const QJsonArray hashesBefore = blockHashes();
    const int unplacedBefore = count(s_unplaced);

    // The run starts and stops where its log shows it; the node dies there. A repair logs each
    // block before it rewrites it (block 1 first, the tip last); a rebuild logs each block it
    // cuts (the first once the old chain is gone and the new genesis is in).
    QJsonObject run { { "operation", operation } };
    const int tip = before.value("blocks").toInt() - 1;
    if (operation == QLatin1String("repairHashes")) {
        run.insert("haltAt", QStringLiteral("Repairing block %1:").arg(2 + qRound(progress * (tip - 2))));
    } else {
        // Every stored transaction but the genesis block's own is cut into a block again.
        const int cuts = (before.value("transactions").toInt() - 1 + s_rebuildBlockSize - 1) / s_rebuildBlockSize;
        run.insert("haltAt", QStringLiteral("Creating new block with"));
        run.insert("occurrence", 1 + qRound(progress * (cuts - 1)));
    }
    node().command("maintain", run, 0);
    QJsonObject stopped;
    QVERIFY2(node().waitForEvent(
                 [](const QJsonObject& event) {
                     const QString type = event.value("event").toString();
                     return type == QLatin1String("maintenanceHalted") || type == QLatin1String("reply");
                 },
                 120000, &stopped),
        qPrintable(node().diagnostics()));
    QVERIFY2(stopped.value("event").toString() == QLatin1String("maintenanceHalted"),
        qPrintable(QStringLiteral("the run ended without reaching \"%1\": %2")
                       .arg(run.value("haltAt").toString(), QString::fromUtf8(QJsonDocument(stopped).toJson()))));
    QVERIFY2(m_network->restartNode(0, &error), qPrintable(error));
    node().command("actAsValidator", { { "account", "founder_test" } });

    const QJsonObject after = node().command("ledgerSql");
    QCOMPARE(after.value("integrity").toString(), QStringLiteral("ok"));
    QCOMPARE(after.value("transactions").toInt(), before.value("transactions").toInt());
    const QJsonObject diagnosis = node().command("maintain", { { "operation", "diagnose" } }, 60000);
    const bool untouched = blockHashes() == hashesBefore && count(s_unplaced) == unplacedBefore;
    if (operation == QLatin1String("repairHashes")) {
        // Either untouched (the one damaged block still shows) or wholly repaired. A run cut
        // short after some blocks were rewritten would show as damaged as before, so the blocks
        // themselves are compared.
        QCOMPARE(after.value("blocks").toInt(), before.value("blocks").toInt());
        QVERIFY2((untouched && diagnosis.value("corrupt").toInt() == diagnosisBefore.value("corrupt").toInt()
                     && !diagnosis.value("valid").toBool())
                || diagnosis.value("valid").toBool(),
            qPrintable(QJsonDocument(diagnosis).toJson()));
    } else {
        // The old chain or the new one, each whole: a chain cut short is sound too, but leaves
        // transactions that no block carries, or blocks the restarted node cut of them itself.
        QVERIFY2(diagnosis.value("valid").toBool(), qPrintable(QJsonDocument(diagnosis).toJson()));
        QVERIFY2(untouched || (count(s_unplaced) == 0 && count(s_notRebuilt) == 0),
            qPrintable(QStringLiteral("%1 transactions in no block (%2 before), %3 blocks not cut by the rebuild")
                           .arg(count(s_unplaced))
                           .arg(unplacedBefore)
                           .arg(count(s_notRebuilt))));
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerMaintenanceCrash)
#include "tst_ledgermaintenancecrash.moc"
