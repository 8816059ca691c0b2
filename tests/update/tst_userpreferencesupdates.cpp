// The User page's update group against a real update manager and a peer offering a newer
// signed release over real loopback sessions: check, install with progress, pause, resume and
// cancel from the download window, the restart question, and the developer-mode switch.
#include "core/releasekeyconfig.h"
#include "core/securesettingsmanager.h"
#include "loopbacknode.h"
#include "offeringpeer.h"
#include "../ui/scriptedprompts.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"
#include "ui/update/updatedownloadwindow.h"
#include "update/binaryswitcher.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <memory>

namespace {

QMap<QString, QByteArray> releaseFiles()
{
    return { { "zirova", OfferingPeer::pattern(3 * int(UpdateDownload::ChunkSize) + 99, 'n') },
        { "lib/libshared.so", OfferingPeer::pattern(7000, 's') } };
}

// The node being updated (its network manager carries the real update manager) and the peer
// that offers the next release.
struct UpdateLab
{
    QTemporaryDir releaseDir;
    QTemporaryDir installation;
    QTemporaryDir cache;
    std::unique_ptr<LoopbackNode> offering;
    std::unique_ptr<LoopbackNode> node;
    std::unique_ptr<OfferingPeer> peer;
    ScriptedPrompts prompts;
    std::unique_ptr<UserPreferencesPage> page;

    UpdateManager* manager() const
    {
        return qobject_cast<UpdateManager*>(node->manager().getUpdateManager());
    }

    bool start(const OpenSslReleaseKey& key)
    {
        const ReleaseFixture release = ReleaseFixture::make(releaseDir.path(), OfferingPeer::nextVersion(),
            releaseFiles(), key, QStringLiteral("next"));
        ZirovaTest::writeFileBytes(installation.filePath("zirova"), "old build");
        offering = std::make_unique<LoopbackNode>(QStringLiteral("alice"));
        const QString folder = installation.path();
        NetworkServiceFactories factories;
        factories.updateManager = [folder](NetworkManager* network) -> UpdateService* {
            return new UpdateManager(network, network, folder);
        };
        NetworkManager::setServiceFactories(factories);
        node = std::make_unique<LoopbackNode>(QStringLiteral("bob"));
        NetworkManager::setServiceFactories({});
        if (!manager()) {
            return false;
        }
        manager()->setUpdateCacheDirectory(cache.path());
        peer = std::make_unique<OfferingPeer>(*offering, release, key);
        node->dial(*offering);
        if (!node->waitForPeer(offering->userId(), true) || !offering->waitForPeer(node->userId(), true)) {
            return false;
        }
        page = std::make_unique<UserPreferencesPage>(&node->manager(), nullptr, &prompts);
        return true;
    }

    void announce() { peer->announce(offering->manager().resolvePeerKey(node->userId())); }
};

QStringList& loggedLines()
{
    static QStringList lines;
    return lines;
}

void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    loggedLines().append(message);
}

QStringList intervalLines()
{
    QStringList lines;
    for (const QString& line : std::as_const(loggedLines())) {
        if (line.startsWith(QLatin1String("[UpdateManager] Update check interval changed to"))) {
            lines << line;
        }
    }
    return lines;
}

} // namespace

class TestUserPreferencesUpdates : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_key;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    }

    void checksInstallsWithProgressAndPausesResumes()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        const UserPreferencesForm& ui = *lab.page->form();
        QCOMPARE(ui.updateStatusLabel->text(), QStringLiteral("Up to date"));
        QVERIFY(ui.installUpdateButton->isHidden());

        lab.announce();
        // Through the network manager, as other components ask.
        QTRY_VERIFY_WITH_TIMEOUT(lab.node->manager().hasUpdateAvailable(), 5000);
        ui.checkUpdatesButton->click();
        QVERIFY(!ui.checkUpdatesButton->isEnabled());
        QCOMPARE(ui.updateStatusLabel->text(), QStringLiteral("Checking for updates..."));
        QTRY_VERIFY_WITH_TIMEOUT(ui.checkUpdatesButton->isEnabled(), 5000);
        const QString next = OfferingPeer::nextVersion().toString();
        QCOMPARE(ui.updateStatusLabel->text(), QStringLiteral("Update available: v%1").arg(next));
        QCOMPARE(ui.updateStatusLabel->styleSheet(), QStringLiteral("color: green;"));
        QVERIFY(!ui.installUpdateButton->isHidden());

        // The peer answers two chunks and then goes quiet: the window shows what arrived.
        lab.peer->chunkAnswerLimit = 2;
        lab.prompts.answers = { QStringLiteral("yes") };
        ui.installUpdateButton->click();
        QCOMPARE(lab.prompts.last().title, QStringLiteral("Install Update"));
        QTRY_VERIFY_WITH_TIMEOUT(lab.page->downloadWindow() && lab.page->downloadWindow()->isVisible(), 5000);
        UpdateDownloadWindow* window = lab.page->downloadWindow();
        QTRY_COMPARE_WITH_TIMEOUT(lab.peer->chunksAnswered, 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(window->overallProgress()->value() > 0, 5000);
        QVERIFY(window->fileTable()->rowCount() >= 1);

        // Pause, then resume from the window: the update manager asks for the chunks again.
        window->pauseButton()->click();
        QVERIFY(window->isPaused());
        const int requestsBeforeResume = lab.peer->fileRequests;
        lab.peer->chunkAnswerLimit = -1;
        window->pauseButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(lab.peer->fileRequests > requestsBeforeResume, 5000);

        // The release is installed; with automatic updates off the user is asked to restart.
        lab.prompts.answers = { QStringLiteral("1") };
        QTRY_VERIFY_WITH_TIMEOUT(lab.prompts.titles().contains(QStringLiteral("Restart Required")), 15000);
        QVERIFY(lab.prompts.titles().contains(QStringLiteral("Update Complete")));
        QCOMPARE(ZirovaTest::readFileBytes(lab.installation.filePath("zirova")), releaseFiles().value("zirova"));
        QCOMPARE(window->overallProgress()->value(), 100);
    }

    void cancelFromTheWindowStopsTheDownload()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        lab.announce();
        // The offer comes first, the verified release with its files a moment later; only then
        // is there something to install.
        QTRY_VERIFY_WITH_TIMEOUT(
            lab.manager()->hasUpdateAvailable() && !lab.manager()->pendingUpdate().files.isEmpty(), 5000);
        lab.page->refreshPage();
        lab.peer->chunkAnswerLimit = 1;
        lab.prompts.answers = { QStringLiteral("yes") };
        lab.page->form()->installUpdateButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(lab.manager()->isDownloading() && lab.page->downloadWindow(), 5000);
        lab.prompts.answers = { QStringLiteral("yes") };
        lab.page->downloadWindow()->cancelButton()->click();
        QCOMPARE(lab.prompts.last().title, QStringLiteral("Cancel Download"));
        QVERIFY(!lab.manager()->isDownloading());
        QCOMPARE(ZirovaTest::readFileBytes(lab.installation.filePath("zirova")), QByteArray("old build"));
    }

    void oneErrorBoxPerErrorHoweverOftenThePageLoads()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        for (int visit = 0; visit < 5; ++visit) {
            lab.page->refreshPage();
        }
        lab.prompts.shown.clear();
        // Nothing to install: the update manager reports it once, and once it is shown.
        lab.node->manager().installAvailableUpdate();
        QCOMPARE(lab.prompts.titles(), QStringList { QStringLiteral("Update Error") });
    }

    // A release a peer offers on its own and this node refuses is nothing whoever sits at the
    // computer (a child, say) can act on: no box comes up, and the update section, where the
    // computer's updates are looked after, says what was refused, also when opened later.
    void aRefusedOfferIsNotedInTheUpdateSectionWithoutABox()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        lab.page->refreshPage();
        QVERIFY(lab.page->form()->refusedOfferLabel->isHidden());
        lab.prompts.shown.clear();
        lab.peer->fault = Fault::ForeignKey;
        QSignalSpy refused(lab.manager(), &UpdateManager::offerRefused);
        lab.announce();
        QVERIFY(refused.wait(5000));
        QVERIFY2(lab.prompts.shown.isEmpty(), qPrintable(lab.prompts.titles().join(QLatin1Char(','))));
        const auto noticeIn = [](UserPreferencesPage& page) {
            page.refreshPage();
            const QLabel* notice = page.form()->refusedOfferLabel;
            return notice->isHidden() ? QString() : notice->text();
        };
        QVERIFY2(noticeIn(*lab.page).contains(QLatin1String("does not match the release key")), qPrintable(noticeIn(*lab.page)));
        UserPreferencesPage later(&lab.node->manager(), nullptr, &lab.prompts);
        QCOMPARE(noticeIn(later), noticeIn(*lab.page));
        QVERIFY(lab.prompts.shown.isEmpty());
    }

    void theUpdateManagerHearsTheStoredIntervalOnlyWhenItChanges()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        lab.page.reset();
        lab.node->manager().secureSettings()->setSecureValue(QStringLiteral("peersWindow/refreshInterval"), 60);
        loggedLines().clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordingHandler);
        lab.page = std::make_unique<UserPreferencesPage>(&lab.node->manager(), nullptr, &lab.prompts);
        for (int visit = 0; visit < 3; ++visit) {
            lab.page->refreshPage();
        }
        lab.page->form()->refreshIntervalSpinBox->setValue(90);
        qInstallMessageHandler(previous);
        // Never the form's 15: the stored value once, then the user's change.
        QCOMPARE(intervalLines(),
            (QStringList { QStringLiteral("[UpdateManager] Update check interval changed to 60 seconds"),
                QStringLiteral("[UpdateManager] Update check interval changed to 90 seconds") }));
    }

    void theDeveloperSwitchFetchesAMissingBuildOrPutsTheModeBack()
    {
        UpdateLab lab;
        QVERIFY(lab.start(m_key));
        SecureSettingsManager* store = lab.node->manager().secureSettings();
        QCheckBox* developer = lab.page->form()->developerModeCheckBox;
        QVERIFY(!developer->isChecked());

        // Declining the question changes nothing.
        lab.prompts.answers = { QStringLiteral("no") };
        developer->setChecked(true);
        QVERIFY(!developer->isChecked());
        QVERIFY(!store->getSecureValue(QStringLiteral("developer_mode"), false).toBool());

        // The debug build is not installed here and no peer serves it: it is looked for, the
        // download fails, and everything goes back.
        lab.page->binarySwitcher()->setInstallation(lab.installation.filePath("zirova"), QStringLiteral("RELEASE"));
        lab.manager()->setBinaryTrackTimings(200, 1000);
        lab.prompts.shown.clear();
        lab.prompts.answers = { QStringLiteral("yes") };
        developer->setChecked(true);
        QVERIFY(lab.page->downloadWindow() && lab.page->downloadWindow()->isVisible());
        QCOMPARE(lab.page->downloadWindow()->windowTitle(), QStringLiteral("Downloading Debug Binary"));
        QTRY_COMPARE_WITH_TIMEOUT(lab.prompts.titles(),
            (QStringList { QStringLiteral("Switch to Developer Mode?"), QStringLiteral("Download Error") }), 5000);
        QVERIFY(lab.prompts.last().text.startsWith(QStringLiteral("No peers found with DEBUG binary.")));
        QVERIFY(!developer->isChecked());
        QVERIFY(!store->getSecureValue(QStringLiteral("developer_mode"), true).toBool());
        QVERIFY(!QFileInfo::exists(lab.page->binarySwitcher()->getDebugBinaryPath()));

        // A peer serving the debug build: it is fetched, checked and switched to.
        lab.peer->buildTrack = QStringLiteral("DEBUG");
        lab.prompts.shown.clear();
        lab.prompts.answers = { QStringLiteral("yes") };
        QSignalSpy switching(lab.page->binarySwitcher(), &BinarySwitcher::aboutToRestart);
        developer->setChecked(true);
        lab.announce();
        QVERIFY(switching.wait(5000));
        const QString debugBuild = lab.page->binarySwitcher()->getDebugBinaryPath();
        QCOMPARE(ZirovaTest::readFileBytes(debugBuild), releaseFiles().value("zirova"));
        QVERIFY(QFileInfo(debugBuild).isExecutable());
        QVERIFY(developer->isChecked());
        QVERIFY(store->getSecureValue(QStringLiteral("developer_mode"), false).toBool());
        QVERIFY(!lab.page->downloadWindow());
        QCOMPARE(lab.prompts.titles(), QStringList { QStringLiteral("Switch to Developer Mode?") });
        // (The switch quits the application shortly; the relaunch waits for this test to end.)
        QFile::remove(debugBuild);
        developer->setChecked(false);
        store->setSecureValue(QStringLiteral("developer_mode"), false);

        // Already on the release track, clearing it only stores the choice.
        store->setSecureValue(QStringLiteral("developer_mode"), true);
        lab.page->refreshPage();
        QVERIFY(developer->isChecked());
        lab.prompts.shown.clear();
        developer->setChecked(false);
        QVERIFY(lab.prompts.shown.isEmpty());
        QVERIFY(!store->getSecureValue(QStringLiteral("developer_mode"), true).toBool());
    }
};

ZIROVA_TEST_GUI_MAIN(TestUserPreferencesUpdates)
#include "tst_userpreferencesupdates.moc"
