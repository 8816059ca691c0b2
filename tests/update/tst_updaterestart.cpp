// "Restart Now" after an installed update reaches the relaunch layer: the application ends and
// starts again. The test runs the page in a child process, which answers the restart question
// and quits; the relaunched copy only leaves a mark and ends.
#include "../ui/scriptedprompts.h"
#include "loopbacknode.h"
#include "ui/settings/userpreferencespage.h"
#include "update/updatemanager.h"
#include "zirovatest.h"

#include <QProcess>

#include <memory>

namespace {

const char* s_markerVariable = "ZIROVA_RESTART_MARKER";

} // namespace

class TestUpdateRestart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void restartNowStartsTheApplicationAgain()
    {
        const QString marker = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("relaunched"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZIROVA_TEST_SHARED_ENVIRONMENT"), QStringLiteral("1"));
        environment.insert(QLatin1String(s_markerVariable), marker);
        child.setProcessEnvironment(environment);
        // Into a file: the relaunched copy inherits the output and must not write to a closed pipe.
        const QString log = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("child.log"));
        child.setStandardOutputFile(log);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("answerRestartNow") });
        QVERIFY(child.waitForFinished(30000));
        QVERIFY2(child.exitCode() == 0, ZirovaTest::readFileBytes(log).constData());
        // The copy started after the child ended leaves its mark.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 20000);
        QCOMPARE(ZirovaTest::readFileBytes(marker), QByteArray("relaunched"));
    }

    // Runs only in the child of restartNowStartsTheApplicationAgain.
    void answerRestartNow()
    {
        const QString marker = qEnvironmentVariable(s_markerVariable);
        if (marker.isEmpty()) {
            QSKIP("Runs as the child of restartNowStartsTheApplicationAgain");
        }
        const QString started = marker + QStringLiteral(".first");
        if (QFileInfo::exists(started)) {
            // The relaunched copy.
            QVERIFY(ZirovaTest::writeFileBytes(marker, "relaunched"));
            return;
        }
        QVERIFY(ZirovaTest::writeFileBytes(started, "first"));
        const QString folder = qEnvironmentVariable("HOME") + QStringLiteral("/installation");
        QDir().mkpath(folder);
        NetworkServiceFactories factories;
        factories.updateManager = [folder](NetworkManager* network) -> UpdateService* {
            return new UpdateManager(network, network, folder);
        };
        NetworkManager::setServiceFactories(factories);
        LoopbackNode node(QStringLiteral("bob"));
        NetworkManager::setServiceFactories({});
        auto* manager = qobject_cast<UpdateManager*>(node.manager().getUpdateManager());
        QVERIFY(manager);
        ScriptedPrompts prompts;
        prompts.answers = { QStringLiteral("0") };
        UserPreferencesPage page(&node.manager(), nullptr, &prompts);
        Q_EMIT manager->updateComplete(QStringLiteral("Update installed successfully."));
        QCOMPARE(prompts.last().title, QStringLiteral("Update Complete"));
        // The relaunch was arranged (a failure would be reported as an update error); the
        // copy starts once this process has ended.
        QTest::qWait(300);
        QVERIFY(!prompts.titles().contains(QStringLiteral("Update Error")));
    }
};

ZIROVA_TEST_GUI_MAIN(TestUpdateRestart)
#include "tst_updaterestart.moc"
