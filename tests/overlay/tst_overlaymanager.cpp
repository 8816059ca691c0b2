/*
 * Tests how the overlay manager starts, stops, merges and drops its providers, mostly against
 * ScriptedOverlayProvider objects that record their calls and report whatever addresses a test
 * hands them. manager() builds a manager with two such providers, and provider() gets one back so
 * that a test can drive it. Each test makes its own manager, and what they share is a folder with
 * two small scripts that pass for the installed tool. One test goes further and runs the real
 * daemon, when it is installed, to see that the process ends together with the manager.
 */
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "overlay/yggdrasiloverlayservice.h"
#include "scriptedoverlayprovider.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <cerrno>
#include <signal.h>

namespace {

// Serves twice: the real-daemon test is skipped unless this file is executable, and its folder
// becomes the manager's search path.
const QString Daemon = QStringLiteral("/usr/sbin/yggdrasil");

// Signal 0 delivers nothing and only asks whether the process could be signalled. A failure other
// than ESRCH, such as EPERM, still means the process is there. An ended child that nobody has
// waited for counts as existing too.
bool processExists(qint64 processId)
{
    return ::kill(pid_t(processId), 0) == 0 || errno != ESRCH;
}

} // namespace

class TestOverlayManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_system;

    std::unique_ptr<OverlayManager> manager(bool toolInstalled)
    {
        auto overlay = std::make_unique<OverlayManager>();
        overlay->toolManager()->setSystemSearchPaths(toolInstalled ? QStringList { m_system.path() } : QStringList());
        // Without an installed tool the release lookup goes nowhere and fails at once.
        overlay->toolManager()->setMetadataUrl(QStringLiteral("yggdrasil"), QStringLiteral("http://192.0.2.1/x"));
        for (const QString& id : { QStringLiteral("yggdrasil"), QStringLiteral("second") }) {
            // Registering under the id yggdrasil puts the scripted provider where the real service
            // would be. The id doubles as the display name.
            overlay->registerProvider(
                id, id, [id](QObject* parent) -> OverlayService* { return new ScriptedOverlayProvider(id, {}, parent); });
        }
        return overlay;
    }

    // The cast is unchecked, so this fits only managers made by manager(), whose two ids both
    // create a ScriptedOverlayProvider.
    static ScriptedOverlayProvider* provider(OverlayManager& overlay, const QString& id)
    {
        return static_cast<ScriptedOverlayProvider*>(overlay.serviceForProvider(id));
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char* name : { "yggdrasil", "yggdrasilctl" }) {
            QVERIFY(ZirovaTest::writeFileBytes(m_system.filePath(name), "#!/bin/sh\n"));
            // The owner's execute bit matters here, since the scripts have to pass for the tool's
            // executables. Nothing in these tests depends on what they do when run.
            QFile::setPermissions(m_system.filePath(name), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
    }

    void installedToolPathsReachTheProviderAndItStarts()
    {
        auto overlay = manager(true);
        // The list names yggdrasil twice and adds an id nobody registered. The provider must still
        // start just once, while enabledProviders() returns the list exactly as given.
        overlay->initialize({ "yggdrasil", "yggdrasil", "unknown" }, { { "yggdrasil", QJsonObject { { "a", 1 } } } });
        ScriptedOverlayProvider* ygg = provider(*overlay, "yggdrasil");
        QVERIFY(ygg);
        QCOMPARE(ygg->starts, 1);
        QVERIFY(overlay->hasRunningProvider());
        QCOMPARE(overlay->enabledProviders(), (QStringList { "yggdrasil", "yggdrasil", "unknown" }));
        // Each listing configures it, and the tool's executables come after the settings.
        QVERIFY(ygg->configurations.contains(QJsonObject { { "a", 1 } }));
        QCOMPARE(ygg->configurations.last().value("binaryPath").toString(), m_system.filePath("yggdrasil"));
        QCOMPARE(ygg->configurations.last().value("ctlBinaryPath").toString(), m_system.filePath("yggdrasilctl"));
        QVERIFY(!overlay->isProviderWaitingOnTools("yggdrasil"));
    }

    void providerWaitsForItsTool()
    {
        auto overlay = manager(false);
        // The spy is attached before initialize(), so a failure reported during that call is not
        // missed.
        QSignalSpy states(overlay.get(), &OverlayControl::overlayProviderStateChanged);
        overlay->initialize({ "yggdrasil" }, {});
        QVERIFY(overlay->isProviderWaitingOnTools("yggdrasil"));
        QCOMPARE(provider(*overlay, "yggdrasil")->starts, 0);
        // The tool's failure reaches the listeners as the provider's error.
        QTRY_VERIFY(!states.isEmpty());
        QCOMPARE(states.last().at(1).toInt(), int(OverlayService::Error));
        // Asking again must not get round the missing tool: the start count stays at 0.
        overlay->startEnabledProviders();
        QCOMPARE(provider(*overlay, "yggdrasil")->starts, 0);
    }

    void addressesAreMergedSortedAndOnlyChangesReported()
    {
        auto overlay = manager(true);
        overlay->initialize({ "yggdrasil", "second" }, {});
        // Both spies are made after initialize(), so signals from the start itself do not enter
        // the counts below.
        QSignalSpy merged(overlay.get(), &OverlayControl::overlayAddressesChanged);
        QSignalSpy perProvider(overlay.get(), &OverlayManager::overlayProviderAddressesChanged);
        provider(*overlay, "yggdrasil")->report({ "b", "a" });
        // The reports {b, a} and {a, ""} merge to {a, b}: the empty text is dropped and the
        // repeated a is listed once. The merged list was already {a, b} after the first report, so
        // the second one sends no merged signal.
        provider(*overlay, "second")->report({ "a", "" });
        QCOMPARE(overlay->activeAddresses(), (QStringList { "a", "b" }));
        QCOMPARE(merged.size(), 1);
        // The second provider now has only b, but the first still supplies a, so the merged list
        // is unchanged. The per-provider signal counts every report: 3 against 1.
        provider(*overlay, "second")->report({ "b" });
        QCOMPARE(merged.size(), 1);
        QCOMPARE(perProvider.size(), 3);
        QCOMPARE(overlay->addressesForProvider("second"), QStringList { "b" });

        overlay->stopAllProviders();
        QCOMPARE(merged.last().at(0).toStringList(), QStringList());
        QVERIFY(!overlay->hasRunningProvider());
        // Stopped providers stay active; a new list detaches the ones no longer named.
        QVERIFY(overlay->serviceForProvider("second"));
        overlay->initialize({ "yggdrasil" }, {});
        QVERIFY(!overlay->serviceForProvider("second"));
        // A provider that has been detached no longer has a service to ask, and its state reads as
        // Stopped.
        QCOMPARE(overlay->providerState("second"), OverlayService::Stopped);
    }

    void peerEnrolmentNeedsARunningProvider()
    {
        auto overlay = manager(true);
        QString error;
        // The refusals are checked in turn: before initialize() the provider is not active, after
        // stopAllProviders() it is active but not running, and once running it answers for itself.
        QVERIFY(!overlay->addPeerEndpoint("yggdrasil", "tcp://10.0.0.1:1", &error));
        QCOMPARE(error, QStringLiteral("Overlay provider yggdrasil is not active."));
        overlay->initialize({ "yggdrasil" }, {});
        overlay->stopAllProviders();
        QVERIFY(!overlay->addPeerEndpoint("yggdrasil", "tcp://10.0.0.1:1", &error));
        QCOMPARE(error, QStringLiteral("Overlay provider yggdrasil is not currently running."));
        // Callers may pass no error text; the refusal then comes through the return value alone.
        QVERIFY(!overlay->addPeerEndpoint("yggdrasil", "tcp://10.0.0.1:1", nullptr));
        overlay->startEnabledProviders();
        // The counting provider keeps the base refusal.
        QVERIFY(!overlay->addPeerEndpoint("yggdrasil", "tcp://10.0.0.1:1", &error));
        QCOMPARE(error, QStringLiteral("Overlay provider Scripted Overlay does not support manual peer enrollment."));
    }

    // The daemon is started from a thread of its own; the node going away must still take it
    // along, with no daemon left running behind.
    void daemonEndsWithTheManager()
    {
        if (!QFileInfo(Daemon).isExecutable()) {
            QSKIP("Debian's yggdrasil package is not installed");
        }
        QTemporaryDir folder;
        // Made directly and not through manager(), so no scripted provider is registered and the
        // id leads to the real service. The qobject_cast below checks that.
        auto overlay = std::make_unique<OverlayManager>();
        overlay->toolManager()->setSystemSearchPaths({ QFileInfo(Daemon).absolutePath() });
        overlay->initialize({ "yggdrasil" },
            { { "yggdrasil",
                QJsonObject { { "configPath", folder.filePath("yggdrasil.conf") }, { "ifName", "none" },
                    { "autoBootstrapPeers", false } } } });
        auto* daemon = qobject_cast<YggdrasilOverlayService*>(overlay->serviceForProvider("yggdrasil"));
        QVERIFY(daemon);
        QTRY_VERIFY_WITH_TIMEOUT(daemon->isRunning(), 15000);
        // The id is read while the manager lives, because the service must not be asked for
        // anything after the reset.
        const qint64 processId = daemon->daemonProcessId();
        QVERIFY(processId > 0);
        QVERIFY(processExists(processId));
        overlay.reset();
        // Checked at once, with no waiting. The destructor therefore has to end the daemon and
        // collect its exit before it returns; an uncollected child would still be found.
        QVERIFY(!processExists(processId));
    }

    void emptyStopStillReports()
    {
        OverlayManager overlay;
        QSignalSpy addresses(&overlay, &OverlayControl::overlayAddressesChanged);
        QSignalSpy availability(&overlay, &OverlayControl::overlayAvailabilityChanged);
        // Nothing was enabled, so no provider changes state, yet listeners are still told once
        // about addresses and once about availability.
        overlay.stopAllProviders();
        QCOMPARE(addresses.size(), 1);
        QCOMPARE(availability.size(), 1);
        // An unknown id comes back as its own display name.
        QCOMPARE(overlay.providerDisplayName("nothing"), QStringLiteral("nothing"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestOverlayManager)
#include "tst_overlaymanager.moc"
