/*
 * Checks which overlay settings the network manager stores, repairs and reads back, with each
 * NetworkManager object standing for one run of the node. A test typically writes or changes
 * settings in an inner block, lets that manager go out of scope, and looks at what the next one
 * makes of them. initTestCase() comes first because it installs the service factory and lets the
 * secure store make its key. The store is shared by all tests, so each inherits what earlier ones
 * left behind.
 */
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "network/networkservicefactories.h"
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "scriptedoverlayprovider.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

// Sees only a configuration held as an object. Stored text would turn into a JSON string, whose
// toObject() is empty, and every member would then read as its default.
QJsonObject storedYggdrasil(NetworkManager& network)
{
    const QVariant stored = network.secureSettings()->getSecureValue(QStringLiteral("overlay.config"));
    return QJsonValue::fromVariant(stored).toObject().value("yggdrasil").toObject();
}

} // namespace

// The network manager's overlay settings, across runs of one user's node.
class TestOverlaySettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_system;

private Q_SLOTS:
    void initTestCase()
    {
        // Stand-ins of the system package, so that the provider is not held back for its tool.
        for (const char* name : { "yggdrasil", "yggdrasilctl" }) {
            QVERIFY(ZirovaTest::writeFileBytes(m_system.filePath(name), "#!/bin/sh\n"));
            QFile::setPermissions(m_system.filePath(name), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        NetworkServiceFactories factories;
        const QString system = m_system.path();
        // The path is captured by value because the factory is kept and called for every
        // NetworkManager made later, long after this function has returned.
        factories.overlayManager = [system](NetworkManager* network) -> OverlayControl* {
            auto* manager = new OverlayManager(network);
            manager->toolManager()->setSystemSearchPaths({ system });
            // Takes the place of the real service, so switching the overlay on in these tests
            // never launches a daemon.
            manager->registerProvider(QStringLiteral("yggdrasil"), QStringLiteral("Idle"),
                [](QObject* parent) -> OverlayService* { return new ScriptedOverlayProvider("yggdrasil", {}, parent); });
            return manager;
        };
        // Has to happen before the first NetworkManager exists, or that one would be built without
        // the scripted provider.
        NetworkManager::setServiceFactories(factories);
        // The first run makes the key; nothing can be stored before it exists.
        NetworkManager first;
        QCOMPARE(first.secureSettings()->keyStatus(), int(SecureSettingsManager::NewKeyGenerated));
    }

    void listenerPortIsAssignedOnceAndKept()
    {
        // Declared outside the block so that the value outlives the first manager; the second is
        // made only after the first is gone and has to take the port from the store.
        int port = 0;
        {
            NetworkManager network;
            QCOMPARE(network.secureSettings()->keyStatus(), int(SecureSettingsManager::ExistingKeyLoaded));
            const QJsonObject yggdrasil = storedYggdrasil(network);
            port = yggdrasil.value("listenerPort").toInt();
            QVERIFY(port >= 45000 && port <= 65000);
            QCOMPARE(yggdrasil.value("autoGenerateConfig").toBool(false), true);
            QCOMPARE(network.secureSettings()->getSecureValue("overlay.providers").toStringList(),
                QStringList { "yggdrasil" });
        }
        NetworkManager again;
        QCOMPARE(storedYggdrasil(again).value("listenerPort").toInt(), port);
    }

    // The usable row holds the number 50000. The text row holds the same digits as a string, which
    // shows that the type counts and not only the value.
    void unusableStoredValuesAreReplaced_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("zero") << QJsonValue(0) << false;
        QTest::newRow("too large") << QJsonValue(70000) << false;
        QTest::newRow("text") << QJsonValue("50000") << false;
        QTest::newRow("fine") << QJsonValue(50000) << true;
    }

    void unusableStoredValuesAreReplaced()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, kept);
        {
            NetworkManager network;
            SecureSettingsManager* store = network.secureSettings();
            // autoGenerateConfig is set to false, the opposite of what a new configuration gets.
            // Finding it still false afterwards shows that replacing the port leaves its
            // neighbours alone.
            store->setSecureValue("overlay.config",
                QJsonObject { { "yggdrasil", QJsonObject { { "listenerPort", stored }, { "autoGenerateConfig", false } } } });
            // An emptied provider list is filled again too: the next run must list yggdrasil.
            store->setSecureValue("overlay.providers", QStringList());
            // Written out before this manager goes away, since the next one has to find exactly
            // these values.
            store->sync();
        }
        NetworkManager network;
        const QJsonObject yggdrasil = storedYggdrasil(network);
        const int port = yggdrasil.value("listenerPort").toInt();
        QVERIFY(port >= 45000 && port <= 65000);
        // Both parts are needed to tell kept from replaced: the port must be 50000 and be stored
        // as a number. For the zero row, for instance, a new port such as 51234 gives false, as
        // expected.
        QCOMPARE(port == 50000 && yggdrasil.value("listenerPort").isDouble(), kept);
        QCOMPARE(yggdrasil.value("autoGenerateConfig").toBool(true), false);
        QCOMPARE(network.secureSettings()->getSecureValue("overlay.providers").toStringList(), QStringList { "yggdrasil" });
    }

    // The configuration is kept as an object, or as the JSON text of one; anything else is
    // read as no configuration, and the listener port is drawn anew.
    void storedConfigurationForms_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("keptPort");
        QTest::newRow("object") << QVariant::fromValue(
            QJsonObject { { "yggdrasil", QJsonObject { { "listenerPort", 50001 } } } }) << 50001;
        // Port 50002 has to be found by storedYggdrasil(), which reads objects only, so this row
        // also shows that the text form is stored back as an object.
        QTest::newRow("text of an object") << QVariant(QStringLiteral("{\"yggdrasil\":{\"listenerPort\":50002}}"))
                                           << 50002;
        QTest::newRow("text that is no JSON") << QVariant(QStringLiteral("{yggdrasil: 50003")) << 0;
        QTest::newRow("text of an array") << QVariant(QStringLiteral("[50004]")) << 0;
        QTest::newRow("a number") << QVariant(50005) << 0;
        QTest::newRow("yggdrasil not an object")
            << QVariant::fromValue(QJsonObject { { "yggdrasil", 50006 } }) << 0;
    }

    void storedConfigurationForms()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, keptPort);
        {
            NetworkManager network;
            network.secureSettings()->setSecureValue("overlay.config", stored);
            network.secureSettings()->sync();
        }
        NetworkManager network;
        const QJsonObject yggdrasil = storedYggdrasil(network);
        const int port = yggdrasil.value("listenerPort").toInt();
        // A keptPort of 0 marks the rows whose stored value is unusable; for those only the range
        // can be checked, as the new port is not known beforehand.
        if (keptPort != 0) {
            QCOMPARE(port, keptPort);
        } else {
            QVERIFY(port >= 45000 && port <= 65000);
        }
        // No row stores this member, so it must be filled in as true even where the port was kept.
        QCOMPARE(yggdrasil.value("autoGenerateConfig").toBool(false), true);
    }

    void switchStartsStopsAndRemembers()
    {
        {
            NetworkManager network;
            QVERIFY(!network.isOverlayEnabled()); // off while the environment says so
            QSignalSpy switched(&network, &NetworkManager::overlayEnabledChanged);
            QSignalSpy metadata(&network, &NetworkManager::overlayMetadataChanged);
            network.setOverlayEnabled(true);
            QCOMPARE(switched.size(), 1);
            QVERIFY(network.isOverlayAvailable());
            auto* overlay = qobject_cast<OverlayManager*>(network.overlayManager());
            // The cast relies on the factory from initTestCase(). The provider lives no longer
            // than its manager, so it is used only inside this block.
            auto* provider = static_cast<ScriptedOverlayProvider*>(overlay->serviceForProvider("yggdrasil"));
            QCOMPARE(provider->starts, 1);
            QVERIFY(!metadata.isEmpty());
            // The same value again only retries providers that do not run.
            network.setOverlayEnabled(true);
            QCOMPARE(switched.size(), 1);
            // Still 1, because the provider is already running and the retry has nothing to start.
            QCOMPARE(provider->starts, 1);
        }
        // The environment is the same as for the first manager, which began switched off. This one
        // begins switched on, so the stored choice takes precedence.
        NetworkManager later;
        QVERIFY(later.isOverlayEnabled());
        QVERIFY(later.isOverlayAvailable());
        later.setOverlayEnabled(false);
        QVERIFY(!later.isOverlayAvailable());
        // Switching off has to withdraw the addresses as well, or others would be told of ones
        // that no longer work.
        QVERIFY(later.overlayAddresses().isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestOverlaySettings)
#include "tst_overlaysettings.moc"
