// Kept statements must behave like fresh ones: every use sees its own bound values, a use
// that ends mid-result leaves nothing open on the connection, and a statement SQLite
// refused is never handed out again as if it were ready. Their ? marks are renamed when
// prepared, so a value bound by index must still land in the mark it always did: never in a
// ? that is text inside quotes, never nowhere in a statement that names its own marks, and
// with the SQL type it had when bound by position.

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
    void bindsEachValueToItsMark_data();
    void bindsEachValueToItsMark();
    void keptStatementBindsByIndexAndByPosition();

private:
    // The one row of the table rows, as "value:type" per column, taken out of the table.
    QStringList takeStoredRow();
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
    QVERIFY(run(QStringLiteral("CREATE TABLE rows (a TEXT, \"b?\" TEXT, c INTEGER, d BLOB)")));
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

QStringList TestPreparedStatements::takeStoredRow()
{
    QSqlQuery query(connection());
    QStringList row;
    if (!query.exec(QStringLiteral("SELECT a, typeof(a), \"b?\", typeof(\"b?\"), c, typeof(c), "
                                   "CAST(d AS TEXT), typeof(d) FROM rows"))
        || !query.next()) {
        return { query.lastError().text() };
    }
    for (int column = 0; column < 8; column += 2) {
        row.append(query.value(column).toString() + QLatin1Char(':') + query.value(column + 1).toString());
    }
    if (query.next()) {
        row.append(QStringLiteral("more than one row"));
    }
    query.finish();
    run(QStringLiteral("DELETE FROM rows"));
    return row;
}

void TestPreparedStatements::bindsEachValueToItsMark_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("plain marks") << QStringLiteral("INSERT INTO rows (a, \"b?\", c, d) VALUES (?, ?, ?, ?)")
                                 << QStringList { QStringLiteral("first:text"), QStringLiteral(":null"),
                                        QStringLiteral("7:integer"), QStringLiteral("bytes:blob") };
    // A ? inside quotes is text (a value, an identifier), not a mark.
    QTest::newRow("quoted question marks")
        << QStringLiteral("INSERT INTO rows (a, \"b?\", c, d) VALUES (?, '?''?', ?, ?)")
        << QStringList { QStringLiteral("first:text"), QStringLiteral("?'?:text"), QStringLiteral("7:integer"),
               QStringLiteral("bytes:blob") };
    // A statement naming its marks itself keeps them; values bound by index go by position.
    QTest::newRow("own names") << QStringLiteral("INSERT INTO rows (a, \"b?\", c, d) VALUES (:a, :b, :c, :d)")
                               << QStringList { QStringLiteral("first:text"), QStringLiteral(":null"),
                                      QStringLiteral("7:integer"), QStringLiteral("bytes:blob") };
}

void TestPreparedStatements::bindsEachValueToItsMark()
{
    QFETCH(QString, statement);
    QFETCH(QStringList, expected);
    const bool quoted = statement.contains(QLatin1String("'?"));
    {
        PreparedQuery query(&m_statements, connection(), statement);
        int index = 0;
        query.bind(index++, QStringLiteral("first"));
        if (!quoted) {
            // A null string stays NULL, as Qt binds it by position.
            query.bind(index++, QVariant(QString()));
        }
        query.bind(index++, 7);
        query.bind(index++, QByteArray("bytes"));
        QVERIFY2(query->exec(), qPrintable(query->lastError().text()));
    }
    QCOMPARE(takeStoredRow(), expected);
}

void TestPreparedStatements::keptStatementBindsByIndexAndByPosition()
{
    const QString statement = QStringLiteral("INSERT INTO rows (a, \"b?\", c, d) VALUES (?, ?, ?, ?)");
    for (int use = 0; use < 3; ++use) {
        PreparedQuery query(&m_statements, connection(), statement);
        const QString text = QStringLiteral("use %1").arg(use);
        if (use == 1) {
            // Code that still binds by position on a kept statement.
            query->addBindValue(text);
            query->addBindValue(text);
            query->addBindValue(use);
            query->addBindValue(QByteArray("x"));
        } else {
            query.bind(0, text);
            query.bind(1, text);
            query.bind(2, use);
            query.bind(3, QByteArray("x"));
        }
        QVERIFY2(query->exec(), qPrintable(query->lastError().text()));
        QCOMPARE(takeStoredRow(),
            (QStringList { text + QLatin1String(":text"), text + QLatin1String(":text"),
                QString::number(use) + QLatin1String(":integer"), QStringLiteral("x:blob") }));
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestPreparedStatements)
#include "tst_preparedstatements.moc"
