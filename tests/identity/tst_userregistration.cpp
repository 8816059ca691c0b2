// Registering users: what is refused and why, what an accepted registration stores and
// sends, and how an account provisioned for someone else differs from one's own.

#include "core/cryptomanager.h"
#include "identity/localaccountstore.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledger/privatekeymaterial.h"
#include "ledger/signedmessage.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <algorithm>
#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

// Exercises registration through the identity manager and compares what the ledger store, the
// account settings and a network that records outgoing updates hold afterwards. Each test starts
// from a fresh ledger fixture, network and node, with known key pairs queued for the accounts it
// creates. A refusal has to leave users, transactions, session and network as they were. An
// accepted registration is followed from the user id in the signal to the ledger row, the signed
// transaction and the messages sent. The last two pairs of checks go below registerUser(), handing
// the manager a ready identity or a bare transaction.
const QString Password = QStringLiteral("correct horse");

// No caller expects this list to start empty. The refusal test compares its size before and after,
// the test of one's own registration searches it by user id, and the provisioning test takes the
// last entry, which relies on the newest registration coming last.
QList<Transaction> registrationsOf(BlockchainStorage* store)
{
    return store->getTransactionsByType(ZirovaBlockchain::UserRegistration);
}

} // namespace

class TestUserRegistration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void refusals_data();
    void refusals();
    void uninitialisedLedgerRefuses();
    void acceptedNamesAndTheirRecords_data();
    void acceptedNamesAndTheirRecords();
    void ownRegistrationMakesTheUserCurrent();
    void administratorProvisionsAVerifiedAccount();
    void registrationCannotClaimRightsItself();
    void transactionShapes_data();
    void transactionShapes();

private:
    // The node is built on the ledger fixture and holds the network by plain pointer, so both are
    // declared before it. Members are destroyed in reverse order, which takes the node down first
    // even if cleanup() did not run.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    std::unique_ptr<IdentityTestNode> m_node;
};

// Qt Test calls this once before the first init(), so the founder and the file key store are set
// up before any node is created.
void TestUserRegistration::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestUserRegistration::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_network = std::make_unique<RecordingLedgerNetwork>();
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_network.get());
    // A failed check returns from init() at once, and Qt Test then skips the test function, so no
    // test runs on a node that is not ready.
    QVERIFY(m_node->isReady());
    // The first registration in a test is expected to receive alice's fixture key whatever
    // username it uses: the account named "abc" below is compared with alice's public key too.
    m_node->manager().registrationKeys = { QStringLiteral("alice"), QStringLiteral("bob") };
}

void TestUserRegistration::cleanup()
{
    // The settings store is the process's own: a registration remembers its user for the next
    // start, which would sign that user in when the next test's node starts.
    if (m_node) {
        // Logging out needs the manager, which lives in the node, so it has to come before the
        // resets.
        m_node->manager().logout();
    }
    // The node goes first because it still refers to the network and the ledger fixture.
    m_node.reset();
    m_network.reset();
    m_ledgers.reset();
}

// Each row breaks one rule and keeps the other arguments acceptable, so the expected reason can
// only come from that rule. The lengths sit just outside the limits: names of 2 and 21 characters
// and a password of 7 are refused here, while 3, 20 and 8 are accepted in
// acceptedNamesAndTheirRecords().
void TestUserRegistration::refusals_data()
{
    QTest::addColumn<QString>("signedInAs"); // "", "founder" or a user name the ledger knows
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("activate");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("reason");

    const QString invalid = QStringLiteral("Invalid username format");
    QTest::newRow("two characters") << ""
                                    << "ab" << Password << true << false << invalid;
    QTest::newRow("twenty-one characters") << ""
                                           << "abcdefghijklmnopqrstu" << Password << true << false << invalid;
    QTest::newRow("a dot") << ""
                           << "al.ice" << Password << true << false << invalid;
    QTest::newRow("a space") << ""
                             << "al ice" << Password << true << false << invalid;
    QTest::newRow("a percent sign") << ""
                                    << "al%ice" << Password << true << false << invalid;
    QTest::newRow("seven-character password")
        << ""
        << "alice"
        << "1234567" << true << false << "Password must be at least 8 characters";
    // This is the fixture founder's own username, so it is taken before the test registers
    // anybody.
    QTest::newRow("a taken name") << ""
                                  << "testfounder" << Password << true << false
                                  << "Username is already taken";
    // With activate false the account is meant for somebody else. Without a session the reason
    // asks for one; the next row has a session and is refused for lacking administrator rights
    // instead.
    QTest::newRow("provisioning without a session")
        << ""
        << "alice" << Password << false << false << "Administrator session required to provision a new user";
    QTest::newRow("provisioned by a user who is no administrator")
        << "carol"
        << "alice" << Password << false << false
        << "Only a network administrator can create accounts for other users";
    // Here activate is true, so the refusal comes from the verified flag alone and not from
    // provisioning.
    QTest::newRow("verified by a user who is no administrator")
        << "carol"
        << "alice" << Password << true << true
        << "Only a network administrator can mark a new user as verified";
}

// Takes a snapshot, attempts the registration and expects exactly one failure signal with the
// row's reason, and no trace anywhere else.
void TestUserRegistration::refusals()
{
    QFETCH(QString, signedInAs);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, activate);
    QFETCH(bool, verified);
    QFETCH(QString, reason);

    if (signedInAs == QLatin1String("carol")) {
        const QString carolId = QStringLiteral("ca40100000000003");
        // Carol's registration goes into the ledger before she signs in. It is stored as trusted,
        // so this setup does not depend on registerUser(), the method under test.
        QVERIFY(m_node->store()->storeTransaction(IdentityTestKit::trustedRegistration(carolId,
                                                      QStringLiteral("carol"), QStringLiteral("carol"), 1),
            BlockchainStorage::Trusted));
        QVERIFY(m_node->signIn(carolId, QStringLiteral("carol")));
    }
    // The snapshot follows carol's setup; taken earlier, her own registration would look like a
    // change caused by the refused one.
    const GlobalIdentity currentBefore = m_node->manager().getCurrentIdentity();
    const int usersBefore = m_node->store()->getUserCount();
    const int registrationsBefore = int(registrationsOf(m_node->store()).size());
    // The spies are also created after the sign-in, so signals from signing carol in are not
    // counted against the refusal.
    QSignalSpy failed(&m_node->manager(), &GlobalIdentityManager::registrationFailed);
    QSignalSpy registered(&m_node->manager(), &GlobalIdentityManager::identityRegistered);
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);

    QVERIFY(!m_node->manager().registerUser(username, password, QString(), -1, activate, verified));

    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), reason);
    QCOMPARE(registered.size(), 0);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(m_node->store()->getUserCount(), usersBefore);
    QCOMPARE(int(registrationsOf(m_node->store()).size()), registrationsBefore);
    // Whoever was signed in stays signed in: carol in her rows, and the same state as before in
    // the rows without a session.
    QCOMPARE(m_node->manager().getCurrentIdentity().userId, currentBefore.userId);
    QVERIFY(m_network->updatesOfType(QStringLiteral("transaction")).isEmpty());
}

// The name and password are ones that other tests register successfully, so the refusal here comes
// from the ledger. The manager borrows the node's settings but gets a second store, on which this
// test calls no initialize().
void TestUserRegistration::uninitialisedLedgerRefuses()
{
    BlockchainStorage* closed = m_ledgers->createStore(QStringLiteral("closed"));
    FixtureKeyIdentityManager manager;
    manager.initialize(m_network.get(), &m_node->settings(), closed);
    QSignalSpy failed(&manager, &GlobalIdentityManager::registrationFailed);
    QVERIFY(!manager.registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    QCOMPARE(failed.size(), 1);
    // Only the advice to the user is pinned, so the rest of the message can be reworded without
    // breaking the test.
    QVERIFY(failed.first().first().toString().contains(QLatin1String("delete blockchain.db to rebuild")));
}

void TestUserRegistration::acceptedNamesAndTheirRecords_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<int>("age");
    QTest::addColumn<QString>("expectedDisplayName");
    QTest::addColumn<int>("expectedAge");

    // The lower limits. A display name of blanks falls back to the username, and the negative age
    // -5 is stored as -1, the value for no age.
    QTest::newRow("three characters, eight-character password, blank display name")
        << "abc"
        << "12345678"
        << "   " << -5 << "abc" << -1;
    // The upper limit: "Ab_9-" is 5 characters and "abcdefghijklmno" 15, which makes 20. The
    // blanks around the display name are trimmed but the one inside stays. Age 0 is a real age, so
    // ageVerified has to be true for it.
    QTest::newRow("twenty characters of every allowed kind, age 0")
        << "Ab_9-abcdefghijklmno" << Password << "  Alice A.  " << 0 << "Alice A." << 0;
}

void TestUserRegistration::acceptedNamesAndTheirRecords()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, displayName);
    QFETCH(int, age);
    QFETCH(QString, expectedDisplayName);
    QFETCH(int, expectedAge);

    QSignalSpy registered(&m_node->manager(), &GlobalIdentityManager::identityRegistered);
    QVERIFY(m_node->manager().registerUser(username, password, displayName, age, true, false));
    QCOMPARE(registered.size(), 1);
    const QString userId = registered.first().first().toString();
    // A user id is sixteen lower-case hexadecimal digits; the anchors refuse anything longer.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(userId).hasMatch());

    const GlobalIdentity current = m_node->manager().getCurrentIdentity();
    QCOMPARE(current.userId, userId);
    QCOMPARE(current.displayName, expectedDisplayName);
    QCOMPARE(current.verifiedAge, expectedAge);
    QCOMPARE(current.ageVerified, expectedAge >= 0);

    // Read back from the ledger, since the session's identity checked above could be right while
    // the stored row is not.
    const GlobalIdentity row = m_node->store()->getIdentity(userId);
    QCOMPARE(row.username, username);
    QCOMPARE(row.displayName, expectedDisplayName);
    QCOMPARE(row.publicKey, ZirovaTest::fixturePublicKey(QStringLiteral("alice")).toUtf8());
    // A stated age does not verify the account: this holds for the row with age 0 as well, where
    // ageVerified is true.
    QVERIFY(!row.isVerified);
}

void TestUserRegistration::ownRegistrationMakesTheUserCurrent()
{
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);
    QVERIFY(m_node->manager().registerUser(
        QStringLiteral("alice"), Password, QStringLiteral("Alice"), -1, true, false));
    const GlobalIdentity current = m_node->manager().getCurrentIdentity();
    QVERIFY(m_node->manager().hasValidIdentity());
    QVERIFY(!changed.isEmpty());
    // The signal may fire more than once during a registration; only the last one has to carry the
    // new user.
    QCOMPARE(changed.last().first().value<GlobalIdentity>().userId, current.userId);

    // The registration: standard id over its final content, signed by the new key over the
    // name and the key, sent to the peers.
    const QList<Transaction> registrations = registrationsOf(m_node->store());
    const auto own = std::find_if(registrations.cbegin(), registrations.cend(),
        [&](const Transaction& each) { return each.toUserId == current.userId; });
    QVERIFY(own != registrations.cend());
    QCOMPARE(own->fromUserId, current.userId);
    QVERIFY(own->idMatches());
    ZirovaCrypto::CryptoManager crypto;
    const QString publicKey = ZirovaTest::fixturePublicKey(QStringLiteral("alice"));
    // The signed text is the prefix, the username and the public key joined by underscores.
    // Changing the order or the separators on the signing side makes this check fail.
    QVERIFY(crypto.verifyStringSignature(QStringLiteral("registration_alice_") + publicKey,
        ZirovaCrypto::DigitalSignature::fromJson(QJsonDocument::fromJson(own->signature.toUtf8()).object()),
        publicKey));
    const QList<QJsonObject> sent = m_network->updatesOfType(QStringLiteral("transaction"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first()
                 .value(QLatin1String("transaction"))
                 .toObject()
                 .value(QLatin1String("transactionId"))
                 .toString(),
        own->transactionId);
    // The credentials travel only encrypted under the user's key.
    QString hash;
    QString salt;
    QVERIFY(
        crypto.decryptCredentialsFromChain(own->data.value(QLatin1String("encryptedCredentials")).toString(),
            ZirovaTest::fixtureKeyPair(QStringLiteral("alice")).privateKey, hash, salt));
    // Hashing the known password with the decrypted salt has to give the decrypted hash, which
    // shows that both values belong to this password.
    QCOMPARE(hash, m_node->manager().hashPassword(Password, salt));
    QVERIFY(!QJsonDocument(own->data).toJson().contains(hash.toUtf8()));

    // This node can sign in again: hash, salt and the key under the password.
    const LocalAccountStore accounts(&m_node->settings());
    QCOMPARE(accounts.passwordHash(QStringLiteral("alice")), hash);
    QCOMPARE(accounts.passwordSalt(QStringLiteral("alice")), salt);
    // The stored key opens with the password alone and has to equal the private key the
    // registration used.
    QCOMPARE(
        crypto.decryptPrivateKey(accounts.storedPrivateKey(QStringLiteral("alice")).toLatin1(), Password),
        ZirovaTest::fixtureKeyPair(QStringLiteral("alice")).privateKey);

    // The peers hear of the new user, in a message signed with its key.
    const QList<QJsonObject> announcements
        = m_network->updatesOfType(QStringLiteral("identity_announcement"));
    QCOMPARE(announcements.size(), 1);
    QCOMPARE(announcements.first().value(QLatin1String("userId")).toString(), current.userId);
    QVERIFY(SignedMessage::verify(announcements.first(), crypto, publicKey));
    QCOMPARE(m_network->username(), QStringLiteral("alice"));
}

// The founder registers bobby with activate false and verified true, the combination refused to
// carol and to callers without a session.
void TestUserRegistration::administratorProvisionsAVerifiedAccount()
{
    QVERIFY(m_node->signInAsFounder());
    QSignalSpy registered(&m_node->manager(), &GlobalIdentityManager::identityRegistered);
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);

    QVERIFY(m_node->manager().registerUser(QStringLiteral("bobby"), Password, QString(), -1, false, true));

    QCOMPARE(registered.size(), 1);
    // No identity change may be signalled, because the administrator stays signed in while
    // creating the account.
    QCOMPARE(changed.size(), 0);
    const QString userId = registered.first().first().toString();
    QCOMPARE(m_node->manager().getCurrentIdentity().userId, LedgerTestFixture::fixtureFounderUserId());
    const Transaction registration = registrationsOf(m_node->store()).last();
    QCOMPARE(registration.toUserId, userId);
    // The sender is the administrator and the recipient the new user; in one's own registration
    // both are the same id.
    QCOMPARE(registration.fromUserId, LedgerTestFixture::fixtureFounderUserId());
    QVERIFY(registration.idMatches());
    // Verified through the administrator's signed edit, not through the registration's flag.
    QVERIFY(m_node->store()->getIdentity(userId).isVerified);

    // The new user's key is kept nowhere, sealed or not: not in the ledger, not in the
    // administrator's settings, and no password either. The user activates the account with a
    // token, which makes the key on the user's own computer.
    QVERIFY2(PrivateKeyMaterial::memberIn(registration.data).isEmpty(), qPrintable(QJsonDocument(registration.data).toJson()));
    QVERIFY(!registration.data.contains(QLatin1String("encryptedCredentials")));
    const LocalAccountStore accounts(&m_node->settings());
    QVERIFY(accounts.storedPrivateKey(QStringLiteral("bobby")).isEmpty());
    QVERIFY(accounts.passwordHash(QStringLiteral("bobby")).isEmpty());
    QVERIFY(m_node->store()->getIdentity(userId).passwordHash.isEmpty());
    // The account waits under the id of its registration transaction. Comparing the username also
    // shows that the entry is filled.
    QCOMPARE(m_node->manager().pendingRegistrations().value(registration.transactionId).username, QStringLiteral("bobby"));
}

void TestUserRegistration::registrationCannotClaimRightsItself()
{
    // A registration's flags are its own sender's claim: the ledger takes neither.
    QVERIFY(m_node->manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    const QString aliceId = m_node->manager().getCurrentIdentity().userId;
    GlobalIdentity claiming;
    claiming.userId = QStringLiteral("b0b0000000000002");
    claiming.username = QStringLiteral("bobcat");
    claiming.displayName = QStringLiteral("bobcat");
    claiming.isVerified = true;
    claiming.isZirovaNetAdmin = true;
    // The identity goes in directly, with both flags set, because registerUser() would refuse a
    // verified one at this point. The submission has to succeed: the ledger keeps the registration
    // and drops the claimed rights.
    QVERIFY(m_node->manager().submitUserRegistration(
        claiming, ZirovaTest::fixtureKeyPair(QStringLiteral("bob")), true));
    const GlobalIdentity row = m_node->store()->getIdentity(claiming.userId);
    QCOMPARE(row.username, QStringLiteral("bobcat"));
    QVERIFY(!row.isVerified);
    QVERIFY(!row.isZirovaNetAdmin);
    // The rights are also asked for through the manager, so they cannot come back by a route other
    // than the row. Alice, who claimed nothing, must have none either.
    QVERIFY(!m_node->manager().verifyAdminPrivileges(claiming.userId));
    QVERIFY(!m_node->manager().verifyAdminPrivileges(aliceId));
}

void TestUserRegistration::transactionShapes_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("withId");
    QTest::addColumn<bool>("accepted");

    ZirovaCrypto::CryptoManager crypto;
    // The signature is a real one, but over the word "text" and not over the transaction. The row
    // using it is still expected to pass, so this table concerns the form of a transaction, not
    // whether the signature fits its content.
    const QString realSignature = QString::fromUtf8(
        QJsonDocument(crypto.signString(QStringLiteral("text"), ZirovaTest::fixtureKeyPair("alice")).toJson())
            .toJson(QJsonDocument::Compact));
    QTest::newRow("a complete signature record") << realSignature << true << true;
    QTest::newRow("a genesis marker") << "GENESIS_SELF_SIGNED" << true << true;
    QTest::newRow("a genesis marker in lower case") << "genesis_self_signed" << true << false;
    QTest::newRow("an empty signature record") << "{}" << true << false;
    QTest::newRow("no signature") << "" << true << false;
    // The signature is the one accepted in the first row, so the missing id is the only cause of
    // refusal.
    QTest::newRow("no id") << realSignature << false << false;
}

void TestUserRegistration::transactionShapes()
{
    QFETCH(QString, signature);
    QFETCH(bool, withId);
    QFETCH(bool, accepted);

    // The constructor supplies the transaction id, which is why only the row without one has to
    // clear it.
    Transaction transaction(QStringLiteral("a11ce00000000001"), ZirovaBlockchain::UserRegistration,
        QJsonObject { { QStringLiteral("username"), QStringLiteral("alice") } });
    transaction.signature = signature;
    if (!withId) {
        transaction.transactionId.clear();
    }
    QCOMPARE(m_node->manager().validateTransaction(transaction), accepted);
}

// The test class is declared in a .cpp file, so its generated meta-object code has to be included
// after the class, at the end.
ZIROVA_TEST_GUILESS_MAIN(TestUserRegistration)
#include "tst_userregistration.moc"
