// A node killed while it saves safety profiles: what the last completed save wrote is readable
// after the restart, and the file is never left half written.
#include "safety/contentpermissionmanager.h"

#include "core/securesettingsmanager.h"

#include "safetytestsupport.h"
#include "zirovatest.h"

#include <QProcess>

#include <csignal>

class TestSafetyCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedDuringSaveKeepsTheLastSave()
    {
        SafetyTest::SettingsFixture settings;
        settings.close();
        int lastReported = 0;
        for (int round = 0; round < 4; ++round) {
            QProcess driver;
            driver.start(QStringLiteral(ZIROVA_SAFETY_CRASH_DRIVER), { settings.folder() });
            QVERIFY(driver.waitForStarted(10000));
            // Once it has saved at least once, let it go on a little longer each round, then kill
            // it without warning (most likely in the middle of a save).
            QByteArray output;
            QElapsedTimer clock;
            clock.start();
            while (!output.contains('\n') && clock.elapsed() < 120000 && driver.state() == QProcess::Running) {
                driver.waitForReadyRead(50);
                output += driver.readAllStandardOutput();
            }
            QTest::qWait(20 + round * 40);
            ::kill(pid_t(driver.processId()), SIGKILL);
            QVERIFY(driver.waitForFinished(10000));
            output += driver.readAllStandardOutput();
            const QList<QByteArray> lines = output.trimmed().split('\n');
            QVERIFY2(!lines.isEmpty() && lines.last().toInt() > lastReported,
                qPrintable("the driver reported no new save: " + driver.readAllStandardError()));
            lastReported = lines.last().toInt();

            SecureSettingsManager* store = settings.reopen();
            QVERIFY(store->hasActiveKey());
            ContentPermissionManager permissions;
            permissions.initialize(store);
            const QStringList blocked = permissions.getBlockedUsers(QStringLiteral("crash-user"));
            // Every save the driver confirmed is there, and whatever is there is whole.
            QVERIFY2(blocked.size() >= lastReported,
                qPrintable(QStringLiteral("%1 blocks read, %2 confirmed").arg(blocked.size()).arg(lastReported)));
            for (int i = 0; i < blocked.size(); ++i) {
                QCOMPARE(blocked.at(i), QStringLiteral("blocked-%1").arg(i + 1));
            }
            lastReported = blocked.size();
            settings.close();
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSafetyCrash)
#include "tst_safetycrash.moc"
