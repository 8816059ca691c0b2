#include "accounttestkit.h"

#include "core/cryptomanager.h"
#include "core/founderkeystore.h"
#include "identity/identitykeyloader.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QTemporaryDir>

namespace {

const QString s_password = QStringLiteral("open sesame 42");

GlobalIdentity identityOf(const QString& userId, const QString& registeredKeyOf)
{
    GlobalIdentity identity;
    identity.userId = userId;
    identity.username = QStringLiteral("someone");
    identity.registrationTimestamp = 1700000000000;
    identity.publicKey = ZirovaTest::fixturePublicKey(registeredKeyOf).toUtf8();
    return identity;
}

QString fingerprintOf(const QString& publicKeyPem)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(publicKeyPem);
}

} // namespace

// Each sealed entry costs one slow key derivation, so the entries are made once.
class TestIdentityKeyLoader : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    QString m_aliceEntry;
    QString m_founderEntryWithAliceKey;
    QString m_keystorePath;
    QString m_otherUsersKeystorePath;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZirovaNetTest"));
        QCoreApplication::setApplicationName(QStringLiteral("IdentityKeyLoader"));
        LedgerTestFixture::installFixtureFounder();
        m_aliceEntry = AccountTestKit::sealedPrivateKey(
            ZirovaTest::fixtureKeyPair(QStringLiteral("alice")), s_password);
        m_founderEntryWithAliceKey = m_aliceEntry;

        const FounderKeystore keystore = FounderKeystore::seal(LedgerTestFixture::fixtureFounderUserId(),
            ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")), s_password);
        m_keystorePath = FounderKeystore::defaultPath(m_directory.path());
        QVERIFY(keystore.save(m_keystorePath));
        FounderKeystore otherUser = keystore;
        otherUser.userId = QStringLiteral("1111111111111111");
        m_otherUsersKeystorePath = m_directory.filePath(QStringLiteral("other.json"));
        QVERIFY(otherUser.save(m_otherUsersKeystorePath));
    }

    void restoresOnlyTheRegisteredKey_data()
    {
        QTest::addColumn<QString>("registeredKeyOf");
        QTest::addColumn<QString>("entryForm");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("restored");
        QTest::newRow("normal entry") << "alice"
                                      << "plain" << s_password << true;
        QTest::newRow("entry Base64-encoded twice") << "alice"
                                                    << "double" << s_password << true;
        QTest::newRow("wrong password") << "alice"
                                        << "plain"
                                        << "wrong password" << false;
        QTest::newRow("a key of another identity") << "bob"
                                                   << "plain" << s_password << false;
        QTest::newRow("no stored key") << "alice"
                                       << "none" << s_password << false;
    }

    void restoresOnlyTheRegisteredKey()
    {
        QFETCH(QString, registeredKeyOf);
        QFETCH(QString, entryForm);
        QFETCH(QString, password);
        QFETCH(bool, restored);
        QString entry;
        if (entryForm == QLatin1String("plain")) {
            entry = m_aliceEntry;
        } else if (entryForm == QLatin1String("double")) {
            entry = QString::fromLatin1(m_aliceEntry.toLatin1().toBase64());
        }
        const GlobalIdentity identity = identityOf(QStringLiteral("a1a1a1a1a1a1a1a1"), registeredKeyOf);
        if (!restored) {
            QTest::ignoreMessage(QtWarningMsg,
                "[IdentityKeyLoader] Original private key unavailable for admin: a1a1a1a1a1a1a1a1");
        }

        const ZirovaCrypto::KeyPair keyPair
            = ZirovaIdentity::loadSigningKey(identity, entry, password, m_keystorePath);

        QCOMPARE(keyPair.isValid(), restored);
        if (restored) {
            ZirovaCrypto::CryptoManager crypto;
            QVERIFY(crypto.validateKeyPair(keyPair));
            QCOMPARE(fingerprintOf(keyPair.publicKey), fingerprintOf(ZirovaTest::fixturePublicKey("alice")));
            QCOMPARE(keyPair.keyId, QStringLiteral("a1a1a1a1a1a1a1a1_keypair"));
            QCOMPARE(keyPair.createdAt.toMSecsSinceEpoch(), identity.registrationTimestamp);
        }
    }

    void theFounderGetsOnlyThePinnedKey_data()
    {
        QTest::addColumn<bool>("withStoredKey");
        QTest::addColumn<QString>("keystore");
        QTest::addColumn<bool>("restored");
        // A stored key that is not the pinned one is refused even though the founder row here
        // registers exactly that key; the keystore then decides.
        QTest::newRow("replacement key, keystore unlocks") << true << "founder" << true;
        QTest::newRow("no stored key, keystore unlocks") << false << "founder" << true;
        QTest::newRow("keystore of another user") << true << "other" << false;
        QTest::newRow("no keystore") << false << "missing" << false;
    }

    void theFounderGetsOnlyThePinnedKey()
    {
        QFETCH(bool, withStoredKey);
        QFETCH(QString, keystore);
        QFETCH(bool, restored);
        const GlobalIdentity founder
            = identityOf(LedgerTestFixture::fixtureFounderUserId(), QStringLiteral("alice"));
        const QString path = keystore == QLatin1String("founder") ? m_keystorePath
            : keystore == QLatin1String("other")                  ? m_otherUsersKeystorePath
                                                                  : m_directory.filePath("missing.json");
        if (!restored) {
            QTest::ignoreMessage(QtWarningMsg,
                "[IdentityKeyLoader] Original founder key unavailable; unlock the founder keystore with its "
                "passphrase");
        }

        const ZirovaCrypto::KeyPair keyPair = ZirovaIdentity::loadSigningKey(
            founder, withStoredKey ? m_founderEntryWithAliceKey : QString(), s_password, path);

        QCOMPARE(keyPair.isValid(), restored);
        if (restored) {
            QCOMPARE(fingerprintOf(keyPair.publicKey),
                fingerprintOf(ZirovaTest::fixturePublicKey("founder_test")));
            QCOMPARE(keyPair.keyId, LedgerTestFixture::fixtureFounderUserId());
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestIdentityKeyLoader)
#include "tst_identitykeyloader.moc"
