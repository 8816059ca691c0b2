// The background checkpoint must really move a ledger's logged pages into its file, be done
// once its owner is gone, never make a ledger file where there is none, and never hold a
// thread that the signature checks need while it waits.

#include "ledger/parallelwork.h"
#include "ledger/walcheckpointer.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

class TestWalCheckpointer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copiesLoggedPagesIntoTheFile();
    void neverCreatesAMissingLedger();
    void waitsWithoutHoldingACheckThread();

private:
    QTemporaryDir m_directory;
};

namespace {

constexpr int s_payloadBytes = 1 << 20;

// Opens a ledger-like file in write-ahead mode through a connection of that name, with a
// large row written to its log only; the connection is not open when that failed.
QSqlDatabase openLoggedLedger(const QString& name, const QString& path)
{
    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    connection.setDatabaseName(path);
    if (!connection.open()) {
        return connection;
    }
    QSqlQuery query(connection);
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        || !query.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"))
        || !query.exec(QStringLiteral("CREATE TABLE pages (payload BLOB)"))
        || !query.prepare(QStringLiteral("INSERT INTO pages VALUES (?)"))) {
        connection.close();
        return connection;
    }
    query.addBindValue(QByteArray(s_payloadBytes, 'x'));
    // Everything written so far sits in the log; the file itself is still all but empty.
    if (!query.exec() || QFileInfo(path).size() >= s_payloadBytes) {
        query.finish();
        connection.close();
    }
    return connection;
}

} // namespace

void TestWalCheckpointer::copiesLoggedPagesIntoTheFile()
{
    const QString path = QDir(m_directory.path()).filePath(QStringLiteral("logged.db"));
    const QString name = QStringLiteral("writer");
    {
        QSqlDatabase writer = openLoggedLedger(name, path);
        QVERIFY(writer.isOpen());

        {
            WalCheckpointer checkpointer;
            checkpointer.request(path);
        }
        QVERIFY2(QFileInfo(path).size() >= s_payloadBytes, qPrintable(QString::number(QFileInfo(path).size())));
        // The writer goes on as before.
        QSqlQuery query(writer);
        QVERIFY(query.exec(QStringLiteral("SELECT length(payload) FROM pages")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), s_payloadBytes);
        writer.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void TestWalCheckpointer::neverCreatesAMissingLedger()
{
    const QString path = QDir(m_directory.path()).filePath(QStringLiteral("set aside?#.db"));
    {
        WalCheckpointer checkpointer;
        checkpointer.request(path);
        checkpointer.request(path);
    }
    QVERIFY(!QFileInfo::exists(path));
}

void TestWalCheckpointer::waitsWithoutHoldingACheckThread()
{
    const QString path = QDir(m_directory.path()).filePath(QStringLiteral("held.db"));
    const QString name = QStringLiteral("holder");
    {
        QSqlDatabase holder = openLoggedLedger(name, path);
        QVERIFY(holder.isOpen());
        QSqlQuery query(holder);
        // The holder keeps the file to itself, so the checkpoint waits (its busy timeout) for
        // as long as a slow disk would keep it.
        QVERIFY(query.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
        QVERIFY(query.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO pages VALUES (x'00')")));

        WalCheckpointer checkpointer;
        checkpointer.request(path);
        QTest::qWait(300);
        QVERIFY2(QFileInfo(path).size() < s_payloadBytes, "the checkpoint did not wait for the holder");
        QCOMPARE(ParallelWork::pool()->activeThreadCount(), 0);

        // Let go: the waiting checkpoint then does its work.
        QVERIFY(query.exec(QStringLiteral("COMMIT")));
        QVERIFY(query.exec(QStringLiteral("PRAGMA locking_mode=NORMAL")));
        QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM pages")));
        query.finish();
        checkpointer.waitUntilIdle();
        QVERIFY2(QFileInfo(path).size() >= s_payloadBytes, qPrintable(QString::number(QFileInfo(path).size())));
        holder.close();
    }
    QSqlDatabase::removeDatabase(name);
}

ZIROVA_TEST_GUILESS_MAIN(TestWalCheckpointer)
#include "tst_walcheckpointer.moc"
