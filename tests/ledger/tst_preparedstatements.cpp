// Kept statements must behave like fresh ones: every use sees its own bound values, a use
// that ends mid-result leaves nothing open on the connection, and a statement SQLite
// refused is never handed out again as if it were ready.

#include "ledger/preparedquery.h"
#include "ledger/preparedstatements.h"
#include "zirovatest.h"

#include <QDir>
#include <QSqlError>
#include <QTemporaryDir>
#include <QTest>

class TestPreparedStatements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void nestedUsesKeepTheirOwnBindings();
    void reusedStatementSeesLaterWrites();
    void unfinishedReadLeavesNoStatementOpen();
    void refusedStatementIsPreparedAgain();

private:
    QSqlDatabase connection() const { return QSqlDatabase::database(m_connectionName); }
    bool run(const QString& statement);
    QString valueOf(PreparedStatements* statements, int key);

    QTemporaryDir m_directory;
    QString m_connectionName = QStringLiteral("prepared_statements_test");
    PreparedStatements m_statements;
};

bool TestPreparedStatements::run(const QString& statement)
{
    QSqlQuery query(connection());
    return query.exec(statement);
}

QString TestPreparedStatements::valueOf(PreparedStatements* statements, int key)
{
    PreparedQuery query(statements, connection(), QStringLiteral("SELECT value FROM entries WHERE key = ?"));
    query->addBindValue(key);
    return query->exec() && query->next() ? query->value(0).toString() : QString();
}

void TestPreparedStatements::init()
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    database.setDatabaseName(QDir(m_directory.path()).filePath(QStringLiteral("statements.db")));
    QVERIFY(database.open());
    QVERIFY(run(QStringLiteral("CREATE TABLE entries (key INTEGER PRIMARY KEY, value TEXT)")));
    QVERIFY(run(QStringLiteral("INSERT INTO entries VALUES (1, 'one'), (2, 'two'), (3, 'three')")));
}

void TestPreparedStatements::cleanup()
{
    // Kept queries go before their connection does.
    m_statements.clear();
    QSqlDatabase::database(m_connectionName).close();
    QSqlDatabase::removeDatabase(m_connectionName);
    QFile::remove(QDir(m_directory.path()).filePath(QStringLiteral("statements.db")));
}

void TestPreparedStatements::nestedUsesKeepTheirOwnBindings()
{
    QCOMPARE(valueOf(&m_statements, 1), QStringLiteral("one"));
    // The outer use holds the kept query while an inner use of the same text runs.
    PreparedQuery outer(
        &m_statements, connection(), QStringLiteral("SELECT value FROM entries WHERE key = ?"));
    outer->addBindValue(2);
    QVERIFY(outer->exec());
    QCOMPARE(valueOf(&m_statements, 3), QStringLiteral("three"));
    QVERIFY(outer->next());
    QCOMPARE(outer->value(0).toString(), QStringLiteral("two"));
}

void TestPreparedStatements::reusedStatementSeesLaterWrites()
{
    QCOMPARE(valueOf(&m_statements, 4), QString());
    {
        PreparedQuery insert(
            &m_statements, connection(), QStringLiteral("INSERT INTO entries (key, value) VALUES (?, ?)"));
        insert->addBindValue(4);
        insert->addBindValue(QStringLiteral("four"));
        QVERIFY(insert->exec());
    }
    {
        PreparedQuery insert(
            &m_statements, connection(), QStringLiteral("INSERT INTO entries (key, value) VALUES (?, ?)"));
        insert->addBindValue(5);
        insert->addBindValue(QStringLiteral("five"));
        QVERIFY(insert->exec());
    }
    QCOMPARE(valueOf(&m_statements, 4), QStringLiteral("four"));
    QCOMPARE(valueOf(&m_statements, 5), QStringLiteral("five"));
}

void TestPreparedStatements::unfinishedReadLeavesNoStatementOpen()
{
    {
        PreparedQuery read(
            &m_statements, connection(), QStringLiteral("SELECT key FROM entries ORDER BY key"));
        QVERIFY(read->exec());
        QVERIFY(read->next()); // two rows left unread
    }
    // SQLite refuses to drop a table while a statement still reads it.
    QSqlQuery drop(connection());
    QVERIFY2(drop.exec(QStringLiteral("DROP TABLE entries")), qPrintable(drop.lastError().text()));
}

void TestPreparedStatements::refusedStatementIsPreparedAgain()
{
    const QString statement = QStringLiteral("SELECT note FROM notes WHERE id = ?");
    {
        PreparedQuery refused(&m_statements, connection(), statement);
        refused->addBindValue(1);
        QVERIFY(!refused->exec());
        QVERIFY(refused->lastError().isValid());
    }
    QVERIFY(run(QStringLiteral("CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT)")));
    QVERIFY(run(QStringLiteral("INSERT INTO notes VALUES (1, 'kept')")));
    PreparedQuery ready(&m_statements, connection(), statement);
    ready->addBindValue(1);
    QVERIFY2(ready->exec(), qPrintable(ready->lastError().text()));
    QVERIFY(ready->next());
    QCOMPARE(ready->value(0).toString(), QStringLiteral("kept"));
}

ZIROVA_TEST_GUILESS_MAIN(TestPreparedStatements)
#include "tst_preparedstatements.moc"
