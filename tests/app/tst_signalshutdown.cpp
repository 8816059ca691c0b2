#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

// The real application ended by the signals a system or a terminal sends: SIGTERM (shut-down,
// "kill"), SIGINT (Ctrl+C), SIGHUP (the terminal closed). Each must run the shut-down that
// quitting from the tray runs, not end the process where it stands. The node runs in a host of
// a network lab of the test's own, since it listens on its peer port and looks for a router.
class TestSignalShutdown : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    std::unique_ptr<NetworkLab> m_lab;
    QString m_host;

    // Reads the process's output until it holds the text; all output read so far in *seen.
    static bool waitForText(QProcess& process, const QByteArray& text, int milliseconds, QByteArray* seen)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            *seen += process.readAll();
            if (seen->contains(text)) {
                return true;
            }
            if (process.state() == QProcess::NotRunning) {
                return false;
            }
            process.waitForReadyRead(200);
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        QVERIFY(m_root.isValid());
        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        QString address;
        QVERIFY2(m_lab->addHost(&m_host, &address), qPrintable(m_lab->error()));
    }

    void cleanupTestCase() { m_lab.reset(); }

    void signalRunsTheShutDown_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
        QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
    }

    void signalRunsTheShutDown()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        const QString home = m_root.filePath(name);
        QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(home);
        environment.remove(QStringLiteral("ZIROVA_EXIT_WHEN_READY"));

        QProcess node;
        node.setProcessEnvironment(environment);
        // One stream: a full pipe that nobody reads would stall the program.
        node.setProcessChannelMode(QProcess::MergedChannels);
        // "ip netns exec" replaces itself with the program: the process is the node's.
        node.start(QStringLiteral("ip"), { "netns", "exec", m_host, QStringLiteral(ZIROVA_APP_BINARY) });
        QVERIFY2(node.waitForStarted(10000), qPrintable(node.errorString()));
        QByteArray seen;
        // Up and waiting for the person: the main window, its services and the peer port exist.
        QVERIFY2(waitForText(node, "Showing user registration dialog", 60000, &seen),
            seen.right(3000).constData());

        QCOMPARE(::kill(pid_t(node.processId()), signalNumber), 0);
        QVERIFY2(node.waitForFinished(60000), seen.right(3000).constData());
        seen += node.readAll();
        QCOMPARE(node.exitStatus(), QProcess::NormalExit);
        QCOMPARE(node.exitCode(), 0);
        QVERIFY2(seen.contains(QStringLiteral("[Main] %1 received; shutting down").arg(name).toUtf8()),
            seen.right(3000).constData());
        // The services were taken down in order (port mapping, manual peers, overlay)...
        QVERIFY2(seen.contains("[NetworkManager] Destructor completed"), seen.right(3000).constData());
        QVERIFY(seen.contains("[TileMainWindow] Destructor completed"));
        // ...after the main window closed as it does when the person quits: its place is kept.
        const QSettings saved(
            home + QStringLiteral("/config/ZirovaNet/ZirovaNet.conf"), QSettings::IniFormat);
        QVERIFY2(!saved.value(QStringLiteral("mainWindow/geometry")).toByteArray().isEmpty(),
            qPrintable(saved.allKeys().join(QLatin1Char(' '))));
        // And the next start finds no instance running.
        QVERIFY(!QFileInfo::exists(home + QStringLiteral("/tmp/ZirovaNet.lock")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSignalShutdown)
#include "tst_signalshutdown.moc"
