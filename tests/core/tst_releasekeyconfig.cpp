/*
 * Checks which key ReleaseKeyConfig settles on for release signatures: the built-in one or one
 * stored in QSettings. The tests start from empty settings, write at most one value under
 * PublicKeyPemKey and compare two views of the result: current() returns the key with a problem
 * text, while publicKeyPem() returns the key alone and logs the problem. An absent or blank
 * setting means the built-in key; a value that is refused gives no key at all, not a quiet return
 * to the built-in one.
 */
#include "core/cryptomanager.h"
#include "core/release_keys.h"
#include "core/releasekeyconfig.h"

#include "zirovatest.h"

#include <QSettings>

class TestReleaseKeyConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QSettings keeps its values between rows, so one row's key would otherwise decide the next,
    // and builtInKeyIsUsable needs the setting to be absent.
    void init() { QSettings().clear(); }

    void builtInKeyIsUsable()
    {
        const QString key = ReleaseKeyConfig::publicKeyPem();
        QCOMPARE(key, QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY));
        QCOMPARE(QString::fromLatin1(ZirovaRelease::PUBLIC_KEY), key);
        QVERIFY(!key.endsWith(QLatin1Char('\n')));
        // A key that does not parse would make every signed update look forged.
        ZirovaCrypto::CryptoManager crypto;
        QVERIFY(!crypto.encryptForPublicKey("probe", key).isEmpty());
    }

    void setting_data()
    {
        QTest::addColumn<QString>("stored");
        // "official", "alice" or "none": the key the node then trusts.
        QTest::addColumn<QString>("trusted");

        const QString alice = ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem"));
        const QString header = QStringLiteral("RELEASE PUBLIC KEY\nKey ID: zadadevar-izedidaz\n\n");
        QString damaged = alice;
        // The 40th character after "MII" lies inside the Base64 body and '*' is not in the Base64
        // alphabet, so the markers stay whole while the body cannot be decoded.
        damaged[damaged.indexOf(QLatin1String("MII")) + 40] = QLatin1Char('*');
        QTest::newRow("another key") << alice << "alice";
        QTest::newRow("blank") << QStringLiteral("  \n") << "official";
        QTest::newRow("as the console writes it") << header + alice << "alice";
        QTest::newRow("with Windows line ends") << QString(header + alice).replace(QLatin1String("\n"), QLatin1String("\r\n"))
                                                << "alice";
        QTest::newRow("Base64 without markers") << QStringLiteral("MIICIjANBgkqhkiG9w0BAQEFAAOCAg8A") << "none";
        QTest::newRow("private key") << ZirovaTest::fixtureText(QStringLiteral("keys/alice_private.pem")) << "none";
        QTest::newRow("cut off") << alice.left(400) << "none";
        QTest::newRow("markers around a damaged key") << damaged << "none";
        // The key below the heading is the one accepted in other rows; the heading alone makes the
        // difference.
        QTest::newRow("development key file")
            << QStringLiteral("DEV PUBLIC KEY\nKey ID: zirovanet-dev\n\n") + alice << "none";
        QTest::newRow("other text before the key") << QStringLiteral("paste here:\n") + alice << "none";
        QTest::newRow("two keys") << alice + QLatin1Char('\n') + ZirovaTest::fixtureText(QStringLiteral("keys/bob_public.pem"))
                                  << "none";
    }

    void setting()
    {
        QFETCH(QString, stored);
        QFETCH(QString, trusted);

        QSettings().setValue(ReleaseKeyConfig::PublicKeyPemKey, stored);
        const ReleaseKeyConfig::Reading reading = ReleaseKeyConfig::current();
        if (trusted == QLatin1String("none")) {
            // Refused loudly: a sentence that names the setting and its file, and the same in the log.
            QVERIFY(reading.publicKeyPem.isEmpty());
            QVERIFY(reading.problem.contains(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey)));
            QVERIFY(reading.problem.contains(QSettings().fileName()));
            // This has to stand before the call it covers, and it also fails the test when exactly
            // this text is not logged.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[ReleaseKeyConfig] ") + reading.problem));
            QCOMPARE(ReleaseKeyConfig::publicKeyPem(), QString());
            return;
        }
        QCOMPARE(reading.problem, QString());
        // An accepted key comes back as bare PEM: heading, carriage returns and outer blank space
        // are gone, hence trimmed().
        const QString expected = trusted == QLatin1String("official")
            ? QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY)
            : ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem")).trimmed();
        QCOMPARE(reading.publicKeyPem, expected);
        QCOMPARE(ReleaseKeyConfig::publicKeyPem(), expected);
    }

    void valueReadAsAListIsRefused()
    {
        // An unquoted value with a comma comes back from the settings file as a list.
        QSettings().setValue(ReleaseKeyConfig::PublicKeyPemKey, QStringList { QStringLiteral("a"), QStringLiteral("b") });
        const ReleaseKeyConfig::Reading reading = ReleaseKeyConfig::current();
        QVERIFY(reading.publicKeyPem.isEmpty());
        QVERIFY(!reading.problem.isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestReleaseKeyConfig)
#include "tst_releasekeyconfig.moc"
