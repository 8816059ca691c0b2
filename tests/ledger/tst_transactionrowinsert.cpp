// The transaction row written through SQLite's own calls must hold exactly what the Qt SQL
// insert it replaced stored, column by column and SQL type by SQL type (a null recipient
// NULL, an empty one empty text, the data a blob, text outside ASCII as the same UTF-8), so
// that rows written before and after read and compare alike. A second row of one id leaves
// the first as it was, and a statement SQLite refuses fails with a reason instead of writing.

#include "ledger/ledgerschema.h"
#include "ledger/preparedstatements.h"
#include "ledger/transaction.h"
#include "ledger/transactionrowinsert.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using ZirovaBlockchain::Transaction;

// Each test builds one transaction and sends it through TransactionRowInsert into the transactions
// table, then judges the result by reading the row back with storedColumns. The reference is a
// second table, expected, filled with the same transaction through QSqlQuery by
// insertThroughQtSql. QTest runs init and cleanup around every test function and data row, so each
// one starts from a new database file with the schema applied. The temporary directory and the
// statement store belong to the test object and outlive a single run, which is why cleanup has to
// empty both.
class TestTransactionRowInsert : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void storesWhatTheQtSqlInsertStored_data();
    void storesWhatTheQtSqlInsertStored();
    void leavesAStoredRowAsItWas();
    void refusedStatementFailsWithItsReason();

private:
    // Looked up by name on each call rather than kept in a member, because a QSqlDatabase copy
    // still alive in cleanup would keep the connection in use when removeDatabase is called.
    QSqlDatabase connection() const { return QSqlDatabase::database(m_connectionName); }
    // Every column of the row of id in table, as "type:value" (blobs and text in hex).
    QStringList storedColumns(const QString& table, const QString& id);
    // The row as the Qt SQL insert wrote it, into table.
    bool insertThroughQtSql(const QString& table, const Transaction& transaction, const QByteArray& data,
        const QString& blockHash);

    QTemporaryDir m_directory;
    QString m_connectionName = QStringLiteral("transaction_row_insert_test");
    // Shared by the inserts of one test, and cleared in cleanup because its statements belong to a
    // connection that is about to be closed.
    PreparedStatements m_statements;
};

namespace {

Transaction sampleTransaction(const QString& sender, const QString& recipient)
{
    Transaction transaction(sender, ZirovaBlockchain::CommunityInvite,
        QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c1") } });
    transaction.toUserId = recipient;
    transaction.signature = QStringLiteral("{\"signature\":\"c2lnbmVk\"}");
    // The id is calculated last, once the recipient and signature are set, so that it is taken
    // from the finished transaction.
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

} // namespace

void TestTransactionRowInsert::init()
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    database.setDatabaseName(QDir(m_directory.path()).filePath(QStringLiteral("rows.db")));
    QVERIFY(database.open());
    LedgerSchema schema(database);
    // The schema is applied only if check() returned true; on failure of either, the test stops
    // here with the schema's own error text.
    QVERIFY2(schema.check() && schema.apply(), qPrintable(schema.errorText()));
    QSqlQuery query(database);
    // WHERE 0 matches no row, so this copies the column names and type affinities but no data.
    // Equal affinities matter because SQLite may convert a value on storing it, which would change
    // the typeof that storedColumns reports.
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE expected AS SELECT * FROM transactions WHERE 0")));
}

void TestTransactionRowInsert::cleanup()
{
    // Statements go first, then the connection, then its name, then the file: SQLite does not
    // fully close a connection that still has open statements. Removing the file lets the next
    // init create its tables in an empty database.
    m_statements.clear();
    connection().close();
    QSqlDatabase::removeDatabase(m_connectionName);
    QFile::remove(QDir(m_directory.path()).filePath(QStringLiteral("rows.db")));
}

QStringList TestTransactionRowInsert::storedColumns(const QString& table, const QString& id)
{
    QStringList columns;
    QSqlQuery query(connection());
    const QStringList names = { QStringLiteral("id"), QStringLiteral("type"), QStringLiteral("timestamp"),
        QStringLiteral("user_id"), QStringLiteral("target_user_id"), QStringLiteral("community_id"),
        QStringLiteral("data"), QStringLiteral("signature"), QStringLiteral("block_hash") };
    for (const QString& name : names) {
        // typeof keeps apart what hex alone would not: NULL gives "null:" and an empty text gives
        // "text:", though both have empty hex. A block hash of 00ff reads as
        // "block_hash=text:30306666".
        if (!query.exec(QStringLiteral("SELECT typeof(%1) || ':' || hex(%1) FROM %2 WHERE id = '%3'")
                            .arg(name, table, id))
            || !query.next()) {
            // A missing row or failed query gives a one-entry list naming the column, which cannot
            // equal the nine entries of a row that was read.
            return { QStringLiteral("unreadable ") + name };
        }
        columns.append(name + QLatin1Char('=') + query.value(0).toString());
    }
    return columns;
}

bool TestTransactionRowInsert::insertThroughQtSql(
    const QString& table, const Transaction& transaction, const QByteArray& data, const QString& blockHash)
{
    QSqlQuery insert(connection());
    insert.prepare(QStringLiteral("INSERT INTO %1 (id, type, timestamp, user_id, target_user_id, community_id, "
                                  "data, signature, block_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                       .arg(table));
    insert.addBindValue(transaction.transactionId);
    insert.addBindValue(int(transaction.transactionType));
    insert.addBindValue(transaction.timestamp.toMSecsSinceEpoch());
    insert.addBindValue(transaction.fromUserId);
    insert.addBindValue(transaction.toUserId);
    // Bound as empty text, not NULL, even though the sample's data carries a communityId.
    insert.addBindValue(QStringLiteral(""));
    insert.addBindValue(data);
    insert.addBindValue(transaction.signature);
    // An empty block hash, as in a pending transaction, is bound as a null string variant and so
    // stored as NULL.
    insert.addBindValue(blockHash.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(blockHash));
    return insert.exec();
}

void TestTransactionRowInsert::storesWhatTheQtSqlInsertStored_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("blockHash");
    // QString() is null while QStringLiteral("") is empty but not null, so the first two rows
    // differ only in whether the recipient should become NULL or empty text.
    QTest::newRow("pending, no recipient") << QStringLiteral("a1a1") << QString() << QString();
    QTest::newRow("empty recipient") << QStringLiteral("a1a1") << QStringLiteral("") << QString();
    QTest::newRow("in a block") << QStringLiteral("a1a1") << QStringLiteral("b2b2") << QStringLiteral("00ff");
    QTest::newRow("text outside ASCII") << QStringLiteral("Zoë 東京 🚀") << QStringLiteral("ß") << QString();
}

void TestTransactionRowInsert::storesWhatTheQtSqlInsertStored()
{
    QFETCH(QString, sender);
    QFETCH(QString, recipient);
    QFETCH(QString, blockHash);
    // Both inserts get this same object and the same data bytes, so id and timestamp agree and a
    // difference can only come from the way of writing.
    const Transaction transaction = sampleTransaction(sender, recipient);
    const QByteArray data = transaction.toCompactJson();
    QVERIFY(insertThroughQtSql(QStringLiteral("expected"), transaction, data, blockHash));

    QString errorText;
    {
        TransactionRowInsert insert(&m_statements, connection());
        QCOMPARE(insert.insert(transaction, data, blockHash, &errorText), TransactionRowInsert::Outcome::Inserted);
    }
    QVERIFY2(errorText.isEmpty(), qPrintable(errorText));
    const QStringList written = storedColumns(QStringLiteral("transactions"), transaction.transactionId);
    QCOMPARE(written, storedColumns(QStringLiteral("expected"), transaction.transactionId));
}

void TestTransactionRowInsert::leavesAStoredRowAsItWas()
{
    const Transaction first = sampleTransaction(QStringLiteral("a1a1"), QString());
    Transaction second = first;
    // The id is not recalculated, so both transactions share it. The other signature here and the
    // block hash 00ff below would show in the stored columns if the second insert replaced or
    // updated the row.
    second.signature = QStringLiteral("{\"signature\":\"b3RoZXI=\"}");
    QString errorText;
    // The second insert takes the statement the first gave back.
    {
        TransactionRowInsert insert(&m_statements, connection());
        QCOMPARE(insert.insert(first, first.toCompactJson(), QString(), &errorText),
            TransactionRowInsert::Outcome::Inserted);
    }
    const QStringList stored = storedColumns(QStringLiteral("transactions"), first.transactionId);
    {
        TransactionRowInsert insert(&m_statements, connection());
        QCOMPARE(insert.insert(second, second.toCompactJson(), QStringLiteral("00ff"), &errorText),
            TransactionRowInsert::Outcome::AlreadyStored);
    }
    QVERIFY2(errorText.isEmpty(), qPrintable(errorText));
    QCOMPARE(storedColumns(QStringLiteral("transactions"), first.transactionId), stored);
}

void TestTransactionRowInsert::refusedStatementFailsWithItsReason()
{
    QSqlQuery query(connection());
    QVERIFY(query.exec(QStringLiteral("DROP TABLE transactions")));
    const Transaction transaction = sampleTransaction(QStringLiteral("a1a1"), QString());
    // Run once with the statement store and once with a null pointer, so the failure is reported
    // both ways. The error text is declared inside the loop, so the second pass cannot succeed on
    // the first one's message.
    for (PreparedStatements* statements : { &m_statements, static_cast<PreparedStatements*>(nullptr) }) {
        QString errorText;
        TransactionRowInsert insert(statements, connection());
        QCOMPARE(insert.insert(transaction, transaction.toCompactJson(), QString(), &errorText),
            TransactionRowInsert::Outcome::Failed);
        // The reason must name the dropped table, so a general failure message would not be
        // enough.
        QVERIFY2(errorText.contains(QStringLiteral("transactions")), qPrintable(errorText));
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestTransactionRowInsert)
#include "tst_transactionrowinsert.moc"
