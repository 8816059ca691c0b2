/*
 * Tests the lock that admits one running instance at a time, the ending of other processes and the
 * dialog that asks about a conflict. The competing instance is this same binary, started again by
 * startHolder(): the child's initTestCase() finds the lock path in its environment and goes to
 * runLockHolder() instead of on to the tests. The parent waits until the child reports the lock on
 * its standard output, and only then competes for the same path. The tests share that path, so
 * cleanup() ends the holders and removes the file after each of them.
 */
#include "app/instanceconflictdialog.h"
#include "app/singleinstanceguard.h"
#include "platform/processcontrol.h"

#include "zirovatest.h"

#include <QApplication>
#include <QPushButton>
#include <QSysInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The test binary doubles as the "other instance": started with this variable set, it takes
// the lock at the given path and holds it until it is ended.
const char* const s_holderLockVariable = "ZIROVA_TEST_HOLD_LOCK";
// Its presence alone counts: runLockHolder() asks whether it is set, not what it holds.
const char* const s_holderIgnoreTermVariable = "ZIROVA_TEST_HOLD_LOCK_IGNORE_TERM";

// Runs in the child. The parent learns the result from one line on standard output; the return
// value becomes the child's exit code.
int runLockHolder(const QString& lockPath)
{
    // Done before the lock is taken: once the parent reads LOCKED, SIGTERM is already being
    // ignored.
    if (qEnvironmentVariableIsSet(s_holderIgnoreTermVariable)) {
        std::signal(SIGTERM, SIG_IGN);
    }
    SingleInstanceGuard guard(lockPath);
    if (guard.acquire(nullptr) != SingleInstanceGuard::Outcome::Acquired) {
        std::printf("FAILED\n");
        return 2;
    }
    std::printf("LOCKED\n");
    // Standard output is a pipe here and therefore buffered. Without the flush the line would stay
    // in the child during the sleep, and the parent would wait for it in vain. The FAILED line
    // needs none, since std::exit() flushes.
    std::fflush(stdout);
    // An upper bound: a holder that nobody kills ends by itself after a minute.
    QThread::sleep(60);
    return 0;
}

} // namespace

class TestSingleInstanceGuard : public QObject
{
    Q_OBJECT

private:
    // Set once in initTestCase(); the holders receive it through their environment.
    QString m_lockPath;
    // Owns the children, so that a test left early by a failed check still has them ended in
    // cleanup().
    std::vector<std::unique_ptr<QProcess>> m_holders;

    // Returns the child once it holds the lock, or null if it did not start or did not report
    // LOCKED. The pointer stays owned by m_holders and is valid until cleanup().
    QProcess* startHolder(bool ignoreTerm = false)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(s_holderLockVariable), m_lockPath);
        if (ignoreTerm) {
            environment.insert(QString::fromLatin1(s_holderIgnoreTermVariable), QStringLiteral("1"));
        }
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(QCoreApplication::applicationFilePath(), {});
        if (!process->waitForStarted(5000)) {
            return nullptr;
        }
        QByteArray output;
        // The line may arrive in pieces, so the output is gathered until one of the words is in
        // it. Ten seconds without new data, or the end of the child, makes waitForReadyRead()
        // return false and stops the loop.
        while (
            !output.contains("LOCKED\n") && !output.contains("FAILED") && process->waitForReadyRead(10000)) {
            output += process->readAllStandardOutput();
        }
        if (!output.contains("LOCKED\n")) {
            return nullptr;
        }
        // Kept only when the lock is held. On the earlier returns the unique_ptr destroys the
        // QProcess, which kills a child still running.
        m_holders.push_back(std::move(process));
        return m_holders.back().get();
    }

    // For tests in which no live instance holds the lock: being called is itself the failure.
    // qFail() only records it, so the resolver still has to answer, and Exit is the choice that
    // ends no process.
    static SingleInstanceGuard::ConflictResolver mustNotAsk()
    {
        return [](qint64) {
            QTest::qFail("the user was asked although no other instance runs", __FILE__, __LINE__);
            return SingleInstanceGuard::Choice::Exit;
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString holderLock = qEnvironmentVariable(s_holderLockVariable);
        // True only in the child. std::exit() does not return, so none of the tests run there; the
        // guard was already destroyed when runLockHolder() returned.
        if (!holderLock.isEmpty()) {
            std::exit(runLockHolder(holderLock));
        }
        m_lockPath = SingleInstanceGuard::defaultLockPath();
        // Instances exclude each other only if they arrive at the same path, so both its name and
        // its folder are checked.
        QCOMPARE(QFileInfo(m_lockPath).fileName(), QStringLiteral("ZirovaNet.lock"));
        QCOMPARE(QFileInfo(m_lockPath).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    }

    void cleanup()
    {
        for (const auto& holder : m_holders) {
            // kill() sends SIGKILL, which also ends a holder that ignores SIGTERM.
            holder->kill();
            holder->waitForFinished(5000);
        }
        m_holders.clear();
        // A killed holder cannot release its lock; its file would otherwise be there when the next
        // test begins.
        QFile::remove(m_lockPath);
    }

    void exitLeavesOtherInstanceRunning()
    {
        QProcess* holder = startHolder();
        QVERIFY(holder);

        // Zero is no child's id, so the comparison below also proves that the resolver was called.
        qint64 askedAbout = 0;
        SingleInstanceGuard guard(m_lockPath);
        const auto outcome = guard.acquire([&](qint64 pid) {
            askedAbout = pid;
            return SingleInstanceGuard::Choice::Exit;
        });
        QCOMPARE(outcome, SingleInstanceGuard::Outcome::UserExited);
        QCOMPARE(askedAbout, holder->processId());
        QVERIFY(!guard.isHeld());
        QVERIFY(!holder->waitForFinished(300));
        // Needed besides the wait above, because waitForFinished() also returns false for a
        // process that has already ended.
        QCOMPARE(holder->state(), QProcess::Running);
    }

    void closeOtherTakesOverTheLock_data()
    {
        QTest::addColumn<bool>("ignoresTerminate");
        QTest::newRow("other ends on request") << false;
        QTest::newRow("other ignores the request") << true;
    }

    void closeOtherTakesOverTheLock()
    {
        QFETCH(bool, ignoresTerminate);
        QProcess* holder = startHolder(ignoresTerminate);
        QVERIFY(holder);

        SingleInstanceGuard guard(m_lockPath);
        // Keeps the second row short, whose holder does not react to SIGTERM.
        guard.setTerminateTimeout(300);
        const auto outcome
            = guard.acquire([](qint64) { return SingleInstanceGuard::Choice::CloseOtherAndContinue; });
        QCOMPARE(outcome, SingleInstanceGuard::Outcome::Acquired);
        QVERIFY(guard.isHeld());
        QVERIFY(holder->waitForFinished(5000));
        // A holder that came to its own return would show NormalExit. CrashExit means that a
        // signal ended it, which is expected in both rows.
        QCOMPARE(holder->exitStatus(), QProcess::CrashExit);
    }

    void unusableLockIsReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("owner was killed") << QStringLiteral("killed");
        QTest::newRow("owner id is now ours") << QStringLiteral("own");
        QTest::newRow("damaged content") << QStringLiteral("damaged");
        QTest::newRow("empty file") << QStringLiteral("empty");
    }

    // Each row leaves a lock file with no other live instance behind it. The guard must take it
    // over without asking and without an error text.
    void unusableLockIsReplaced()
    {
        QFETCH(QString, kind);
        if (kind == QLatin1String("killed")) {
            QProcess* holder = startHolder();
            QVERIFY(holder);
            // SIGKILL leaves the lock file behind, naming a process that is gone. The wait
            // collects the child, whose id would otherwise still exist as a zombie.
            holder->kill();
            QVERIFY(holder->waitForFinished(5000));
        } else {
            // Opening creates the file with zero bytes, which is all the "empty" row needs. The
            // destructor at the end of this block writes out and closes it before the guard looks
            // at it.
            QFile file(m_lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (kind == QLatin1String("own")) {
                // Process id, application name and host name, one per line. The id is this test's
                // own, as when a dead owner's id has been given out again.
                file.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                    + QCoreApplication::applicationName().toUtf8() + '\n'
                    + QSysInfo::machineHostName().toUtf8() + '\n');
            } else if (kind == QLatin1String("damaged")) {
                file.write("\x01\x02 not a lock file");
            }
        }
        // Without a file in place acquire() would succeed trivially and the row would prove
        // nothing.
        QVERIFY(QFile::exists(m_lockPath));

        SingleInstanceGuard guard(m_lockPath);
        QCOMPARE(guard.acquire(mustNotAsk()), SingleInstanceGuard::Outcome::Acquired);
        QVERIFY(guard.isHeld());
        QVERIFY(guard.errorText().isEmpty());
    }

    // A lock file naming a live process of another program (its id reused, or written by
    // someone else) must never lead to that process being offered for ending. The held
    // ".rmlock" keeps the lock file's own staleness clean-up out of the way, as a lock file
    // that cannot be removed would.
    void lockNamingAnotherProgramNeverEndsIt()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), { QStringLiteral("30") });
        QVERIFY(sleeper.waitForStarted(5000));
        {
            QFile file(m_lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Well formed, with this application's name and this host; only the program behind the
            // id is a different one.
            file.write(QByteArray::number(sleeper.processId()) + '\n'
                + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8()
                + '\n');
        }
        QLockFile removalLock(m_lockPath + QStringLiteral(".rmlock"));
        QVERIFY(removalLock.tryLock(0));

        SingleInstanceGuard guard(m_lockPath);
        const auto outcome = guard.acquire(mustNotAsk());
        removalLock.unlock();
        QCOMPARE(outcome, SingleInstanceGuard::Outcome::Acquired);
        QVERIFY(guard.isHeld());
        QVERIFY(ProcessControl::isRunning(sleeper.processId()));
        // The name shows that the id still belongs to the sleeper and not to a process that came
        // after it.
        QCOMPARE(ProcessControl::executableName(sleeper.processId()), QStringLiteral("sleep"));
        sleeper.kill();
        QVERIFY(sleeper.waitForFinished(5000));
    }

    void releaseLetsTheNextInstanceIn()
    {
        {
            SingleInstanceGuard guard(m_lockPath);
            QCOMPARE(guard.acquire(mustNotAsk()), SingleInstanceGuard::Outcome::Acquired);
            guard.release();
            QVERIFY(!QFile::exists(m_lockPath));
            QCOMPARE(guard.acquire(mustNotAsk()), SingleInstanceGuard::Outcome::Acquired);
        } // the destructor releases as well
        // startHolder() gives a pointer only if another process got the lock, so this proves that
        // it is free outside this process too.
        QVERIFY(startHolder());
    }

    void lockInMissingFolderFails()
    {
        SingleInstanceGuard guard(QDir::tempPath() + QStringLiteral("/no/such/folder/ZirovaNet.lock"));
        // Must stand before the call that logs. The test also fails if the announced message does
        // not come.
        QTest::ignoreMessage(
            QtCriticalMsg, QRegularExpression(QStringLiteral("Cannot create the lock file")));
        QCOMPARE(guard.acquire(mustNotAsk()), SingleInstanceGuard::Outcome::Failed);
        QVERIFY(guard.errorText().contains(QStringLiteral("no/such/folder")));
    }

    void protectedProcessesAreNeverSignalled_data()
    {
        QTest::addColumn<qint64>("pid");
        QTest::newRow("process group of the caller") << qint64(0);
        QTest::newRow("every process") << qint64(-1);
        QTest::newRow("init") << qint64(1);
        QTest::newRow("this process") << QCoreApplication::applicationPid();
        // One more than an int holds: 2147483648. Cut down to a 32-bit process id it would turn
        // into -2147483648, a different target.
        QTest::newRow("beyond process ids") << qint64(1) + std::numeric_limits<int>::max();
    }

    // The refusal has to come before any signal is sent: for id 0 a signal would reach the test's
    // own process group.
    void protectedProcessesAreNeverSignalled()
    {
        QFETCH(qint64, pid);
        QString reason;
        QVERIFY(!ProcessControl::terminate(pid, 100, &reason));
        QVERIFY(reason.contains(QStringLiteral("Refusing")));
    }

    void terminateEndsAnotherProcess()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), { QStringLiteral("30") });
        QVERIFY(sleeper.waitForStarted(5000));
        const qint64 pid = sleeper.processId();
        QVERIFY(ProcessControl::isRunning(pid));
        QVERIFY(ProcessControl::terminate(pid, 2000));
        // QProcess may not have collected its child yet; an ended process must count as not
        // running all the same.
        QVERIFY(!ProcessControl::isRunning(pid));
        QVERIFY(sleeper.waitForFinished(5000));
        // Asking again once it is gone is not an error.
        QVERIFY(ProcessControl::terminate(pid, 100));
    }

    void dialogOffersExactlyTwoChoices()
    {
        InstanceConflictDialog dialog(4242);
        QStringList labels;
        for (QAbstractButton* button : dialog.buttons()) {
            labels << button->text();
        }
        // Sorted, so that the check does not depend on the order in which buttons() returns them.
        labels.sort();
        QCOMPARE(labels, QStringList({ QStringLiteral("Close Other & Continue"), QStringLiteral("Exit") }));

        dialog.show();
        dialog.closeOtherButton()->click();
        QCOMPARE(dialog.choice(), SingleInstanceGuard::Choice::CloseOtherAndContinue);

        // Leaving with Escape, without pressing either button, must count as the choice that
        // spares the other instance.
        InstanceConflictDialog dismissed(4242);
        dismissed.show();
        QTest::keyClick(&dismissed, Qt::Key_Escape);
        QCOMPARE(dismissed.choice(), SingleInstanceGuard::Choice::Exit);
    }
};

// A GUI main, because the dialog test shows widgets.
ZIROVA_TEST_GUI_MAIN(TestSingleInstanceGuard)
#include "tst_singleinstanceguard.moc"
