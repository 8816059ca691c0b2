#include "overlay/daemonlauncher.h"
#include "zirovatest.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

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
};

ZIROVA_TEST_GUILESS_MAIN(TestDaemonLauncher)
#include "tst_daemonlauncher.moc"
