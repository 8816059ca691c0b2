#include "overlay/daemonlauncher.h"
#include "overlay/daemonpidrecord.h"
#include "platform/processcontrol.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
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

// A Unix socket file at path, listening or (closed at once) left behind with nobody behind it.
// The descriptor of a listening one, which the caller closes; 0 for a left-behind one; -1 on
// failure.
int makeSocketFile(const QString& path, bool listening)
{
    sockaddr_un address {};
    const QByteArray name = QFile::encodeName(path);
    if (size_t(name.size()) >= sizeof(address.sun_path)) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0
        || ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(descriptor, 4) != 0) {
        return -1;
    }
    if (listening) {
        return descriptor;
    }
    ::close(descriptor);
    return 0;
}

} // namespace

class TestDaemonLauncher : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;

    // Starts a short child through the launcher and waits for its end, so whatever the start
    // does first (the clean-up of leftovers) is done.
    static void startAndFinish(DaemonLauncher& launcher)
    {
        QSignalSpy finished(&launcher, &DaemonLauncher::finished);
        launcher.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("exit 0") });
        QVERIFY(finished.wait(20000));
    }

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
        const qint64 daemon = readNumberAfter(node, "daemon", 120000);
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

    // The running daemon is recorded, and the record goes with it.
    void runningDaemonIsRecorded()
    {
        const QString record = m_folder.filePath("running.pid");
        DaemonLauncher launcher;
        launcher.setRecordPath(record);
        QSignalSpy started(&launcher, &DaemonLauncher::started);
        launcher.start("/bin/sleep", { "600" });
        QVERIFY(started.wait(10000));
        const qint64 daemon = launcher.processId();
        const auto strayDaemon = qScopeGuard([daemon] { endIfStillSleeping(daemon); });
        QTRY_VERIFY(QFileInfo::exists(record));
        const QJsonObject written = QJsonDocument::fromJson(ZirovaTest::readFileBytes(record)).object();
        QCOMPARE(written.value("pid").toInteger(), daemon);
        QVERIFY(DaemonPidRecord::runs(daemon, "/bin/sleep", { "600" }));

        QSignalSpy finished(&launcher, &DaemonLauncher::finished);
        launcher.terminate();
        QVERIFY(finished.wait(10000));
        QVERIFY(!QFileInfo::exists(record));
    }

    // A daemon that an earlier run left behind is ended before the next start; a process that
    // merely has the recorded id (the id given to another program since) is never touched.
    void leftoverDaemonIsEndedOnlyWhenItIsOurs_data()
    {
        QTest::addColumn<QString>("recordedProgram");
        QTest::addColumn<QStringList>("recordedArguments");
        QTest::addColumn<bool>("ended");
        QTest::newRow("the recorded daemon") << "/bin/sleep" << QStringList { "600" } << true;
        QTest::newRow("other arguments") << "/bin/sleep" << QStringList { "599" } << false;
        QTest::newRow("another program") << "/bin/sh" << QStringList { "600" } << false;
        QTest::newRow("the program without arguments") << "/bin/sleep" << QStringList() << false;
    }

    void leftoverDaemonIsEndedOnlyWhenItIsOurs()
    {
        QFETCH(QString, recordedProgram);
        QFETCH(QStringList, recordedArguments);
        QFETCH(bool, ended);
        qint64 leftover = 0;
        // Not a child of the test: left by a process that is gone, as after a crash.
        QVERIFY(QProcess::startDetached("/bin/sleep", { "600" }, QString(), &leftover));
        const auto strayDaemon = qScopeGuard([leftover] { endIfStillSleeping(leftover); });
        QTRY_COMPARE(ProcessControl::commandLine(leftover), QStringList({ "/bin/sleep", "600" }));

        const QString record
            = m_folder.filePath(QStringLiteral("leftover-%1.pid").arg(QTest::currentDataTag()));
        QVERIFY(DaemonPidRecord(record).write(leftover, recordedProgram, recordedArguments));
        DaemonLauncher launcher;
        launcher.setRecordPath(record);
        startAndFinish(launcher);
        if (ended) {
            QVERIFY(!ProcessControl::isRunning(leftover));
        } else {
            QVERIFY(ProcessControl::isRunning(leftover));
        }
        // The record is settled either way: the next start meets it no more.
        QVERIFY(!QFileInfo::exists(record));
    }

    void recordsThatNameNoDaemonOfOursEndNothing_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("damaged") << QByteArray("{\"pid\": ");
        QTest::newRow("no process id")
            << QByteArray("{\"program\": \"/bin/sleep\", \"arguments\": [\"600\"]}");
        QTest::newRow("init") << QByteArray("{\"pid\": 1, \"program\": \"/sbin/init\", \"arguments\": []}");
        QTest::newRow("a process that is gone")
            << QByteArray("{\"pid\": 2147483000, \"program\": \"/bin/sleep\", \"arguments\": [\"600\"]}");
    }

    void recordsThatNameNoDaemonOfOursEndNothing()
    {
        QFETCH(QByteArray, record);
        const QString path = m_folder.filePath(QStringLiteral("odd-%1.pid").arg(QTest::currentDataTag()));
        QVERIFY(ZirovaTest::writeFileBytes(path, record));
        DaemonLauncher launcher;
        launcher.setRecordPath(path);
        startAndFinish(launcher);
        QVERIFY(ProcessControl::isRunning(1));
        // The short child that ran meanwhile was recorded and forgotten in the record's place.
        QVERIFY(!QFileInfo::exists(path));
    }

    // The node itself is never ended for a record, whatever the record says.
    void recordNamingTheNodeEndsNothing()
    {
        const QString path = m_folder.filePath("self.pid");
        const QStringList own = QCoreApplication::arguments();
        QVERIFY(DaemonPidRecord(path).write(QCoreApplication::applicationPid(), own.first(), own.mid(1)));
        QCOMPARE(DaemonPidRecord(path).endLeftoverDaemon(100), DaemonPidRecord::Cleanup::NotOurs);
    }

    // A socket file that a killed daemon left is removed before the next start; one that
    // something still listens on, or a file that is no socket, is not the launcher's to remove.
    void leftoverSocketIsRemovedOnlyWhenNobodyListens_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("nobody listens") << "stale" << true;
        QTest::newRow("something listens") << "listening" << false;
        QTest::newRow("not a socket") << "file" << false;
    }

    void leftoverSocketIsRemovedOnlyWhenNobodyListens()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        const QString path = m_folder.filePath(kind + QStringLiteral(".sock"));
        int listener = -1;
        if (kind == QLatin1String("file")) {
            QVERIFY(ZirovaTest::writeFileBytes(path, "keep"));
        } else {
            listener = makeSocketFile(path, kind == QLatin1String("listening"));
            QVERIFY(listener >= 0);
        }
        const auto closeListener = qScopeGuard([listener] {
            if (listener > 0) {
                ::close(listener);
            }
        });
        QVERIFY(QFileInfo::exists(path));

        DaemonLauncher launcher;
        launcher.setSocketPath(path);
        startAndFinish(launcher);
        QCOMPARE(QFileInfo::exists(path), !removed);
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
