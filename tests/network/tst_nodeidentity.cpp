#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "network/networksettings.h"
#include "network/nodeidentity.h"
#include "platform/platformkeystore.h"
#include "zirovatest.h"

#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace {

// The master key of one simulated machine, kept in memory between "runs".
class MemoryKeyStore : public PlatformKeyStore
{
public:
    explicit MemoryKeyStore(std::shared_ptr<QByteArray> key)
        : m_key(std::move(key))
    { }
    QString name() const override { return QStringLiteral("memory"); }
    ReadResult readMasterKey(QByteArray& key, QString*) override
    {
        key = *m_key;
        return m_key->isEmpty() ? ReadResult::Missing : ReadResult::Loaded;
    }
    bool writeMasterKey(const QByteArray& key, QString*) override
    {
        *m_key = key;
        return true;
    }
    bool deleteMasterKey(QString*) override
    {
        m_key->clear();
        return true;
    }

private:
    std::shared_ptr<QByteArray> m_key;
};

// One run of the node's identity start-up, in the order the network manager's constructor
// follows: settings key first, then the id, then the name.
struct Run
{
    std::unique_ptr<SecureSettingsManager> store = std::make_unique<SecureSettingsManager>();
    std::unique_ptr<NodeIdentity> identity = std::make_unique<NodeIdentity>();

    Run()
    {
        identity->setSettings(store.get());
        identity->initializeUserSecurity();
        identity->setUserId(identity->loadOrGeneratePersistentUserId());
        identity->loadSavedUsername();
    }
};

} // namespace

class TestNodeIdentity : public QObject
{
    Q_OBJECT

private:
    QObject m_registryOwner;
    std::unique_ptr<QTemporaryDir> m_machine;

private Q_SLOTS:
    void initTestCase() { DataPathManager::createInstance(&m_registryOwner); }

    // Every test starts on a machine that has never run the node.
    void init()
    {
        m_machine = std::make_unique<QTemporaryDir>();
        DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, m_machine->path());
        QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings")).clear();
        auto key = std::make_shared<QByteArray>();
        SecureSettingsManager::setKeyStoreFactory(
            [key](const QString&) { return std::make_unique<MemoryKeyStore>(key); });
    }
    void cleanup() { SecureSettingsManager::setKeyStoreFactory({}); }

    void generatedIdsAreSixteenHexDigits()
    {
        const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{16}$"));
        for (int round = 0; round < 50; ++round) {
            QVERIFY(pattern.match(NodeIdentity::generateUserId()).hasMatch());
        }
    }

    void firstRunNamesTheNodeAfterItsId()
    {
        Run first;
        QCOMPARE(first.store->keyStatus(), int(SecureSettingsManager::NewKeyGenerated));
        QCOMPARE(first.identity->username(), "User_" + first.identity->userId().left(8));
        QCOMPARE(first.identity->username().size(), 13);
    }

    void idAndNameSurviveARestart()
    {
        QString userId;
        QString username;
        {
            Run first;
            userId = first.identity->userId();
            username = first.identity->username();
        }
        Run second;
        QCOMPARE(second.store->keyStatus(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(second.identity->userId(), userId);
        QCOMPARE(second.identity->username(), username);
        // The name written in the clear during the first run has moved into the encrypted store.
        QVERIFY(second.store->getPlainValue("username").toString().isEmpty());
        QCOMPARE(second.store->getSecureValue("username").toString(), username);
    }

    // A node whose settings key is settled on a worker thread starts only then, from the event
    // loop, and starts with the id and name its last run kept in the encrypted store.
    void nodeStartedAfterABackgroundKeyReadsItsEncryptedSettings()
    {
        QString userId;
        {
            NetworkManager first;
            QVERIFY(first.isStarted());
            userId = first.getNodeUserId();
            first.setUsername(QStringLiteral("carol"));
        }
        NetworkManager second(nullptr, NetworkManager::KeyLoading::InBackground);
        QSignalSpy started(&second, &NetworkManager::started);
        QVERIFY(!second.isStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.isStarted(), 20000);
        QCOMPARE(second.secureSettings()->keyStatus(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(second.getNodeUserId(), userId);
        QCOMPARE(second.getUsername(), QStringLiteral("carol"));
        QCOMPARE(started.size(), 1);
    }

    void renamingToTheSameNameDoesNothing()
    {
        Run run;
        QSignalSpy loaded(run.identity.get(), &NodeIdentity::usernameLoaded);
        QVERIFY(!run.identity->setUsername(run.identity->username()));
        QVERIFY(run.identity->setUsername(QStringLiteral("carol")));
        QCOMPARE(loaded.count(), 1);
    }

    void accountReplacesTheAnnouncedId()
    {
        Run run;
        const QString nodeId = run.identity->userId();
        QVERIFY(!run.identity->setAccount(QStringLiteral("a1a1a1a1a1a1a1a1"), ZirovaCrypto::KeyPair()));
        QCOMPARE(run.identity->announcedUserId(), nodeId);
        QVERIFY(run.identity->setAccount(
            QStringLiteral("a1a1a1a1a1a1a1a1"), ZirovaTest::fixtureKeyPair("alice")));
        QCOMPARE(run.identity->announcedUserId(), QString("a1a1a1a1a1a1a1a1"));
        run.identity->clearAccount();
        QCOMPARE(run.identity->announcedUserId(), nodeId);
    }

    void switchesAreForcedOnAndPersistOnlyWithAnEarlierKey_data()
    {
        QTest::addColumn<bool>("storeInternet");
        QTest::addColumn<bool>("storeP2p");
        QTest::addColumn<int>("storedIntervalSeconds");
        QTest::addColumn<int>("intervalMs");
        QTest::newRow("legacy toggles off") << true << true << 15 << 15000;
        QTest::newRow("only one toggle stored") << true << false << 30 << 30000;
        QTest::newRow("interval below the floor")
            << false << false << 2 << NetworkSettings::MinimumDiscoveryIntervalMs;
        QTest::newRow("interval of zero")
            << false << false << 0 << NetworkSettings::MinimumDiscoveryIntervalMs;
    }
    void switchesAreForcedOnAndPersistOnlyWithAnEarlierKey()
    {
        QFETCH(bool, storeInternet);
        QFETCH(bool, storeP2p);
        QFETCH(int, storedIntervalSeconds);
        QFETCH(int, intervalMs);
        {
            Run first;
            NetworkSettings settings;
            settings.setStore(first.store.get());
            settings.load();
            // A key made during this run does not count: nothing is written yet.
            QVERIFY(!first.store->containsSecureKey("internetEnabled"));
        }
        Run second;
        if (storeInternet) {
            second.store->setSecureValue("internetEnabled", false);
        }
        if (storeP2p) {
            second.store->setSecureValue("p2pEnabled", false);
        }
        second.store->setSecureValue("network/discoveryInterval", storedIntervalSeconds);
        NetworkSettings settings;
        settings.setStore(second.store.get());
        settings.load();
        QVERIFY(settings.internetEnabled);
        QVERIFY(settings.p2pEnabled);
        QCOMPARE(settings.discoveryIntervalMs, intervalMs);
        QCOMPARE(second.store->getSecureValue("internetEnabled").toBool(), true);
        QCOMPARE(second.store->getSecureValue("p2pEnabled").toBool(), true);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestNodeIdentity)
#include "tst_nodeidentity.moc"
