#include "accounttestkit.h"

#include "core/securesettingsmanager.h"
#include "identity/rememberedsession.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

namespace {

const QString s_cachedPrivateKey = QStringLiteral("users/alice/cachedPrivateKey");
const QString s_cachedKeyCreatedAt = QStringLiteral("users/alice/cachedKeyCreatedAt");

} // namespace

class TestRememberedSession : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<AccountTestKit> m_kit;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZirovaNetTest"));
        QCoreApplication::setApplicationName(QStringLiteral("RememberedSession"));
        LedgerTestFixture::installFixtureFounder();
    }

    void init()
    {
        m_kit = std::make_unique<AccountTestKit>();
        m_kit->wipeSettings();
    }
    void cleanup() { m_kit.reset(); }

    void theSwitchIsOnUntilTurnedOff()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        QVERIFY(ZirovaIdentity::rememberSession(*settings));
        settings->setSecureValue(QStringLiteral("system/lastUser"), QStringLiteral("bob"));

        ZirovaIdentity::setRememberSession(*settings, QStringLiteral("alice"), true);
        QVERIFY(ZirovaIdentity::rememberSession(*settings));
        QCOMPARE(
            settings->getSecureValue(QStringLiteral("system/lastUser")).toString(), QStringLiteral("alice"));

        QVERIFY(ZirovaIdentity::cacheRememberedKey(*settings, QStringLiteral("alice"), QStringLiteral("a1"),
            ZirovaTest::fixtureKeyPair(QStringLiteral("alice"))));
        settings->setSecureValue(QStringLiteral("system/lastUser"), QStringLiteral("bob"));
        // Turning it off forgets the last user, whoever that is, and the named user's key.
        ZirovaIdentity::setRememberSession(*settings, QStringLiteral("alice"), false);
        QVERIFY(!ZirovaIdentity::rememberSession(*settings));
        QVERIFY(!settings->containsSecureKey(QStringLiteral("system/lastUser")));
        QVERIFY(!settings->containsSecureKey(s_cachedPrivateKey));
    }

    void aValidKeyIsRememberedWithItsTimeInMilliseconds()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        const ZirovaCrypto::KeyPair keyPair = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        QVERIFY(ZirovaIdentity::cacheRememberedKey(
            *settings, QStringLiteral("alice"), QStringLiteral("a1"), keyPair));
        QCOMPARE(settings->getSecureValue(s_cachedPrivateKey).toString(), keyPair.privateKey);
        QCOMPARE(settings->getSecureValue(QStringLiteral("users/alice/cachedPublicKey")).toString(),
            keyPair.publicKey);
        QCOMPARE(
            settings->getSecureValue(QStringLiteral("users/alice/cachedKeyId")).toString(), keyPair.keyId);
        const QVariant createdAt = settings->getSecureValue(s_cachedKeyCreatedAt);
        QCOMPARE(createdAt.metaType(), QMetaType::fromType<qint64>());
        QCOMPARE(createdAt.toLongLong(), keyPair.createdAt.toMSecsSinceEpoch());
    }

    void withRememberMeOffNothingIsKept()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        const ZirovaCrypto::KeyPair keyPair = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        QVERIFY(ZirovaIdentity::cacheRememberedKey(
            *settings, QStringLiteral("alice"), QStringLiteral("a1"), keyPair));
        settings->setSecureValue(QStringLiteral("system/rememberMe"), false);
        QVERIFY(ZirovaIdentity::cacheRememberedKey(
            *settings, QStringLiteral("alice"), QStringLiteral("a1"), keyPair));
        QVERIFY(!settings->containsSecureKey(s_cachedPrivateKey));
        QVERIFY(!settings->containsSecureKey(s_cachedKeyCreatedAt));
    }

    void aKeyIsNeverWrittenToUnencryptedSettings()
    {
        auto settings = m_kit->openUnencryptedSettings();
        QVERIFY(!settings->hasActiveKey());
        settings->setSecureValue(s_cachedPrivateKey, QStringLiteral("earlier"));
        QTest::ignoreMessage(
            QtWarningMsg, "[RememberedSession] Encrypted storage is required to remember a signing key");
        QVERIFY(!ZirovaIdentity::cacheRememberedKey(*settings, QStringLiteral("alice"), QStringLiteral("a1"),
            ZirovaTest::fixtureKeyPair(QStringLiteral("alice"))));
        // Refused without touching anything, not even the earlier entry.
        QCOMPARE(settings->getSecureValue(s_cachedPrivateKey).toString(), QStringLiteral("earlier"));
        QVERIFY(!settings->containsSecureKey(QStringLiteral("users/alice/cachedPublicKey")));
    }

    void unusableKeysAreRefused_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("privateOf");
        QTest::addColumn<QString>("publicOf");
        QTest::addColumn<bool>("withCreationTime");
        const QString founder = LedgerTestFixture::fixtureFounderUserId();
        QTest::newRow("halves of two key pairs") << "a1"
                                                 << "alice"
                                                 << "bob" << true;
        QTest::newRow("no creation time") << "a1"
                                          << "alice"
                                          << "alice" << false;
        QTest::newRow("founder with a key that is not the pinned one") << founder << "alice"
                                                                       << "alice" << true;
    }

    void unusableKeysAreRefused()
    {
        QFETCH(QString, userId);
        QFETCH(QString, privateOf);
        QFETCH(QString, publicOf);
        QFETCH(bool, withCreationTime);
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        settings->setSecureValue(s_cachedPrivateKey, QStringLiteral("earlier"));
        ZirovaCrypto::KeyPair keyPair = ZirovaTest::fixtureKeyPair(privateOf);
        keyPair.publicKey = ZirovaTest::fixturePublicKey(publicOf);
        if (!withCreationTime) {
            keyPair.createdAt = QDateTime();
        }
        QVERIFY(!ZirovaIdentity::cacheRememberedKey(*settings, QStringLiteral("alice"), userId, keyPair));
        QCOMPARE(settings->getSecureValue(s_cachedPrivateKey).toString(), QStringLiteral("earlier"));
    }

    void theFounderKeyIsRememberedForTheFounder()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        QVERIFY(ZirovaIdentity::cacheRememberedKey(*settings, QStringLiteral("testfounder"),
            LedgerTestFixture::fixtureFounderUserId(),
            ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"))));
        QVERIFY(settings->containsSecureKey(QStringLiteral("users/testfounder/cachedPrivateKey")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRememberedSession)
#include "tst_rememberedsession.moc"
