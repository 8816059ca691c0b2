// A write unit holds the file's write lock from its first statement when it opens the
// connection's transaction, and is a savepoint of a transaction already open: only the unit
// that opened the transaction ends it.

#include "ledger/writetransaction.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

class TestWriteTransaction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unitsEndOnlyWhatTheyOpened_data();
    void unitsEndOnlyWhatTheyOpened();
    void openedUnitHoldsTheWriteLock();
};

void TestWriteTransaction::unitsEndOnlyWhatTheyOpened_data()
{
    QTest::addColumn<bool>("nested");
    QTest::addColumn<bool>("commit");
    QTest::addColumn<QStringList>("seenByAnotherConnection"); // once everything has ended

    QTest::newRow("opened, committed") << false << true << QStringList { "kept" };
    QTest::newRow("opened, rolled back") << false << false << QStringList {};
    QTest::newRow("nested, committed, the outer one rolled back") << true << true << QStringList {};
    QTest::newRow("nested, rolled back, the outer one committed") << true << false << QStringList { "outer" };
}

void TestWriteTransaction::unitsEndOnlyWhatTheyOpened()
{
    QFETCH(bool, nested);
    QFETCH(bool, commit);
    QFETCH(QStringList, seenByAnotherConnection);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("ledger.db"));
    SqlTestConnection writer(path);
    QVERIFY(writer.exec(QStringLiteral("CREATE TABLE rows (name TEXT)")));
    const QSqlDatabase database = QSqlDatabase::database(writer.connectionName(), false);

    if (nested) {
        QVERIFY(writer.exec(QStringLiteral("BEGIN")));
        QVERIFY(writer.exec(QStringLiteral("INSERT INTO rows VALUES ('outer')")));
    }
    WriteTransaction unit(QStringLiteral("unit"));
    QString errorText;
    QVERIFY2(unit.begin(database, &errorText), qPrintable(errorText));
    QVERIFY(unit.isActive());
    QVERIFY(WriteTransaction::inTransaction(database));
    QVERIFY(writer.exec(QStringLiteral("INSERT INTO rows VALUES ('kept')")));
    if (commit) {
        QVERIFY2(unit.commit(&errorText), qPrintable(errorText));
    } else {
        unit.rollback();
    }
    QVERIFY(!unit.isActive());
    // A unit nested in another's transaction leaves it open for its owner to end.
    QCOMPARE(WriteTransaction::inTransaction(database), nested);
    if (nested) {
        QVERIFY(writer.exec(commit ? QStringLiteral("ROLLBACK") : QStringLiteral("COMMIT")));
    }
    SqlTestConnection reader(path);
    QCOMPARE(reader.rows(QStringLiteral("SELECT name FROM rows ORDER BY name")), seenByAnotherConnection);
}

// Another connection cannot begin writing while an opened unit holds the file, even before
// the unit has written anything.
void TestWriteTransaction::openedUnitHoldsTheWriteLock()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("ledger.db"));
    SqlTestConnection writer(path);
    QVERIFY(writer.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
    QVERIFY(writer.exec(QStringLiteral("CREATE TABLE rows (name TEXT)")));
    WriteTransaction unit(QStringLiteral("unit"));
    QVERIFY(unit.begin(QSqlDatabase::database(writer.connectionName(), false)));

    SqlTestConnection other(path, QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("locked")));
    QVERIFY(!other.exec(QStringLiteral("BEGIN IMMEDIATE")));
    unit.rollback();
    QVERIFY(other.exec(QStringLiteral("BEGIN IMMEDIATE")));
    QVERIFY(other.exec(QStringLiteral("ROLLBACK")));
}

ZIROVA_TEST_GUILESS_MAIN(TestWriteTransaction)
#include "tst_writetransaction.moc"
