// Commits made with the automatic checkpoint off (a catch-up stores each answer that way) must
// not grow the ledger's write-ahead log without bound: once it outgrows its limit the writer
// copies it back and the log starts over, in the same file, with every row kept; a file that
// has grown far past the limit is emptied.

#include "ledger/ledgerdatabase.h"
#include "zirovatest.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr qint64 s_limit = 256 * 1024;
constexpr int s_rowBytes = 64 * 1024;

} // namespace

class TestLedgerDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void outgrownLogStartsOverWithEveryRowKept();
    void readerOnOldPagesPutsTheRestartOff();

private:
    QString logPath() const { return m_database->path() + QStringLiteral("-wal"); }
    qint64 logSize() const { return QFileInfo(logPath()).size(); }
    // One row in a commit of its own, as an answer's commit with the automatic checkpoint off.
    bool commitRow(int number);
    int storedRows();

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<LedgerDatabase> m_database;
};

void TestLedgerDatabase::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_owner = std::make_unique<QObject>();
    m_database = std::make_unique<LedgerDatabase>(m_owner.get(), QStringLiteral("log_limit"));
    m_database->setPath(m_directory->filePath(QStringLiteral("ledger.db")));
    m_database->setStarterPath(m_directory->filePath(QStringLiteral("none.db")));
    m_database->setLogRestartBytes(s_limit);
    QString errorText;
    QVERIFY2(m_database->open(&errorText), qPrintable(errorText));
    QMutexLocker locker(&m_database->mutex());
    QVERIFY(m_database->exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
    QVERIFY(m_database->exec(QStringLiteral("CREATE TABLE scratch (number INTEGER, payload BLOB)")));
}

void TestLedgerDatabase::cleanup()
{
    m_database.reset();
    m_owner.reset();
    m_directory.reset();
}

bool TestLedgerDatabase::commitRow(int number)
{
    QSqlQuery insert(m_database->connection());
    insert.prepare(QStringLiteral("INSERT INTO scratch VALUES (?, ?)"));
    insert.addBindValue(number);
    insert.addBindValue(QByteArray(s_rowBytes, char('a' + number % 26)));
    return insert.exec();
}

int TestLedgerDatabase::storedRows()
{
    QSqlQuery count(m_database->connection());
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM scratch WHERE length(payload) = %1").arg(s_rowBytes))
        || !count.next()) {
        return -1;
    }
    return count.value(0).toInt();
}

void TestLedgerDatabase::outgrownLogStartsOverWithEveryRowKept()
{
    QMutexLocker locker(&m_database->mutex());
    int rows = 0;
    qint64 largestLog = 0;
    int keptFile = 0;
    int emptiedFile = 0;
    while (rows < 96) { // about 6 MB of log if it never started over
        QVERIFY(commitRow(rows++));
        const qint64 written = logSize();
        largestLog = std::max(largestLog, written);
        if (!m_database->restartLogIfOutgrown()) {
            continue;
        }
        if (logSize() == 0) {
            ++emptiedFile;
            continue;
        }
        ++keptFile;
        // The log starts over inside the file it has: the next commit adds no length.
        QVERIFY(commitRow(rows++));
        QCOMPARE(logSize(), written);
    }
    // A restart can leave the file one commit longer, until it has grown half again past the
    // limit; then it is emptied.
    QVERIFY2(largestLog <= s_limit + s_limit / 2 + 2 * s_rowBytes, qPrintable(QString::number(largestLog)));
    QVERIFY2(keptFile >= 3, qPrintable(QString::number(keptFile)));
    QVERIFY2(emptiedFile >= 1, qPrintable(QString::number(emptiedFile)));
    QCOMPARE(storedRows(), rows);
}

void TestLedgerDatabase::readerOnOldPagesPutsTheRestartOff()
{
    QMutexLocker locker(&m_database->mutex());
    QVERIFY(commitRow(0));
    // Another connection keeps reading the ledger as it was after the first row.
    const QString readerName = QStringLiteral("old_reader");
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), readerName);
        reader.setDatabaseName(m_database->path());
        reader.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        QVERIFY(reader.open());
        QVERIFY(reader.transaction());
        QSqlQuery read(reader);
        QVERIFY(read.exec(QStringLiteral("SELECT COUNT(*) FROM scratch")) && read.next());
        QCOMPARE(read.value(0).toInt(), 1);

        int number = 1;
        while (logSize() <= s_limit) {
            QVERIFY(commitRow(number++));
        }
        // It cannot copy what the reader may still need: no restart is claimed.
        QVERIFY(!m_database->restartLogIfOutgrown());
        QVERIFY(read.exec(QStringLiteral("SELECT COUNT(*) FROM scratch")) && read.next());
        QCOMPARE(read.value(0).toInt(), 1);
        read.finish();
        QVERIFY(reader.commit());

        // With the reader gone it goes ahead: the next commit writes the log from its start,
        // and nothing written is lost.
        QVERIFY(m_database->restartLogIfOutgrown());
        const qint64 restartedSize = logSize();
        QVERIFY(commitRow(number++));
        QCOMPARE(logSize(), restartedSize);
        QCOMPARE(storedRows(), number);
        reader.close();
    }
    QSqlDatabase::removeDatabase(readerName);
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerDatabase)
#include "tst_ledgerdatabase.moc"
