#include "overlay/daemonpidrecord.h"
#include "overlay/thirdpartytoolmanager.h"
#include "overlay/yggdrasiloverlayservice.h"
#include "platform/backgroundpriority.h"
#include "platform/processcontrol.h"
#include "platform/unixsocketfile.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

namespace {

const QString Daemon = QStringLiteral("/usr/sbin/yggdrasil");
const QString Control = QStringLiteral("/usr/sbin/yggdrasilctl");

// The child mode of this test: rewrites both files over and over until it is killed.
int keepWriting(const QString& folder)
{
    ThirdPartyToolManager tools;
    YggdrasilOverlayService provider;
    const QString config = QDir(folder).filePath("yggdrasil.conf");
    for (int round = 0;; ++round) {
        tools.stateFor(QStringLiteral("yggdrasil"))->installedVersion = QStringLiteral("1.%1").arg(round % 2);
        tools.saveAllState();
        provider.applyConfiguration({ { "configPath", config }, { "listenerPort", 40000 + round % 2 },
            { "adminEndpoint", QStringLiteral("unix:///tmp/%1.sock").arg(QString(round % 2 ? 300 : 3, QLatin1Char('x'))) } });
        provider.checkExistingConfig();
    }
}

// How the kernel schedules a task, read from its "stat" line: the fields after the program
// name (which may hold blanks) count from 3; niceness is field 19, the policy field 41.
struct Schedule
{
    int niceness = -100;
    int policy = -1;
};

Schedule scheduleIn(const QByteArray& statLine)
{
    const QList<QByteArray> fields = statLine.mid(statLine.lastIndexOf(')') + 1).simplified().split(' ');
    Schedule schedule;
    if (fields.size() > 38) {
        schedule.niceness = fields.at(16).toInt();
        schedule.policy = fields.at(38).toInt();
    }
    return schedule;
}

bool startsAsChildWriter()
{
    return qEnvironmentVariableIsSet("ZIROVA_TEST_KEEP_WRITING");
}

} // namespace

class TestYggdrasilOverlayService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    // A provider for Debian's daemon: no tunnel interface, no public peers.
    std::unique_ptr<YggdrasilOverlayService> provider(const QString& control = Control)
    {
        auto service = std::make_unique<YggdrasilOverlayService>();
        service->applyConfiguration({ { "binaryPath", Daemon }, { "ctlBinaryPath", control },
            { "configPath", m_folder.filePath("yggdrasil.conf") }, { "ifName", "none" },
            { "autoBootstrapPeers", false }, { "pollIntervalMs", 1000 } });
        return service;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFileInfo(Daemon).isExecutable()) {
            QSKIP("Debian's yggdrasil package is not installed");
        }
    }

    void generatesStartsLearnsAndStopsWithoutWaiting()
    {
        auto service = provider();
        QSignalSpy states(service.get(), &OverlayService::stateChanged);
        QSignalSpy addresses(service.get(), &OverlayService::addressesUpdated);
        QVERIFY(service->start());
        // The launch goes on after start() returned: nothing waited for the daemon.
        QCOMPARE(service->state(), OverlayService::Starting);
        QVERIFY(!service->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        QVERIFY(service->configGenerated());
        const QJsonObject config
            = QJsonDocument::fromJson(ZirovaTest::readFileBytes(service->configPath())).object();
        QCOMPARE(config.value("AdminListen").toString(), service->adminEndpoint());
        QCOMPARE(config.value("IfName").toString(), QStringLiteral("none"));
        QVERIFY(config.value("MulticastInterfaces").isNull());
        QVERIFY(!config.value("PrivateKey").toString().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(!service->allAddresses().isEmpty(), 10000);
        QVERIFY(service->primaryAddress().startsWith(QLatin1Char('2')));
        QTRY_VERIFY_WITH_TIMEOUT(!service->listenerEndpoints().isEmpty(), 10000);
        const QStringList shareable = service->shareableListenerEndpoints({ "192.0.2.7", "fe80::1", "::" });
        QCOMPARE(shareable.size(), 1);
        QVERIFY(shareable.first().startsWith("tcp://192.0.2.7:"));
        QVERIFY(service->start()); // already running: nothing happens
        QCOMPARE(service->statusPayload().value("processState").toInt(), 2);

        const int reportsBefore = addresses.size();
        service->stop();
        QCOMPARE(addresses.size(), reportsBefore + 1);
        QVERIFY(addresses.last().at(0).toStringList().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);
        QCOMPARE(service->state(), OverlayService::Stopped);
        QCOMPARE(states.last().at(1).toString(), QStringLiteral("Overlay stopped"));
        QVERIFY(service->listenerEndpoints().isEmpty());
    }

    // A daemon that cannot be executed is reported at once with the system's reason, not
    // after the start time-out; the next start with a sound daemon goes ahead.
    void launchFailureIsReportedAndRecovered()
    {
        const QString broken = m_folder.filePath("broken-daemon");
        QVERIFY(ZirovaTest::writeFileBytes(broken, "#!/nonexistent/interpreter\n"));
        QFile::setPermissions(broken, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        auto service = provider();
        // An existing configuration with a key, still to be corrected: the broken program is
        // only ever launched.
        QVERIFY(ZirovaTest::writeFileBytes(service->configPath(), "{\"PrivateKey\": \"k\"}"));
        service->applyConfiguration({ { "binaryPath", broken } });
        QSignalSpy states(service.get(), &OverlayService::stateChanged);
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Error, YggdrasilOverlayService::StartTimeoutMs - 1000);
        const QString message = states.last().at(1).toString();
        QVERIFY2(message.startsWith("Failed to launch Yggdrasil: ") && !message.contains("did not start within"),
            qPrintable(message));
        QVERIFY(!service->isRunning());
        QCOMPARE(service->daemonProcessId(), 0);
        // The file was corrected before the launch was tried.
        QCOMPARE(QJsonDocument::fromJson(ZirovaTest::readFileBytes(service->configPath())).object().value("AdminListen").toString(),
            service->adminEndpoint());

        // Stopped while that launch is on its way: the stop completes without an exit to
        // wait for, and the next start is carried out rather than parked behind it.
        QVERIFY(service->start());
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Stopped, 15000);
        QCOMPARE(states.last().at(1).toString(), QStringLiteral("Overlay stopped"));
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Error, 15000);

        QVERIFY(QFile::remove(service->configPath()));
        service->applyConfiguration({ { "binaryPath", Daemon } });
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        QVERIFY(service->daemonProcessId() > 0);
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);
    }

    // A deep runtime folder leaves no room in a Unix socket address for the admin socket: the
    // default endpoint moves to a folder of this user's own that fits, and Debian's daemon
    // runs and answers its control tool through it.
    void deepRuntimeFolderStillGivesAWorkingAdminSocket()
    {
        const bool runtimeWasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([runtimeWasSet, &runtimeBefore] {
            if (runtimeWasSet) {
                qputenv("XDG_RUNTIME_DIR", runtimeBefore);
            } else {
                qunsetenv("XDG_RUNTIME_DIR");
            }
        });
        const QString deep = m_folder.filePath(QString(120, QLatin1Char('r')));
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(QFile::setPermissions(deep, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));

        auto service = provider();
        QVERIFY2(service->adminEndpoint().startsWith("unix://"), qPrintable(service->adminEndpoint()));
        QVERIFY2(YggdrasilOverlayService::fitsUnixSocket(service->adminSocketPath()), qPrintable(service->adminSocketPath()));
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!service->allAddresses().isEmpty(), 10000);
        QVERIFY(service->isRunning());
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);

        // An endpoint configured too long is refused with the reason, before any daemon runs.
        service->applyConfiguration({ { "adminEndpoint", QStringLiteral("unix://") + deep + "/yggdrasil.sock" } });
        QSignalSpy states(service.get(), &OverlayService::stateChanged);
        QVERIFY(!service->start());
        QCOMPARE(service->state(), OverlayService::Error);
        QVERIFY2(states.last().at(1).toString().contains("longer than a Unix socket path may be"),
            qPrintable(states.last().at(1).toString()));
        QVERIFY(!service->isRunning());
    }

    // A daemon that ends on its own says why, and the state it leaves carries its last words.
    void daemonsReasonIsShownWhenItExits()
    {
        const QString failing = m_folder.filePath("failing-daemon");
        QVERIFY(ZirovaTest::writeFileBytes(failing,
            "#!/bin/sh\necho 'starting'\necho 'panic: listen unix /run/x.sock: bind: invalid argument' >&2\n"
            "sleep 0.2\nexit 2\n"));
        QFile::setPermissions(failing, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        auto service = provider();
        // An existing configuration with a key: the program is only ever launched.
        QVERIFY(ZirovaTest::writeFileBytes(service->configPath(), "{\"PrivateKey\": \"k\"}"));
        service->applyConfiguration({ { "binaryPath", failing } });
        QSignalSpy states(service.get(), &OverlayService::stateChanged);
        QVERIFY(service->start());
        QTRY_VERIFY_WITH_TIMEOUT(!service->isRunning() && !states.isEmpty()
                && states.last().at(1).toString().startsWith("Overlay offline"),
            10000);
        QCOMPARE(states.last().at(1).toString(),
            QStringLiteral("Overlay offline: the Yggdrasil daemon exited with code 2: panic: listen unix "
                           "/run/x.sock: bind: invalid argument."));
        // The next tests make their own configuration.
        QVERIFY(QFile::remove(service->configPath()));
    }

    // Fake script only for the control tool: one that never answers.
    void hangingControlToolNeverBlocks()
    {
        const QString hanging = m_folder.filePath("hanging-ctl");
        QVERIFY(ZirovaTest::writeFileBytes(hanging, "#!/bin/sh\nexec sleep 60\n"));
        QFile::setPermissions(hanging, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        auto service = provider(hanging);
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        QSignalSpy enrolled(service.get(), &OverlayService::peerEnrollmentFinished);
        QString error;
        QVERIFY(service->addPeerEndpoint(QStringLiteral(" tcp://192.0.2.9:7000 "), &error));
        QVERIFY(enrolled.isEmpty());
        // Each command gives up after its time-out; the enrolment then reports its failure.
        QVERIFY(enrolled.wait(YggdrasilOverlayService::ControlTimeoutMs * 3 + 5000));
        QCOMPARE(enrolled.first().at(0).toString(), QStringLiteral("tcp://192.0.2.9:7000"));
        QCOMPARE(enrolled.first().at(1).toBool(), false);
        QVERIFY(service->isRunning());
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);
    }

    // The daemon, with every thread it starts, and each control-tool command run behind the
    // user's window at the configured niceness; an unusable setting gives the default, never
    // the node's own priority.
    void backgroundProgramsRunAtTheConfiguredNiceness_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("expected");
        QTest::newRow("configured") << QVariant(7) << 7;
        QTest::newRow("configured as text") << QVariant(" 15 ") << 15;
        QTest::newRow("not a number") << QVariant("low") << int(BackgroundPriority::DefaultNiceness);
        QTest::newRow("fraction") << QVariant("4.5") << int(BackgroundPriority::DefaultNiceness);
        QTest::newRow("above the range") << QVariant(40) << int(BackgroundPriority::DefaultNiceness);
        QTest::newRow("below the range") << QVariant(-5) << int(BackgroundPriority::DefaultNiceness);
        QTest::newRow("missing") << QVariant() << int(BackgroundPriority::DefaultNiceness);
        QTest::newRow("switched off") << QVariant(0) << 0;
    }

    void backgroundProgramsRunAtTheConfiguredNiceness()
    {
        QFETCH(QVariant, setting);
        QFETCH(int, expected);
        QSettings settings;
        const QString key = QLatin1String(YggdrasilOverlayService::NicenessSetting);
        if (setting.isValid()) {
            settings.setValue(key, setting);
        } else {
            settings.remove(key);
        }
        settings.sync();
        const int expectedPolicy = expected > 0 ? SCHED_BATCH : SCHED_OTHER;
        // Never above the priority the test itself was started at.
        expected = qMax(expected, getpriority(PRIO_PROCESS, 0));

        // The control tool notes how it was started, then does its work as usual.
        const QString recorded = m_folder.filePath("control-stat");
        QFile::remove(recorded);
        const QString recorder = m_folder.filePath("recording-ctl");
        QVERIFY(ZirovaTest::writeFileBytes(recorder,
            QStringLiteral("#!/bin/sh\ncat /proc/$$/stat > '%1.part' && mv '%1.part' '%1'\nexec %2 \"$@\"\n")
                .arg(recorded, Control)
                .toUtf8()));
        QFile::setPermissions(recorder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        auto service = provider(recorder);
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        const qint64 daemon = service->daemonProcessId();
        QVERIFY(daemon > 0);
        // Each of the daemon's threads, once its runtime has started a few from the first.
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(daemon));
        QTRY_VERIFY_WITH_TIMEOUT(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() > 2, 5000);
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const Schedule schedule = scheduleIn(ZirovaTest::readFileBytes(tasks.filePath(task + QStringLiteral("/stat"))));
            QCOMPARE(schedule.niceness, expected);
            QCOMPARE(schedule.policy, expectedPolicy);
        }

        service->refreshStatus();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recorded), 10000);
        const Schedule control = scheduleIn(ZirovaTest::readFileBytes(recorded));
        QCOMPARE(control.niceness, expected);
        QCOMPARE(control.policy, expectedPolicy);
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);
        settings.remove(key);
    }

    void peerEndpointsAreChecked_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "  " << "Peer endpoint was empty.";
        QTest::newRow("not running") << "tcp://192.0.2.1:1" << "Yggdrasil daemon is not running.";
    }

    void peerEndpointsAreChecked()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, message);
        auto service = provider();
        QString error;
        QVERIFY(!service->addPeerEndpoint(endpoint, &error));
        QCOMPARE(error, message);
        QVERIFY(!service->addPeerEndpoint(endpoint, nullptr));
    }

    void daemonOutputIsRead()
    {
        auto service = provider();
        QSignalSpy states(service.get(), &OverlayService::stateChanged);
        service->detectTunnelFailure(QStringLiteral("TUN error: something else"));
        QVERIFY(states.isEmpty());
        service->detectTunnelFailure(QStringLiteral("panic: permission denied"));
        QCOMPARE(states.size(), 1);
        QVERIFY(states.first().at(1).toString().contains("CAP_NET_ADMIN"));
        service->detectTunnelFailure(QStringLiteral("TUN: operation not permitted"));
        QCOMPARE(states.size(), 1); // once per run

        service->detectListenerAnnouncement(QStringLiteral("2026/01/01 10:00:00 UNIX admin socket listener started on /x"));
        service->detectListenerAnnouncement(QStringLiteral("2026/01/01 10:00:00 QUIC listener started on 1.2.3.4:5"));
        QVERIFY(service->listenerEndpoints().isEmpty());
        service->detectListenerAnnouncement(QStringLiteral("2026/01/01 10:00:00 TCP listener started on 127.0.0.1:34005."));
        service->detectListenerAnnouncement(QStringLiteral("tcp LISTENER STARTED ON '127.0.0.1:34005'"));
        QCOMPARE(service->listenerEndpoints(), QStringList { "tcp://127.0.0.1:34005" });
        service->detectListenerAnnouncement(QStringLiteral("TCP listener started on [::]:40000"));
        QCOMPARE(service->listenerEndpoints(), QStringList { "tcp://127.0.0.1:34005" });
        QCOMPARE(service->shareableListenerEndpoints({ "10.0.0.2" }),
            (QStringList { "tcp://127.0.0.1:34005", "tcp://10.0.0.2:34005", "tcp://10.0.0.2:40000" }));
    }

    // A daemon that a crashed run left behind holds the admin socket and the listening port,
    // so a new one cannot start; the next start ends it first, and the overlay comes online.
    void daemonLeftByACrashedRunIsReplaced()
    {
        auto service = provider();
        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);

        // The daemon as the crashed run started it, with its note of it.
        const QStringList arguments { "-useconffile", service->configPath() };
        qint64 leftover = 0;
        QVERIFY(QProcess::startDetached(Daemon, arguments, QString(), &leftover));
        const auto strayDaemon = qScopeGuard([leftover, arguments] {
            if (DaemonPidRecord::runs(leftover, Daemon, arguments)) {
                ::kill(pid_t(leftover), SIGKILL);
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(UnixSocketFile::isListening(service->adminSocketPath()), 10000);
        const QString record = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                   .filePath(QStringLiteral("overlay/")
                                       + QLatin1String(YggdrasilOverlayService::DaemonRecordFileName));
        QVERIFY(DaemonPidRecord(record).write(leftover, Daemon, arguments));

        QVERIFY(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), OverlayService::Running, 15000);
        QVERIFY(!ProcessControl::isRunning(leftover));
        QTRY_VERIFY_WITH_TIMEOUT(!service->allAddresses().isEmpty(), 10000);
        QVERIFY(service->isRunning());
        QCOMPARE(service->state(), OverlayService::Running);
        const QJsonObject written = QJsonDocument::fromJson(ZirovaTest::readFileBytes(record)).object();
        QCOMPARE(written.value("pid").toInteger(), service->daemonProcessId());
        service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(service->isRunning(), false, 10000);
        QVERIFY(!QFileInfo::exists(record));
    }

    // A node killed while it writes its files finds each of them old or new, never cut.
    void killedWriterLeavesWholeFiles()
    {
        QTemporaryDir folder;
        for (int attempt = 0; attempt < 5; ++attempt) {
            QProcess writer;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("ZIROVA_TEST_KEEP_WRITING", folder.path());
            environment.insert("ZIROVA_TEST_SHARED_ENVIRONMENT", "1");
            writer.setProcessEnvironment(environment);
            writer.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(writer.waitForStarted());
            const QString stateFile = ThirdPartyToolManager().stateFilePath();
            QTRY_VERIFY(QFileInfo::exists(stateFile));
            QTest::qWait(int(QRandomGenerator::global()->bounded(150)));
            ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished());
            ThirdPartyToolManager tools;
            QVERIFY(QFileInfo::exists(tools.stateFilePath()));
            QVERIFY(tools.installedVersion("yggdrasil") == "1.0" || tools.installedVersion("yggdrasil") == "1.1");
            const QByteArray config = ZirovaTest::readFileBytes(folder.filePath("yggdrasil.conf"));
            if (!config.isEmpty()) {
                QVERIFY(QJsonDocument::fromJson(config).isObject());
            }
        }
    }
};

int main(int argc, char** argv)
{
    if (startsAsChildWriter()) {
        ZirovaTest::isolateEnvironment("TestYggdrasilOverlayService");
        QCoreApplication app(argc, argv);
        const QString folder = qEnvironmentVariable("ZIROVA_TEST_KEEP_WRITING");
        // The configuration must exist to be rewritten: start from one with a key.
        ZirovaTest::writeFileBytes(QDir(folder).filePath("yggdrasil.conf"), "{\"PrivateKey\": \"k\"}");
        return keepWriting(folder);
    }
    ZirovaTest::isolateEnvironment("TestYggdrasilOverlayService");
    QCoreApplication app(argc, argv);
    TestYggdrasilOverlayService test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_yggdrasiloverlayservice.moc"
