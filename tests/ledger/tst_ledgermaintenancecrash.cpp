// A node killed with SIGKILL while the administration console's repair or rebuild runs starts
// again with a sound database file (PRAGMA integrity_check "ok") holding one whole ledger:
// the chain as it was before the run or as the run left it, never a mix.

#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QJsonDocument>

#include <memory>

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

    std::unique_ptr<HarnessNetwork> m_network;
    qint64 m_nextStartMs = 0;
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
    m_nextStartMs = QDateTime::currentMSecsSinceEpoch() - 3600000;
}

void TestLedgerMaintenanceCrash::cleanupTestCase()
{
    m_network.reset();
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

    const QJsonObject grown = node().command(
        "growChain", { { "transactions", 1500 }, { "startMs", double(m_nextStartMs) } }, 60000);
    m_nextStartMs += 1500;
    QVERIFY2(grown.value("height").toInt() >= 3, qPrintable(node().diagnostics()));
    if (operation == QLatin1String("rebuild")) {
        // A rebuild starts from a sound chain (an earlier row may have left damage behind).
        QVERIFY(node().command("maintain", { { "operation", "repairHashes" } }, 60000).value("done").toBool());
    } else {
        // Damage that the repair rewrites: block 1 and, by the cascade, every later block.
        QVERIFY(!node().command("ledgerSql", { { "sql", "UPDATE blocks SET merkle_root = 'ab' WHERE number = 1" } })
                     .contains("error"));
    }
    const QJsonObject before = node().command("ledgerSql");
    QCOMPARE(before.value("integrity").toString(), QStringLiteral("ok"));
    const QJsonObject diagnosisBefore = node().command("maintain", { { "operation", "diagnose" } }, 60000);

    // The run starts; the node dies part-way (the command's answer is not awaited).
    node().command("maintain", { { "operation", operation } }, killAfterMs);
    QString error;
    QVERIFY2(m_network->restartNode(0, &error), qPrintable(error));
    node().command("actAsValidator", { { "account", "founder_test" } });

    const QJsonObject after = node().command("ledgerSql");
    QCOMPARE(after.value("integrity").toString(), QStringLiteral("ok"));
    QCOMPARE(after.value("transactions").toInt(), before.value("transactions").toInt());
    const QJsonObject diagnosis = node().command("maintain", { { "operation", "diagnose" } }, 60000);
    if (operation == QLatin1String("repairHashes")) {
        // Either untouched (the one damaged block still shows) or wholly repaired.
        QCOMPARE(after.value("blocks").toInt(), before.value("blocks").toInt());
        const bool untouched = diagnosis.value("corrupt").toInt() == diagnosisBefore.value("corrupt").toInt()
            && !diagnosis.value("valid").toBool();
        QVERIFY2(untouched || diagnosis.value("valid").toBool(), qPrintable(QJsonDocument(diagnosis).toJson()));
    } else {
        // The old chain or the new one, each whole.
        QVERIFY2(diagnosis.value("valid").toBool(), qPrintable(QJsonDocument(diagnosis).toJson()));
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerMaintenanceCrash)
#include "tst_ledgermaintenancecrash.moc"
