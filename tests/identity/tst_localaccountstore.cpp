#include "accounttestkit.h"

#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "zirovatest.h"

#include <QJsonDocument>

namespace {

GlobalIdentity fullIdentity()
{
    GlobalIdentity identity;
    identity.userId = QStringLiteral("a1b2c3d4e5f60718");
    identity.username = QStringLiteral("alice");
    identity.displayName = QStringLiteral("Alice Liddell");
    identity.avatarHash = QStringLiteral("ab12");
    identity.publicKey = ZirovaTest::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    identity.status = QStringLiteral("reading");
    identity.registrationTimestamp = (qint64(1) << 40) + 7;
    identity.reputationScore = 12.75;
    identity.communityContributions = (quint64(1) << 63) + 3;
    identity.isVerified = true;
    identity.isBanned = true;
    identity.banReason = QStringLiteral("spam");
    identity.communityMemberships = { QStringLiteral("c1"), QStringLiteral(" c2 "), QStringLiteral("c1") };
    identity.lastSeen = 1700000000123; // milliseconds
    identity.passwordHash = QStringLiteral("hash");
    identity.passwordSalt = QStringLiteral("salt");
    identity.verifiedAge = 21;
    identity.ageVerified = true;
    identity.overlayAddresses = { QStringLiteral("200::1"), QStringLiteral("200::2") };
    identity.overlayPort = 9001;
    identity.overlayReachable = true;
    identity.overlayLastUpdated = 1700000001;
    return identity;
}

} // namespace

class TestLocalAccountStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<AccountTestKit> m_kit;

private Q_SLOTS:
    void init()
    {
        m_kit = std::make_unique<AccountTestKit>();
        m_kit->wipeSettings();
    }
    void cleanup() { m_kit.reset(); }

    void anAccountSurvivesARestartFieldForField()
    {
        const GlobalIdentity saved = fullIdentity();
        {
            auto settings = m_kit->openEncryptedSettings();
            QVERIFY(settings);
            LocalAccountStore(settings.get()).saveAccount(QStringLiteral("alice"), saved);
        }
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        QVERIFY(!settings->containsSecureKey(QStringLiteral("users/alice/username")));
        QCOMPARE(settings->getSecureValue(QStringLiteral("users/alice/registrationTimestamp")).metaType(),
            QMetaType::fromType<qint64>());

        GlobalIdentity read;
        read.lastKnownIP = QStringLiteral("left over");
        QVERIFY(LocalAccountStore(settings.get()).readAccount(QStringLiteral("alice"), &read));
        QCOMPARE(read.userId, saved.userId);
        QCOMPARE(read.username, QStringLiteral("alice"));
        QCOMPARE(read.displayName, saved.displayName);
        QCOMPARE(read.avatarHash, saved.avatarHash);
        QCOMPARE(read.publicKey, saved.publicKey);
        QCOMPARE(read.status, saved.status);
        QCOMPARE(read.registrationTimestamp, saved.registrationTimestamp);
        QCOMPARE(read.reputationScore, saved.reputationScore);
        QCOMPARE(read.communityContributions, saved.communityContributions);
        QCOMPARE(read.isVerified, saved.isVerified);
        QCOMPARE(read.isBanned, saved.isBanned);
        QCOMPARE(read.banReason, saved.banReason);
        QCOMPARE(read.communityMemberships, saved.communityMemberships);
        QCOMPARE(read.lastSeen, saved.lastSeen);
        QCOMPARE(read.passwordHash, saved.passwordHash);
        QCOMPARE(read.passwordSalt, saved.passwordSalt);
        QCOMPARE(read.verifiedAge, saved.verifiedAge);
        QCOMPARE(read.ageVerified, saved.ageVerified);
        QCOMPARE(read.overlayAddresses, saved.overlayAddresses);
        QCOMPARE(read.overlayPort, saved.overlayPort);
        QCOMPARE(read.overlayReachable, saved.overlayReachable);
        QCOMPARE(read.overlayLastUpdated, saved.overlayLastUpdated);
        // Nothing of an earlier identity survives a load.
        QVERIFY(read.lastKnownIP.isEmpty());
        QVERIFY(read.encryptedCredentials.isEmpty());
    }

    void storedValuesAreReadLeniently_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expectedAddresses");
        QTest::addColumn<QString>("expectedMemberships");
        QTest::newRow("padded, repeated and empty addresses")
            << "overlayAddresses" << QVariant(QByteArray(R"([" 200::1 ","200::1","",  "200::9"])"))
            << "200::1|200::9"
            << "c1";
        QTest::newRow("addresses that are no array")
            << "overlayAddresses" << QVariant(QByteArray("not json")) << ""
            << "c1";
        QTest::newRow("memberships that are no array")
            << "communityMemberships" << QVariant(QByteArray(R"({"c1":true})")) << ""
            << "";
    }

    void storedValuesAreReadLeniently()
    {
        QFETCH(QString, field);
        QFETCH(QVariant, stored);
        QFETCH(QString, expectedAddresses);
        QFETCH(QString, expectedMemberships);
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        LocalAccountStore store(settings.get());
        GlobalIdentity identity;
        identity.userId = QStringLiteral("a1b2c3d4e5f60718");
        identity.communityMemberships = { QStringLiteral("c1") };
        store.saveAccount(QStringLiteral("alice"), identity);
        settings->setSecureValue(LocalAccountStore::accountKey(QStringLiteral("alice"), field), stored);

        GlobalIdentity read;
        QVERIFY(store.readAccount(QStringLiteral("alice"), &read));
        QCOMPARE(read.overlayAddresses.join(QLatin1Char('|')), expectedAddresses);
        QCOMPARE(read.communityMemberships.join(QLatin1Char('|')), expectedMemberships);
    }

    void missingEntriesReadAsTheirDefaults()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        settings->setSecureValue(QStringLiteral("users/bob/userId"), QStringLiteral("b0b0b0b0b0b0b0b0"));
        const QByteArray mirrored = ZirovaTest::fixturePublicKey(QStringLiteral("bob")).toUtf8();
        settings->setSecureValue(
            QStringLiteral("identity/publicKey"), QString::fromLatin1(mirrored.toBase64()));

        GlobalIdentity read;
        QVERIFY(LocalAccountStore(settings.get()).readAccount(QStringLiteral("bob"), &read));
        QCOMPARE(read.verifiedAge, -1);
        QVERIFY(!read.ageVerified);
        // An account without a key of its own falls back to the mirror's.
        QCOMPARE(read.publicKey, mirrored);

        settings->setSecureValue(QStringLiteral("users/bob/verifiedAge"), 0);
        QVERIFY(LocalAccountStore(settings.get()).readAccount(QStringLiteral("bob"), &read));
        QVERIFY(read.ageVerified);
    }

    void anAccountWithoutUserIdEntryIsNeitherListedNorRead()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        LocalAccountStore store(settings.get());
        store.saveAccount(QStringLiteral("alice"), fullIdentity());
        store.saveAccount(QStringLiteral("Alice"), fullIdentity());
        settings->setSecureValue(QStringLiteral("users/ghost/passwordHash"), QStringLiteral("x"));
        settings->setSecureValue(QStringLiteral("users/ghost/salt"), QStringLiteral("y"));

        QStringList names = store.storedUsernames();
        names.sort();
        QCOMPARE(names, QStringList({ "Alice", "alice" }));
        GlobalIdentity untouched;
        untouched.userId = QStringLiteral("kept");
        QVERIFY(!store.readAccount(QStringLiteral("ghost"), &untouched));
        QCOMPARE(untouched.userId, QStringLiteral("kept"));
        QVERIFY(store.hasCredentialEntries(QStringLiteral("ghost")));
    }

    void emptyOverlayListRemovesItsEntry()
    {
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        LocalAccountStore store(settings.get());
        GlobalIdentity identity = fullIdentity();
        store.saveAccount(QStringLiteral("alice"), identity);
        QVERIFY(settings->containsSecureKey(QStringLiteral("users/alice/overlayAddresses")));
        identity.overlayAddresses.clear();
        store.saveAccount(QStringLiteral("alice"), identity);
        QVERIFY(!settings->containsSecureKey(QStringLiteral("users/alice/overlayAddresses")));
        QVERIFY(settings->containsSecureKey(QStringLiteral("users/alice/communityMemberships")));
    }

    void renamingMovesTheAccount_data()
    {
        QTest::addColumn<QString>("oldName");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("lastUser");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<QString>("expectedLastUser");
        QTest::newRow("last user follows") << "alice"
                                           << "alicia"
                                           << "alice" << true << "alicia";
        QTest::newRow("another last user stays") << "alice"
                                                 << "alicia"
                                                 << "bob" << true << "bob";
        QTest::newRow("same name") << "alice"
                                   << "alice"
                                   << "alice" << false << "alice";
        QTest::newRow("blank new name") << "alice"
                                        << "   "
                                        << "alice" << false << "alice";
    }

    void renamingMovesTheAccount()
    {
        QFETCH(QString, oldName);
        QFETCH(QString, newName);
        QFETCH(QString, lastUser);
        QFETCH(bool, moved);
        QFETCH(QString, expectedLastUser);
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        LocalAccountStore store(settings.get());
        store.saveAccount(QStringLiteral("alice"), fullIdentity());
        store.setStoredPrivateKey(QStringLiteral("alice"), QStringLiteral("sealed"));
        // A stale entry of the new name is overwritten by the moved one.
        settings->setSecureValue(QStringLiteral("users/alicia/privateKey"), QStringLiteral("stale"));
        store.setLastUser(lastUser);

        store.migrateAccount(oldName, newName);

        QCOMPARE(store.hasAccount(QStringLiteral("alice")), !moved);
        if (moved) {
            QCOMPARE(store.storedPrivateKey(newName), QStringLiteral("sealed"));
            GlobalIdentity read;
            QVERIFY(store.readAccount(newName, &read));
            QCOMPARE(read.userId, fullIdentity().userId);
        }
        QCOMPARE(store.lastUser(), expectedLastUser);
    }

    void rememberedKeyIsCheckedAndRepaired_data()
    {
        QTest::addColumn<QString>("privateKey");
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<bool>("entriesKept");
        const ZirovaCrypto::KeyPair alice = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        const ZirovaCrypto::KeyPair bob = ZirovaTest::fixtureKeyPair(QStringLiteral("bob"));
        QTest::newRow("matching pair") << alice.privateKey << alice.publicKey << true << true;
        QTest::newRow("wrong public half is derived anew")
            << alice.privateKey << bob.publicKey << true << true;
        QTest::newRow("older non-PEM form") << "bGVnYWN5IGtleQ==" << alice.publicKey << false << false;
        QTest::newRow("unreadable PEM") << "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n"
                                        << alice.publicKey << false << false;
        QTest::newRow("nothing remembered") << ""
                                            << "" << false << false;
    }

    void rememberedKeyIsCheckedAndRepaired()
    {
        QFETCH(QString, privateKey);
        QFETCH(QString, publicKey);
        QFETCH(bool, restored);
        QFETCH(bool, entriesKept);
        auto settings = m_kit->openEncryptedSettings();
        QVERIFY(settings);
        LocalAccountStore store(settings.get());
        store.saveAccount(QStringLiteral("alice"), fullIdentity());
        store.setPublicKey(QStringLiteral("alice"), "stale");
        if (!privateKey.isEmpty()) {
            settings->setSecureValue(QStringLiteral("users/alice/cachedPrivateKey"), privateKey);
            settings->setSecureValue(QStringLiteral("users/alice/cachedPublicKey"), publicKey);
            settings->setSecureValue(
                QStringLiteral("users/alice/cachedKeyId"), QStringLiteral("alice_keypair"));
            settings->setSecureValue(QStringLiteral("users/alice/cachedKeyCreatedAt"), qint64(1700000000000));
        }

        ZirovaCrypto::CryptoManager crypto;
        const ZirovaCrypto::KeyPair keyPair = store.restoreRememberedKey(QStringLiteral("alice"), &crypto);

        QCOMPARE(crypto.validateKeyPair(keyPair), restored);
        QCOMPARE(settings->containsSecureKey(QStringLiteral("users/alice/cachedPrivateKey")), entriesKept);
        QCOMPARE(settings->containsSecureKey(QStringLiteral("users/alice/cachedKeyCreatedAt")), entriesKept);
        if (restored) {
            const QString alicePublic = ZirovaTest::fixturePublicKey(QStringLiteral("alice"));
            QCOMPARE(fingerprint(keyPair.publicKey), fingerprint(alicePublic));
            QCOMPARE(keyPair.createdAt.toMSecsSinceEpoch(), qint64(1700000000000));
            // A repaired public half replaces the account's stale public key as well.
            if (publicKey != ZirovaTest::fixtureKeyPair(QStringLiteral("alice")).publicKey) {
                const QByteArray stored = QByteArray::fromBase64(
                    settings->getSecureValue(QStringLiteral("users/alice/publicKey")).toString().toLatin1());
                QCOMPARE(fingerprint(QString::fromUtf8(stored)), fingerprint(alicePublic));
            }
        }
    }

private:
    static QString fingerprint(const QString& pem)
    {
        return ZirovaCrypto::CryptoManager::derKeyFingerprint(pem);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLocalAccountStore)
#include "tst_localaccountstore.moc"
