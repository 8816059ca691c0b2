#include "overlay/daemonlauncher.h"
#include "platform/processcontrol.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

// The child mode of this test: a node that starts a daemon through the launcher, says which
// process it is, and waits to be killed.
const char* const s_holdVariable = "ZIROVA_TEST_LAUNCHER_HOLDS_DAEMON";

int holdDaemon()
{
    DaemonLauncher launcher;
    QObject::connect(&launcher, &DaemonLauncher::started, &launcher, [&launcher] {
        std::printf("daemon %lld\n", static_cast<long long>(launcher.processId()));
        std::fflush(stdout);
    });
    launcher.start(QStringLiteral("/bin/sleep"), { QStringLiteral("600") });
    return QCoreApplication::exec();
}

// Reads the process's output until a line "<prefix> <number>" came; the number, 0 when none
// came within the time.
qint64 readNumberAfter(QProcess& process, const QByteArray& prefix, int timeoutMs)
{
    QByteArray seen;
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        seen += process.readAllStandardOutput();
        for (const QByteArray& line : seen.split('\n')) {
            if (line.startsWith(prefix + ' ')) {
                return line.mid(prefix.size() + 1).trimmed().toLongLong();
            }
        }
        if (process.state() == QProcess::NotRunning) {
            return 0;
        }
        process.waitForReadyRead(100);
    }
    return 0;
}

// Ends a test's own stray process (a sleep that outlived what should have ended it), so a
// failing test leaves nothing behind.
void endIfStillSleeping(qint64 pid)
{
    if (pid > 0 && ProcessControl::executableName(pid) == QLatin1String("sleep")) {
        ::kill(pid_t(pid), SIGKILL);
    }
}

} // namespace

class TestDaemonLauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What the child prints reaches the caller whole and before its exit, and the mirrored
    // state follows the child through its life.
    void reportsOutputThenExit()
    {
        DaemonLauncher launcher;
        QByteArray output;
        QStringList events;
        qint64 runningId = 0;
        connect(&launcher, &DaemonLauncher::outputReceived, this, [&](const QByteArray& bytes) {
            output += bytes;
            events << "output";
        });
        connect(&launcher, &DaemonLauncher::started, this, [&] {
            runningId = launcher.processId();
            events << "started";
        });
        QSignalSpy finished(&launcher, &DaemonLauncher::finished);
        launcher.start("/bin/sh", { "-c", "echo first; echo second >&2; sleep 0.2; echo last; exit 3" });
        QCOMPARE(launcher.state(), QProcess::Starting);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().at(0).toInt(), 3);
        QCOMPARE(finished.first().at(1).value<QProcess::ExitStatus>(), QProcess::NormalExit);
        QCOMPARE(output, QByteArray("first\nsecond\nlast\n"));
        QCOMPARE(events.first(), QStringLiteral("started"));
        QVERIFY(runningId > 0);
        QCOMPARE(launcher.state(), QProcess::NotRunning);
        QCOMPARE(launcher.processId(), 0);
    }

    // A bare name would be looked up in the search path; it is refused without a start.
    void refusesProgramsWithoutAnAbsolutePath()
    {
        DaemonLauncher launcher;
        QSignalSpy errors(&launcher, &DaemonLauncher::errorOccurred);
        QSignalSpy started(&launcher, &DaemonLauncher::started);
        launcher.start("sh", { "-c", "exit 0" });
        QCOMPARE(launcher.state(), QProcess::NotRunning);
        QVERIFY(errors.wait(5000));
        QCOMPARE(errors.first().at(0).value<QProcess::ProcessError>(), QProcess::FailedToStart);
        QVERIFY(launcher.errorString().contains("not an absolute path"));
        QVERIFY(started.isEmpty());
    }

    void writesPrivateFilesOnItsThread()
    {
        QTemporaryDir folder;
        DaemonLauncher launcher;
        bool done = false;
        bool written = false;
        QString error;
        const auto record = [&](bool ok, const QString& reason) {
            done = true;
            written = ok;
            error = reason;
        };
        const QString path = folder.filePath("daemon.conf");
        launcher.writePrivateFile(path, "{\"PrivateKey\": \"k\"}", record);
        QTRY_VERIFY(done);
        QVERIFY2(written, qPrintable(error));
        QCOMPARE(ZirovaTest::readFileBytes(path), QByteArray("{\"PrivateKey\": \"k\"}"));
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

        // A folder where the file should go is a clear failure, and the old file stays.
        done = false;
        QVERIFY(ZirovaTest::writeFileBytes(folder.filePath("blocker"), "x"));
        launcher.writePrivateFile(folder.filePath("blocker/daemon.conf"), "new", record);
        QTRY_VERIFY(done);
        QVERIFY(!written);
        QVERIFY(!error.isEmpty());
        QCOMPARE(ZirovaTest::readFileBytes(folder.filePath("blocker")), QByteArray("x"));
    }

    // A node killed without its shut-down takes its daemon with it: otherwise the daemon keeps
    // its ports and the next start of the node cannot start its own.
    void daemonEndsWithAKilledNode()
    {
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(s_holdVariable, "1");
        node.setProcessEnvironment(environment);
        node.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(node.waitForStarted(10000));
        const qint64 daemon = readNumberAfter(node, "daemon", 20000);
        const auto strayDaemon = qScopeGuard([daemon] { endIfStillSleeping(daemon); });
        QVERIFY(daemon > 0);
        QVERIFY(ProcessControl::isRunning(daemon));
        QCOMPARE(ProcessControl::executableName(daemon), QStringLiteral("sleep"));

        ::kill(pid_t(node.processId()), SIGKILL);
        QVERIFY(node.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessControl::isRunning(daemon), 10000);
    }

    // What the daemon starts in turn ends with it, however the daemon is ended.
    void endingTheDaemonEndsItsChildren_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("terminate") << "terminate";
        QTest::newRow("kill") << "kill";
        QTest::newRow("launcher destroyed") << "destroy";
    }

    void endingTheDaemonEndsItsChildren()
    {
        QFETCH(QString, how);
        auto launcher = std::make_unique<DaemonLauncher>();
        QByteArray output;
        connect(launcher.get(), &DaemonLauncher::outputReceived, this,
            [&output](const QByteArray& bytes) { output += bytes; });
        launcher->start("/bin/sh", { "-c", "sleep 600 & echo \"child $!\"; wait" });
        QTRY_VERIFY_WITH_TIMEOUT(output.contains('\n'), 10000);
        QVERIFY(output.startsWith("child "));
        const qint64 child = output.mid(6).trimmed().toLongLong();
        const auto strayChild = qScopeGuard([child] { endIfStillSleeping(child); });
        QVERIFY(ProcessControl::isRunning(child));

        if (how == QLatin1String("terminate")) {
            QSignalSpy finished(launcher.get(), &DaemonLauncher::finished);
            launcher->terminate();
            QVERIFY(finished.wait(10000));
        } else if (how == QLatin1String("kill")) {
            QSignalSpy finished(launcher.get(), &DaemonLauncher::finished);
            launcher->kill();
            QVERIFY(finished.wait(10000));
        } else {
            launcher.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessControl::isRunning(child), 10000);
    }
};

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestDaemonLauncher");
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(s_holdVariable)) {
        return holdDaemon();
    }
    TestDaemonLauncher test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_daemonlauncher.moc"
