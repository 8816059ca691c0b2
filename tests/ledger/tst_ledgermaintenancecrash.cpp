// A node killed with SIGKILL while the administration console's repair or rebuild runs starts
// again with a sound database file (PRAGMA integrity_check "ok") holding one whole ledger:
// the chain as it was before the run or as the run left it, never a mix.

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

// Long enough that a run is still under way at the latest kill on an idle machine.
constexpr int s_chainTransactions = 3000;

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
    // The chain's block hashes in order, and how many stored transactions no block carries.
    QJsonArray blockHashes();
    int unplacedTransactions();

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

int TestLedgerMaintenanceCrash::unplacedTransactions()
{
    const QJsonObject answer
        = node().command("ledgerSql", { { "sql", "SELECT COUNT(*) FROM transactions WHERE block_hash IS NULL" } });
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
    QTest::addColumn<int>("killAfterMs");
    for (int delay : { 30, 150, 600 }) {
        QTest::addRow("repair hashes, kill after %d ms", delay) << QStringLiteral("repairHashes") << delay;
        QTest::addRow("rebuild, kill after %d ms", delay) << QStringLiteral("rebuild") << delay;
    }
}

void TestLedgerMaintenanceCrash::killedMidRunLeavesOneWholeLedger()
{
    QFETCH(QString, operation);
    QFETCH(int, killAfterMs);

    QString error;
    QVERIFY2(restoreChain(&error), qPrintable(error));
    if (operation == QLatin1String("repairHashes")) {
        // Damage that the repair rewrites: block 1 and, by the cascade, every later block.
        QVERIFY(!node().command("ledgerSql", { { "sql", "UPDATE blocks SET merkle_root = 'ab' WHERE number = 1" } })
                     .contains("error"));
    }
    const QJsonObject before = node().command("ledgerSql");
    QCOMPARE(before.value("integrity").toString(), QStringLiteral("ok"));
    const QJsonObject diagnosisBefore = node().command("maintain", { { "operation", "diagnose" } }, 60000);
    const QJsonArray hashesBefore = blockHashes();
    const int unplacedBefore = unplacedTransactions();

    // The run starts; the node dies part-way (the command's answer is not awaited).
    node().command("maintain", { { "operation", operation } }, killAfterMs);
    QVERIFY2(m_network->restartNode(0, &error), qPrintable(error));
    node().command("actAsValidator", { { "account", "founder_test" } });

    const QJsonObject after = node().command("ledgerSql");
    QCOMPARE(after.value("integrity").toString(), QStringLiteral("ok"));
    QCOMPARE(after.value("transactions").toInt(), before.value("transactions").toInt());
    const QJsonObject diagnosis = node().command("maintain", { { "operation", "diagnose" } }, 60000);
    const bool untouched = blockHashes() == hashesBefore && unplacedTransactions() == unplacedBefore;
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
        // transactions that no block carries.
        QVERIFY2(diagnosis.value("valid").toBool(), qPrintable(QJsonDocument(diagnosis).toJson()));
        QVERIFY2(untouched || unplacedTransactions() == 0,
            qPrintable(QStringLiteral("%1 transactions in no block, %2 before").arg(unplacedTransactions()).arg(unplacedBefore)));
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerMaintenanceCrash)
#include "tst_ledgermaintenancecrash.moc"
