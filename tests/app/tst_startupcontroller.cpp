/*
 * Tests the start-up sequence, which a StartupController works through stage by stage from the
 * event loop: its order and progress, its single run, the recognition of a first run and a data
 * folder that cannot be created. start() only sets it going, so the tests turn the event loop
 * until isFinished(). Each test uses a folder of its own under m_directory, since a folder used
 * before no longer counts as a first run.
 */
#include "app/applicationsetup.h"
#include "app/splashscreen.h"
#include "app/startupcontroller.h"
#include "core/datapathmanager.h"

#include "zirovatest.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

class TestStartupController : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;

private Q_SLOTS:
    void stagesRunInOrderThenReady()
    {
        StartupController controller;
        controller.setDataDirectory(m_directory.filePath(QStringLiteral("order")));

        QStringList events;
        QList<int> percents;
        connect(&controller, &StartupController::stageChanged, this,
            [&](int stage, const QString& text, int percent) {
                // Within a lambda QVERIFY leaves only the lambda; the failure is still recorded
                // for the test.
                QVERIFY(!text.isEmpty());
                events << QStringLiteral("stage %1").arg(stage);
                percents << percent;
            });
        connect(&controller, &StartupController::readyForAuthentication, this,
            [&] { events << QStringLiteral("ready"); });

        controller.start();
        // Every stage runs from the event loop, never inside start().
        QVERIFY(events.isEmpty());
        QVERIFY(controller.isRunning());

        // Out of the box no stage waits for a timer: a few turns of the event loop, with no
        // sleeping between them, finish the whole start-up.
        for (int turn = 0; turn < 20 && !controller.isFinished(); ++turn) {
            QCoreApplication::processEvents();
        }
        QVERIFY(controller.isFinished());
        QCOMPARE(events,
            QStringList({ "stage 0", "stage 1", "stage 2", "stage 3", "stage 4", "stage 5", "ready" }));
        // Strictly rising: two stages with the same percentage would fail. Together with the check
        // for 100 below, this means that 100 is reached only at the last stage.
        for (int index = 1; index < percents.size(); ++index) {
            QVERIFY(percents.at(index) > percents.at(index - 1));
        }
        QCOMPARE(percents.last(), 100);
        QVERIFY(!controller.isRunning());
    }

    void startTwiceRunsOnce()
    {
        StartupController controller;
        controller.setDataDirectory(m_directory.filePath(QStringLiteral("twice")));
        controller.setStageInterval(0);
        QSignalSpy ready(&controller, &StartupController::readyForAuthentication);
        QSignalSpy stages(&controller, &StartupController::stageChanged);

        // The second call comes while the sequence runs, the third after it has finished. Neither
        // may start it again.
        controller.start();
        controller.start();
        QTRY_COMPARE(ready.count(), 1);
        controller.start();
        // A wrongly repeated sequence would send its signals from the event loop, after start()
        // has returned, so it gets time to show itself.
        QTest::qWait(50);
        QCOMPARE(ready.count(), 1);
        // One signal for each stage and one for the closing "Ready". The test above sees stages 0
        // to 5, which makes six signals for a StageCount of five.
        QCOMPARE(stages.count(), StartupController::StageCount + 1);
    }

    void firstRunIsRecognisedOnce()
    {
        const QString dataDirectory = m_directory.filePath(QStringLiteral("first-run"));
        // Each pass has a new controller on the same folder, so the knowledge of the first run
        // must come from the disk and not from the object.
        for (const bool expectFirstRun : { true, false }) {
            StartupController controller;
            controller.setDataDirectory(dataDirectory);
            controller.setStageInterval(0);
            controller.start();
            QTRY_VERIFY(controller.isFinished());
            QCOMPARE(controller.isFirstRun(), expectFirstRun);
            QVERIFY(controller.storageReady());
            QVERIFY(QFileInfo(dataDirectory).isDir());
        }
    }

    void relocatedLedgerFolderStillShowsTheFirstRun()
    {
        const QString relocated = m_directory.filePath(QStringLiteral("relocated/ledger"));
        DataPathManager* paths = DataPathManager::createInstance(nullptr);
        paths->setOverride(DataPathManager::BlockchainData, relocated);

        // Asked while the override is in force, since the answer has to follow it to the relocated
        // folder.
        const QString marker = ApplicationSetup::firstRunMarkerDirectory();
        // Noted before the start, because the controller creates the folder. Had asking for the
        // path already created it, the first run would look like a later one.
        const bool existedBefore = QFileInfo::exists(relocated);
        StartupController controller;
        controller.setDataDirectory(marker);
        controller.setStageInterval(0);
        controller.start();
        QTRY_VERIFY(controller.isFinished());
        // Undone before the comparisons below: a failing one leaves the test at once, and the
        // override would reach later tests.
        paths->clearAllOverrides();
        delete paths;

        QCOMPARE(marker, relocated);
        QVERIFY(!existedBefore);
        QVERIFY(controller.isFirstRun());
    }

    void unwritableStorageStillReachesReady()
    {
        // A plain file where the folder should be: the folder can never be created.
        const QString blocker = m_directory.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        StartupController controller;
        controller.setDataDirectory(blocker + QStringLiteral("/data"));
        controller.setStageInterval(0);
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Cannot create the data directory")));
        controller.start();
        // A storage failure must not halt the sequence; it is reported through storageReady()
        // only.
        QTRY_VERIFY(controller.isFinished());
        QVERIFY(!controller.storageReady());
    }

    void splashFollowsTheStages()
    {
        StartupController controller;
        controller.setDataDirectory(m_directory.filePath(QStringLiteral("splash")));
        controller.setStageInterval(0);
        SplashScreen splash;
        // Connected before the recorder below. Qt calls slots in the order of their connection, so
        // splash.percent() already shows the value of the same signal when it is recorded.
        connect(&controller, &StartupController::stageChanged, &splash, &SplashScreen::showStage);
        splash.show();

        QList<int> seen;
        connect(&controller, &StartupController::stageChanged, this,
            [&](int, const QString&, int) { seen << splash.percent(); });
        controller.start();
        QTRY_VERIFY(controller.isFinished());

        QCOMPARE(seen.size(), StartupController::StageCount + 1);
        QCOMPARE(splash.percent(), 100);
        QCOMPARE(splash.stageText(), QStringLiteral("Ready"));
        QCOMPARE(splash.message(), QStringLiteral("Ready"));
        // grab() renders the widget, so the painting code runs as well.
        QVERIFY(!splash.grab().isNull());
    }
};

ZIROVA_TEST_GUI_MAIN(TestStartupController)
#include "tst_startupcontroller.moc"
