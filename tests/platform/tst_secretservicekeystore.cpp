#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "platform/filekeystore.h"
#include "platform/secretservicekeystore.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace {

const char* const s_silentBusVariable = "ZIROVA_SILENT_BUS_SOCKET";

QByteArray sampleKey()
{
    return QByteArray(32, '\x5a');
}

} // namespace

// Runs against a real keyring: a private session bus (no service activation) and
// gnome-keyring-daemon, unlocked by the test, in the test's own home.
class TestSecretServiceKeyStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    std::unique_ptr<QObject> m_registryOwner;
    QProcess m_bus;
    QProcess m_keyring;

    bool startKeyring()
    {
        if (m_keyring.state() == QProcess::Running) {
            return true;
        }
        m_keyring.start("gnome-keyring-daemon", { "--unlock", "--components=secrets", "--foreground" });
        if (!m_keyring.waitForStarted(5000)) {
            return false;
        }
        m_keyring.write("test-keyring-password");
        m_keyring.closeWriteChannel();
        return QTest::qWaitFor([] { return SecretServiceKeyStore::createIfAvailable() != nullptr; }, 15000);
    }

    void stopKeyring()
    {
        m_keyring.terminate();
        m_keyring.waitForFinished(5000);
    }

    QString settingsFile() const { return m_directory.filePath("secure_settings.json"); }

private Q_SLOTS:
    void initTestCase()
    {
#ifndef ZIROVA_HAVE_LIBSECRET
        QSKIP("built without libsecret");
#endif
        if (!qEnvironmentVariableIsEmpty(s_silentBusVariable)) {
            return;
        }
        QCoreApplication::setOrganizationName("ZirovaNet");
        QCoreApplication::setApplicationName("ZirovaNet");
        QVERIFY2(!QStandardPaths::findExecutable("dbus-daemon").isEmpty(), "dbus-daemon is not installed");
        QVERIFY2(!QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty(),
            "gnome-keyring-daemon is not installed");
        QVERIFY(m_directory.isValid());
        const QString config = m_directory.filePath("bus.conf");
        QVERIFY(ZirovaTest::writeFileBytes(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
                + QFile::encodeName(m_directory.filePath("bus"))
                + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n"));
        m_bus.start("dbus-daemon", { "--config-file=" + config, "--nofork", "--print-address=1" });
        QVERIFY(m_bus.waitForStarted(5000));
        // A loaded machine can take well over 100 ms to start the bus: keep waiting for its
        // address line until the deadline, not only until the first quiet interval.
        QVERIFY(QTest::qWaitFor(
            [this] {
                if (!m_bus.canReadLine()) {
                    m_bus.waitForReadyRead(100);
                }
                return m_bus.canReadLine();
            },
            15000));
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY2(address.startsWith("unix:"), address.constData());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }

    void cleanupTestCase()
    {
        stopKeyring();
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }

    // A bus that accepts the connection and never answers must not stall the start; the
    // probe gives up and the key file is used. Runs in a child, whose bus connection is new.
    void silentBusFallsBackToTheKeyFile()
    {
        const QString silentSocket = qEnvironmentVariable(s_silentBusVariable);
        if (!silentSocket.isEmpty()) {
            // The test main clears the bus address of every test process; point it at the silent bus.
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(silentSocket));
            QVERIFY(SecretServiceKeyStore::createIfAvailable() == nullptr);
            QCOMPARE(PlatformKeyStore::createDefault(m_directory.path())->name(), QString("file"));
            return;
        }
        QLocalServer silentServer;
        QVERIFY(silentServer.listen(m_directory.filePath("silent")));
        QList<QLocalSocket*> held;
        connect(&silentServer, &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket* socket = silentServer.nextPendingConnection()) {
                held << socket;
            }
        });
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(s_silentBusVariable, silentServer.fullServerName());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { "silentBusFallsBackToTheKeyFile" });
        QVERIFY(QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 60000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAllStandardOutput().constData());
        QVERIFY(!held.isEmpty());
    }

    void busWithoutKeyringFallsBackToTheKeyFile()
    {
        QVERIFY(SecretServiceKeyStore::createIfAvailable() == nullptr);
        QCOMPARE(PlatformKeyStore::createDefault(m_directory.path())->name(), QString("file"));
    }

    void keyRoundTripsThroughTheService()
    {
        QVERIFY(startKeyring());
        std::unique_ptr<SecretServiceKeyStore> store = SecretServiceKeyStore::createIfAvailable();
        QVERIFY(store);
        QByteArray key;
        QCOMPARE(store->readMasterKey(key), PlatformKeyStore::ReadResult::Missing);
        QString error;
        QVERIFY2(store->writeMasterKey(sampleKey(), &error), qPrintable(error));
        QCOMPARE(SecretServiceKeyStore::createIfAvailable()->readMasterKey(key),
            PlatformKeyStore::ReadResult::Loaded);
        QCOMPARE(key, sampleKey());
        QVERIFY(store->deleteMasterKey());
        QCOMPARE(store->readMasterKey(key), PlatformKeyStore::ReadResult::Missing);
    }

    void anExistingKeyFileKeepsBeingUsed()
    {
        QVERIFY(startKeyring());
        QTemporaryDir folder;
        QCOMPARE(PlatformKeyStore::createDefault(folder.path())->name(), QString("secret-service"));
        QVERIFY(FileKeyStore(folder.path()).writeMasterKey(sampleKey()));
        QCOMPARE(PlatformKeyStore::createDefault(folder.path())->name(), QString("file"));
    }

    // A deleted key file is lost for good even when a keyring answers now: the settings start
    // over under a key in the keyring, with the old file set aside.
    void deletedKeyFileStartsOverInTheKeyring()
    {
        QVERIFY(startKeyring());
        QTemporaryDir folder;
        m_registryOwner = std::make_unique<QObject>();
        DataPathManager::createInstance(m_registryOwner.get())
            ->setOverride(DataPathManager::SecureSettings, folder.path());
        QVERIFY(FileKeyStore(folder.path()).writeMasterKey(sampleKey()));
        {
            SecureSettingsManager store;
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
            store.setSecureValue("token", "under the key file");
        }
        QVERIFY(QFile::remove(folder.filePath(".secure_key")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Settings file could not be read"));
        {
            SecureSettingsManager store;
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
            QCOMPARE(store.getSecureValue("token", "default"), QVariant("default"));
        }
        QCOMPARE(
            QDir(folder.path()).entryList({ "secure_settings.json.unreadable-*" }, QDir::Files).size(), 1);
        QVERIFY(SecretServiceKeyStore::createIfAvailable()->deleteMasterKey());
    }

    // The settings store over the keyring; when the keyring is gone on a later start, the
    // settings wait for it instead of being replaced under a new key.
    void settingsWaitForTheirKeyring()
    {
        QVERIFY(startKeyring());
        m_registryOwner = std::make_unique<QObject>();
        DataPathManager::createInstance(m_registryOwner.get())
            ->setOverride(DataPathManager::SecureSettings, m_directory.path());
        {
            SecureSettingsManager store;
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
            store.setSecureValue("token", "kept in the keyring's care");
            store.sync();
        }
        QVERIFY(!QFile::exists(m_directory.filePath(".secure_key")));
        QCOMPARE(
            QJsonDocument::fromJson(ZirovaTest::readFileBytes(settingsFile())).object().value("keyStore"),
            QJsonValue("secret-service"));
        {
            SecureSettingsManager store;
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
            QCOMPARE(store.getSecureValue("token"), QVariant("kept in the keyring's care"));
        }

        stopKeyring();
        const QByteArray before = ZirovaTest::readFileBytes(settingsFile());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("kept by the secret-service key store"));
        SecureSettingsManager store;
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::KeyFailed));
        QCOMPARE(ZirovaTest::readFileBytes(settingsFile()), before);
        QVERIFY(!QFile::exists(m_directory.filePath(".secure_key")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSecretServiceKeyStore)
#include "tst_secretservicekeystore.moc"
