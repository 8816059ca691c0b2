// A commit a writer leaves open must be made before any other statement runs on the ledger's
// connection and before the file closes, and one that fails takes back its own rows alone.

#include "failingcommit.h"
#include "ledger/ledgerdatabase.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QDir>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

class TestLedgerDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void deferredCommitEndsBeforeTheNextStatement_data();
    void deferredCommitEndsBeforeTheNextStatement();
    void closingMakesTheDeferredCommit();

private:
    // Opens the ledger with a probe table and leaves value 1 written under an open savepoint
    // whose commit is deferred.
    bool openWithDeferredRow();
    QStringList probeRows() const;

    QTemporaryDir m_directory;
    QString m_path;
    std::unique_ptr<LedgerDatabase> m_ledger;
};

void TestLedgerDatabase::init()
{
    m_path = QDir(m_directory.path()).filePath(QStringLiteral("%1.db").arg(QTest::currentTestFunction()));
    QFile::remove(m_path);
    m_ledger = std::make_unique<LedgerDatabase>(this, QStringLiteral("DeferredCommitLedger"));
    m_ledger->setPath(m_path);
}

void TestLedgerDatabase::cleanup()
{
    m_ledger.reset();
}

bool TestLedgerDatabase::openWithDeferredRow()
{
    QString errorText;
    if (!m_ledger->open(&errorText)) {
        qWarning() << errorText;
        return false;
    }
    QMutexLocker locker(&m_ledger->mutex());
    if (!m_ledger->exec(QStringLiteral("CREATE TABLE probe (value INTEGER)"))
        || !m_ledger->exec(QStringLiteral("SAVEPOINT answer"))
        || !m_ledger->exec(QStringLiteral("INSERT INTO probe VALUES (1)"))) {
        return false;
    }
    m_ledger->deferRelease(QStringLiteral("answer"), { QStringLiteral("PRAGMA wal_autocheckpoint=333") });
    return true;
}

QStringList TestLedgerDatabase::probeRows() const
{
    const SqlTestConnection reader(m_path);
    return reader.rows(QStringLiteral("SELECT value FROM probe ORDER BY value"));
}

void TestLedgerDatabase::deferredCommitEndsBeforeTheNextStatement_data()
{
    QTest::addColumn<bool>("commitFails");
    QTest::addColumn<QStringList>("rowsAfter");
    QTest::newRow("commit succeeds") << false << QStringList { QStringLiteral("1"), QStringLiteral("2") };
    QTest::newRow("commit fails") << true << QStringList { QStringLiteral("2") };
}

void TestLedgerDatabase::deferredCommitEndsBeforeTheNextStatement()
{
    QFETCH(bool, commitFails);
    QFETCH(QStringList, rowsAfter);
    QVERIFY(openWithDeferredRow());
    // Nothing of the open savepoint is visible elsewhere yet.
    QCOMPARE(probeRows(), QStringList());

    std::optional<FailingCommit> failing;
    QMutexLocker locker(&m_ledger->mutex());
    if (commitFails) {
        // The first commit from here on fails: the deferred one, if it comes first. (The
        // connection is taken from Qt's registry: the ledger's accessor would commit at once.)
        failing.emplace(QSqlDatabase::database(QStringLiteral("DeferredCommitLedger"), false), 0);
        QVERIFY(failing->isArmed());
    }
    // The next statement runs after the deferred commit, in a transaction of its own.
    QVERIFY(m_ledger->exec(QStringLiteral("INSERT INTO probe VALUES (2)")));
    QCOMPARE(probeRows(), rowsAfter);
    const LedgerDatabase::DeferredOutcome outcome = m_ledger->takeDeferredOutcome();
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.committed, !commitFails);
    QCOMPARE(outcome.errorText.isEmpty(), !commitFails);
    if (failing) {
        QVERIFY(failing->fired());
    }
    // The outcome is told once; what the writer set for its commit is put back either way.
    QVERIFY(!m_ledger->takeDeferredOutcome().ended);
    QSqlQuery setting(m_ledger->connection());
    QVERIFY(setting.exec(QStringLiteral("PRAGMA wal_autocheckpoint")) && setting.next());
    QCOMPARE(setting.value(0).toInt(), 333);
    setting.finish();
    locker.unlock();
}

void TestLedgerDatabase::closingMakesTheDeferredCommit()
{
    QVERIFY(openWithDeferredRow());
    {
        QMutexLocker locker(&m_ledger->mutex());
        m_ledger->close();
    }
    QCOMPARE(probeRows(), QStringList { QStringLiteral("1") });
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerDatabase)
#include "tst_ledgerdatabase.moc"
