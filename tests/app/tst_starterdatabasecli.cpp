/*
 * Runs the application binary as a child process and judges it from outside, by its exit code, its
 * standard error, the files it leaves and the database it writes. generate() gives each run a home
 * of its own under m_root, named by the test, so that leftovers can be listed per run. One test
 * writes to a usable path and looks into the result, the other uses a path that cannot exist.
 */
#include "core/firstadminconfig.h"
#include "programrun.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QDir>
#include <QTemporaryDir>

// The application run as a one-shot tool: "--generate-starter-db <path>" writes the ledger
// new nodes start from and exits, without taking the single-instance lock or showing
// anything.
class TestStarterDatabaseCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;

    struct Run
    {
        int exitCode = -1;
        QString standardError;
        QStringList tempFiles; // what the run left in its temporary folder
    };

    // The name picks the isolated home, the path is the tool's argument. The temporary folder is
    // listed after the program has ended.
    Run generate(const QString& name, const QString& path)
    {
        const QString base = m_root.filePath(name);
        const ProgramRun program = ProgramRun::run(QStringLiteral(ZIROVA_APP_BINARY),
            { QStringLiteral("--generate-starter-db"), path }, ZirovaTest::isolatedEnvironment(base));
        Run run;
        run.exitCode = program.exitCode;
        run.standardError = program.standardError;
        run.tempFiles
            = QDir(base + QStringLiteral("/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        return run;
    }

private Q_SLOTS:
    void writesACompleteStarterFile()
    {
        // The test does not create "out", so the run has to make the folder as well.
        const QString path = m_root.filePath(QStringLiteral("out/starter_blockchain.db"));
        const Run run = generate(QStringLiteral("written"), path);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.standardError.contains(QStringLiteral("[Main] Starter database written:")),
            qPrintable(run.standardError));
        QCOMPARE(run.tempFiles, QStringList()); // no lock file, nothing else
        // Exactly one file: SQLite must have left no journal beside the database.
        QCOMPARE(QDir(m_root.filePath(QStringLiteral("out"))).entryList(QDir::Files),
            QStringList { QStringLiteral("starter_blockchain.db") });

        SqlTestConnection db(path, QStringLiteral("QSQLITE_OPEN_READONLY"));
        // A fixed value: block 0 must come out with the same hash in each run, or nodes would
        // start from different ledgers.
        QCOMPARE(db.scalar(QStringLiteral("SELECT hash FROM blocks WHERE number = 0")).toString(),
            QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7"));
        // The built-in founder, as this test's own (untouched) settings give it too.
        const QString founderId = FirstAdminConfig::founderUserId();
        // The column holds the key as base64 text; the check needs the raw bytes.
        const QByteArray founderKey = QByteArray::fromBase64(
            db.scalar(QStringLiteral("SELECT public_key FROM identities WHERE user_id = '%1'").arg(founderId))
                .toByteArray());
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(founderId, founderKey));
    }

    void failsWithExitCodeOneWhenThePathCannotBeWritten()
    {
        // A plain file stands where the path needs a folder. Unlike missing permissions, this
        // stops root too.
        QVERIFY(
            ZirovaTest::writeFileBytes(m_root.filePath(QStringLiteral("plainfile")), QByteArrayLiteral("x")));
        const Run run
            = generate(QStringLiteral("refused"), m_root.filePath(QStringLiteral("plainfile/starter.db")));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(QStringLiteral("[Main] Could not write the starter database")),
            qPrintable(run.standardError));
        QCOMPARE(run.tempFiles, QStringList());
        // The failed run must not have replaced or changed the file in its way.
        QCOMPARE(
            ZirovaTest::readFileBytes(m_root.filePath(QStringLiteral("plainfile"))), QByteArrayLiteral("x"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestStarterDatabaseCli)
#include "tst_starterdatabasecli.moc"
