/*
 * Runs the founder tool with the passphrase on standard input and checks what it prints and
 * writes. The successful run is cross-checked: the printed user id and fingerprint must agree with
 * the keystore, with the key pair it unlocks and with the settings in founder.ini. The other tests
 * make the tool refuse and check that no founder.ini appears and that no keystore is created or
 * replaced. The application's default settings are shared by the tests and are emptied before each
 * one.
 */
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"

#include "programrun.h"
#include "zirovatest.h"

#include <QSettings>
#include <QTemporaryDir>

// Founds a network with the zirova-founder executable, then uses what it wrote the way a node
// does: the settings name the founder, the keystore gives back the key pair.
class TestFounderTool : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    // At 27 characters this clears the minimum of 12 that the short passphrase row falls below.
    const QString m_passphrase = QStringLiteral("founding a network of peers");

    static ProgramRun runTool(const QStringList& arguments, const QByteArray& input)
    {
        return ProgramRun::run(QStringLiteral(ZIROVA_FOUNDER_TOOL), arguments,
            QProcessEnvironment::systemEnvironment(), input, 60000);
    }

    // Returns the value on the line "label: value", so "Founder user id: 0123456789abcdef" yields
    // the 16 digits. The multiline option lets ^ and $ match at every line. A missing label, or a
    // value with a space in it, gives an empty string, which the callers' format checks reject.
    static QString printed(const QString& output, const QString& label)
    {
        const QRegularExpression line(QStringLiteral("^%1: (\\S+)$").arg(QRegularExpression::escape(label)),
            QRegularExpression::MultilineOption);
        return line.match(output).captured(1);
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so a founder copied into the
    // settings by one test cannot influence the next.
    void init() { QSettings().clear(); }

    void foundsANetworkWhoseKeystoreUnlocks()
    {
        const QString out = m_root.filePath(QStringLiteral("network"));
        const ProgramRun run
            = runTool({ QStringLiteral("--out"), out, QStringLiteral("--username"), QStringLiteral("genesis"),
                          QStringLiteral("--display-name"), QStringLiteral("Genesis Founder") },
                m_passphrase.toUtf8() + '\n');
        QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
        QVERIFY(!run.standardOutput.contains(m_passphrase));
        QVERIFY(!run.standardError.contains(m_passphrase));

        const QString userId = printed(run.standardOutput, QStringLiteral("Founder user id"));
        const QString fingerprint = printed(run.standardOutput, QStringLiteral("Founder key fingerprint"));
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(userId).hasMatch(),
            qPrintable(userId));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(fingerprint).hasMatch());

        const QString keystorePath = FounderKeystore::defaultPath(out);
        // Masks out reading and writing by the owner and requires that nothing remains. Mode 0600
        // passes; 0640 would leave the group's read bit and fail. The User flags are masked as
        // well because Qt reports the current user's access separately from the owner's.
        QCOMPARE(QFileInfo(keystorePath).permissions()
                & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                    | QFileDevice::WriteUser),
            QFileDevice::Permissions());

        FounderKeystore keystore;
        QVERIFY(FounderKeystore::load(keystorePath, keystore));
        QCOMPARE(keystore.userId, userId);
        const ZirovaCrypto::KeyPair keyPair = keystore.unlock(m_passphrase);
        QVERIFY(keyPair.isValid());
        QCOMPARE(FirstAdminConfig::derFingerprint(keyPair.publicKey.toUtf8()), fingerprint);
        QCOMPARE(keyPair.keyId, userId);
        ZirovaCrypto::CryptoManager crypto;
        QVERIFY(crypto.validateKeyPair(keyPair));

        // The settings it wrote make this key the founder's, and only this key.
        QSettings written(m_root.filePath(QStringLiteral("network/founder.ini")), QSettings::IniFormat);
        // FirstAdminConfig is called without a settings object, so the keys of founder.ini are
        // copied into the application's default settings before it is asked.
        QSettings settings;
        for (const QString& key : written.allKeys()) {
            settings.setValue(key, written.value(key));
        }
        QCOMPARE(FirstAdminConfig::founderUserId(), userId);
        QCOMPARE(FirstAdminConfig::pinnedFingerprint(), fingerprint);
        QCOMPARE(FirstAdminConfig::founderPublicKeyPem(), keyPair.publicKey);
        QCOMPARE(FirstAdminConfig::founderUsername(), QStringLiteral("genesis"));
        QCOMPARE(FirstAdminConfig::founderDisplayName(), QStringLiteral("Genesis Founder"));
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(userId, keyPair.publicKey.toUtf8()));

        // Has to be registered before the call that logs it, and the test fails if the warning
        // never comes. A wrong passphrase shows as a key pair with an empty private key.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("wrong passphrase")));
        QVERIFY(keystore.unlock(m_passphrase + QStringLiteral("!")).privateKey.isEmpty());
    }

    void refusesWithoutWriting_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("reason");
        // False only for the row that tests a missing --out; the other rows get the option added
        // by the test.
        QTest::addColumn<bool>("namesFolder");

        // Valid on purpose, so that in the rows using it only the other arguments can cause the
        // refusal.
        const QByteArray passphrase = m_passphrase.toUtf8() + '\n';
        QTest::newRow("no output folder")
            << QStringList() << passphrase << "--out <dir> is required" << false;
        // "too short" has 9 characters, under the required 12.
        QTest::newRow("short passphrase")
            << QStringList() << QByteArray("too short\n") << "at least 12 characters" << true;
        QTest::newRow("nothing on standard input")
            << QStringList() << QByteArray() << "no passphrase" << true;
        QTest::newRow("user name with spaces")
            << QStringList({ QStringLiteral("--username"), QStringLiteral("the founder") }) << passphrase
            << "user name must be" << true;
        // Two spaces must count as an empty name, so the tool cannot simply test for zero length.
        QTest::newRow("empty display name")
            << QStringList({ QStringLiteral("--display-name"), QStringLiteral("  ") }) << passphrase
            << "display name is empty" << true;
    }

    void refusesWithoutWriting()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);
        QFETCH(bool, namesFolder);

        const QString out = m_root.filePath(QStringLiteral("refused-%1").arg(QTest::currentDataTag()));
        if (namesFolder) {
            arguments << QStringLiteral("--out") << out;
        }
        const ProgramRun run = runTool(arguments, input);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(reason), qPrintable(run.standardError));
        QVERIFY(!QFile::exists(FounderKeystore::defaultPath(out)));
        QVERIFY(!QFile::exists(out + QStringLiteral("/founder.ini")));
    }

    void neverReplacesAnExistingKeystore()
    {
        const QString out = m_root.filePath(QStringLiteral("existing"));
        QVERIFY(QDir().mkpath(out));
        const QString keystorePath = FounderKeystore::defaultPath(out);
        QFile existing(keystorePath);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        // This is not a keystore at all, so the refusal must rest on the file being there and not
        // on its content.
        existing.write("the only copy of an earlier founder key");
        existing.close();

        const ProgramRun run = runTool({ QStringLiteral("--out"), out }, m_passphrase.toUtf8() + '\n');
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.standardError.contains(QStringLiteral("already exists")));
        // The same QFile is opened again for reading, which works only because it was closed after
        // the write.
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("the only copy of an earlier founder key"));
        // Settings written here would name a new founder beside the old key, so the refusal must
        // leave them out too.
        QVERIFY(!QFile::exists(out + QStringLiteral("/founder.ini")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestFounderTool)
#include "tst_foundertool.moc"
