#include "core/cryptomanager.h"
#include "core/release_keys.h"
#include "core/releasekeyconfig.h"

#include "zirovatest.h"

#include <QSettings>

class TestReleaseKeyConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("warned");

        const QString alice = ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem"));
        QTest::newRow("another key") << alice << true << false;
        QTest::newRow("blank") << QStringLiteral("  \n") << false << false;
        QTest::newRow("Base64 without markers")
            << QStringLiteral("MIICIjANBgkqhkiG9w0BAQEFAAOCAg8A") << false << true;
        QTest::newRow("private key") << ZirovaTest::fixtureText(QStringLiteral("keys/alice_private.pem"))
                                     << false << true;
        QTest::newRow("cut off") << alice.left(400) << false << true;
    }

    void setting()
    {
        QFETCH(QString, stored);
        QFETCH(bool, accepted);
        QFETCH(bool, warned);

        QSettings().setValue(ReleaseKeyConfig::PublicKeyPemKey, stored);
        if (warned) {
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("^\\[ReleaseKeyConfig\\] Ignoring")));
        }
        const QString expected
            = accepted ? stored.trimmed() : QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY);
        QCOMPARE(ReleaseKeyConfig::publicKeyPem(), expected);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestReleaseKeyConfig)
#include "tst_releasekeyconfig.moc"
