// The background checkpoint must really move a ledger's logged pages into its file, be done
// once its owner is gone, and never make a ledger file where there is none.

#include "ledger/walcheckpointer.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

class TestWalCheckpointer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copiesLoggedPagesIntoTheFile();
    void neverCreatesAMissingLedger();

private:
    QTemporaryDir m_directory;
};

void TestWalCheckpointer::copiesLoggedPagesIntoTheFile()
{
    const QString path = QDir(m_directory.path()).filePath(QStringLiteral("logged.db"));
    const QString name = QStringLiteral("writer");
    {
        QSqlDatabase writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        writer.setDatabaseName(path);
        QVERIFY(writer.open());
        QSqlQuery query(writer);
        QVERIFY(query.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        QVERIFY(query.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE pages (payload BLOB)")));
        query.prepare(QStringLiteral("INSERT INTO pages VALUES (?)"));
        query.addBindValue(QByteArray(1 << 20, 'x'));
        QVERIFY(query.exec());
        // Everything written so far sits in the log; the file itself is still all but empty.
        QVERIFY(QFileInfo(path).size() < (1 << 20));

        {
            WalCheckpointer checkpointer;
            checkpointer.request(path);
        }
        QVERIFY2(QFileInfo(path).size() >= (1 << 20), qPrintable(QString::number(QFileInfo(path).size())));
        // The writer goes on as before.
        QVERIFY(query.exec(QStringLiteral("SELECT length(payload) FROM pages")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 1 << 20);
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

ZIROVA_TEST_GUILESS_MAIN(TestWalCheckpointer)
#include "tst_walcheckpointer.moc"
