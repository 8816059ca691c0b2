// Administrator rights through the identity manager, from a ledger of really signed
// registrations and grants: the chain from the founder, forgeries, revocations, the
// verified flag an administrator sets, and the start-up repair of duplicate usernames.

#include "identitytestkit.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QSignalSpy>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

// The users of the chain, each with its own fixture key: founder -> alice -> bob -> carol
// -> dave -> erin -> frank. grace is an ordinary user.
struct ChainUser
{
    // Names the fixture key pair and serves as the username in the registration as well.
    const char* key;
    const char* userId;
};
// The order is the chain itself: buildChain() lets each entry appoint the next, so alice stands
// one grant from the founder and frank six. The data rows below name these ids directly and rely
// on that distance.
const ChainUser s_chain[]
    = { { "alice", "a000000000000001" }, { "bob", "a000000000000002" }, { "carol", "a000000000000003" },
          { "dave", "a000000000000004" }, { "erin", "a000000000000005" }, { "frank", "a000000000000006" } };
const QString Grace = QStringLiteral("a000000000000007");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// Finds the key a user signs with, so that a grant can be signed by whoever is named. An id
// outside the fixture gives an empty key pair.
ZirovaCrypto::KeyPair keysOf(const QString& userId)
{
    if (userId == founder()) {
        return ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"));
    }
    if (userId == Grace) {
        return ZirovaTest::fixtureKeyPair(QStringLiteral("grace"));
    }
    for (const ChainUser& user : s_chain) {
        if (userId == QLatin1String(user.userId)) {
            return ZirovaTest::fixtureKeyPair(QLatin1String(user.key));
        }
    }
    return {};
}

} // namespace

// Every test starts from a ledger where the chain's users and grace are registered but nobody has
// been appointed. Grants are then signed and put into the store as a peer's would be, and the
// identity manager is asked who holds the right. The network object records what the node sends,
// which lets tests tell a stored change from one that was also announced.
class TestAdministratorVerification : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void rightsFollowTheChainOfGrants_data();
    void rightsFollowTheChainOfGrants();
    void forgedGrantsGrantNothing_data();
    void forgedGrantsGrantNothing();
    void revocationEndsTheRightsBelow();
    void verifiedFlag_data();
    void verifiedFlag();
    void verifyingOneselfChangesTheCurrentIdentity();
    void repairKeepsOneAccountPerName();
    void repairWithoutDuplicatesChangesNothing();

private:
    bool grant(const QString& granter, const QString& target, bool granted = true);
    void buildChain();

    // The node is built from the ledgers and the network, so it comes last here and is destroyed
    // first.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    std::unique_ptr<IdentityTestNode> m_node;
};

void TestAdministratorVerification::initTestCase()
{
    // The founder and the key store are process-wide settings and must be in place before init()
    // builds the first node.
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestAdministratorVerification::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_network = std::make_unique<RecordingLedgerNetwork>();
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_network.get());
    QVERIFY(m_node->isReady());
    // Every user registers itself, signed with its own key, as peers would send it.
    for (const ChainUser& user : s_chain) {
        // Stored with ValidateOnly, not Trusted as in the hand-made rows of the repair test, which
        // is why a real signature is supplied.
        QVERIFY(m_node->store()->storeTransaction(
            IdentityTestKit::signedRegistration(
                ZirovaTest::fixtureKeyPair(user.key), QLatin1String(user.userId), QLatin1String(user.key)),
            BlockchainStorage::ValidateOnly));
    }
    QVERIFY(m_node->store()->storeTransaction(
        IdentityTestKit::signedRegistration(
            ZirovaTest::fixtureKeyPair("grace"), Grace, QStringLiteral("grace")),
        BlockchainStorage::ValidateOnly));
}

void TestAdministratorVerification::cleanup()
{
    // The node goes first because it was given the other two.
    m_node.reset();
    m_network.reset();
    m_ledgers.reset();
}

// The granter is passed twice, as signer and as the administrator named in the data; forged
// grants, where the two differ, are built separately. A true result says that the ledger took the
// transaction, not that the target gained the right: erin's grant to frank is stored and gives him
// nothing.
bool TestAdministratorVerification::grant(const QString& granter, const QString& target, bool granted)
{
    return m_node->store()->storeTransaction(
        IdentityTestKit::signedGrant(keysOf(granter), granter, granter, target, granted),
        BlockchainStorage::ValidateOnly);
}

// Each user appointed becomes the granter of the next. A failed QVERIFY returns from this helper
// alone, so the calling test continues with a shorter chain, although the failure is recorded.
void TestAdministratorVerification::buildChain()
{
    QString granter = founder();
    for (const ChainUser& user : s_chain) {
        QVERIFY(grant(granter, QLatin1String(user.userId)));
        granter = QLatin1String(user.userId);
    }
}

void TestAdministratorVerification::rightsFollowTheChainOfGrants_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("administrator");

    // The founder needs no grant; the chain starts there.
    QTest::newRow("the founder") << founder() << true;
    QTest::newRow("one grant") << "a000000000000001" << true;
    QTest::newRow("three grants") << "a000000000000003" << true;
    QTest::newRow("five grants") << "a000000000000005" << true;
    // The limit lies between these two rows. Founder to alice, bob, carol, dave and erin is five
    // grants and still counts; frank's is the sixth and does not, though his grant is stored like
    // the others.
    QTest::newRow("six grants") << "a000000000000006" << false;
    QTest::newRow("no grant") << Grace << false;
    QTest::newRow("no such user") << "ffffffffffffffff" << false;
}

void TestAdministratorVerification::rightsFollowTheChainOfGrants()
{
    QFETCH(QString, subject);
    QFETCH(bool, administrator);

    buildChain();
    QCOMPARE(m_node->manager().verifyAdminPrivileges(subject), administrator);
    GlobalIdentity asRecord;
    asRecord.userId = subject;
    // For the founder the flag is set to false while true is expected, and for grace the other way
    // round, so a check that read the flag would fail on every row.
    asRecord.isZirovaNetAdmin = !administrator; // the record's flag plays no part
    QCOMPARE(m_node->manager().verifyAdminPrivileges(asRecord), administrator);
}

void TestAdministratorVerification::forgedGrantsGrantNothing_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("namedAdministrator");
    QTest::addColumn<QString>("target");

    QTest::newRow("naming the founder, for oneself") << Grace << founder() << Grace;
    // Frank is registered but has no genuine grant here, since this test does not build the chain.
    QTest::newRow("naming the founder, for another") << Grace << founder() << "a000000000000006";
    // Signer and named administrator agree in this row; it fails because grace holds no right to
    // pass on.
    QTest::newRow("naming oneself, for oneself") << Grace << Grace << Grace;
    QTest::newRow("naming an administrator of the chain") << Grace << "a000000000000001" << Grace;
}

void TestAdministratorVerification::forgedGrantsGrantNothing()
{
    QFETCH(QString, signer);
    QFETCH(QString, namedAdministrator);
    QFETCH(QString, target);

    // Alice must really be an administrator, or the row that names her would be refused for the
    // wrong reason.
    QVERIFY(grant(founder(), QStringLiteral("a000000000000001")));
    // Signed by the ordinary user with her own key: the ledger takes the transaction, and it
    // grants nothing.
    m_node->store()->storeTransaction(
        IdentityTestKit::signedGrant(keysOf(signer), signer, namedAdministrator, target, true),
        BlockchainStorage::ValidateOnly);
    QVERIFY(!m_node->manager().verifyAdminPrivileges(target));
    // The flag in the stored identity is checked too, as it could be set even when the check of
    // the chain says no.
    QVERIFY(!m_node->store()->getIdentity(target).isZirovaNetAdmin);
}

void TestAdministratorVerification::revocationEndsTheRightsBelow()
{
    buildChain();
    QVERIFY(m_node->manager().verifyAdminPrivileges(QStringLiteral("a000000000000004")));

    // The founder revokes a right that alice granted: a revocation need not come from the one who
    // made the grant.
    QVERIFY(grant(founder(), QStringLiteral("a000000000000002"), false));
    // Alice stands above the broken link and keeps her right.
    QVERIFY(m_node->manager().verifyAdminPrivileges(QStringLiteral("a000000000000001")));
    for (const char* below :
        { "a000000000000002", "a000000000000003", "a000000000000004", "a000000000000005" }) {
        // The id is given as the message, so a failure tells which user of the loop it concerns.
        QVERIFY2(!m_node->manager().verifyAdminPrivileges(QLatin1String(below)), below);
    }

    // Granted again by an administrator who still holds the right, the chain below returns.
    QVERIFY(grant(QStringLiteral("a000000000000001"), QStringLiteral("a000000000000002")));
    // Only bob is appointed anew. The older grants to carol, dave and erin were never withdrawn
    // themselves, so they count again as soon as the link above them holds.
    QVERIFY(m_node->manager().verifyAdminPrivileges(QStringLiteral("a000000000000005")));
}

void TestAdministratorVerification::verifiedFlag_data()
{
    QTest::addColumn<QString>("signedInAs");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("alreadyVerified");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("verifiedAfter");
    QTest::addColumn<int>("newTransactions");

    QTest::newRow("the founder verifies a user")
        << founder() << "a000000000000007" << false << true << true << 1;
    QTest::newRow("an appointed administrator verifies a user")
        << "a000000000000001"
        << "a000000000000007" << false << true << true << 1;
    // Setting a flag that is already set succeeds without writing anything, hence true with 0 new
    // transactions.
    QTest::newRow("a user already verified") << founder() << "a000000000000007" << true << true << true << 0;
    // This is bob, who is an ordinary user here because the test appoints alice alone.
    QTest::newRow("an ordinary user") << "a000000000000002"
                                      << "a000000000000007" << false << false << false << 0;
    QTest::newRow("nobody signed in") << ""
                                      << "a000000000000007" << false << false << false << 0;
    // The founder has the right, so the refusal is due to the target. For an unknown id the
    // store's answer reads as not verified.
    QTest::newRow("an unknown user") << founder() << "ffffffffffffffff" << false << false << false << 0;
}

void TestAdministratorVerification::verifiedFlag()
{
    QFETCH(QString, signedInAs);
    QFETCH(QString, target);
    QFETCH(bool, alreadyVerified);
    QFETCH(bool, result);
    QFETCH(bool, verifiedAfter);
    QFETCH(int, newTransactions);

    QVERIFY(grant(founder(), QStringLiteral("a000000000000001")));
    // The flag is first set through the same call under the founder's sign-in, so the call under
    // test meets a user who is really verified in the ledger.
    if (alreadyVerified) {
        QVERIFY(m_node->signInAsFounder());
        QVERIFY(m_node->manager().setUserVerificationStatus(target, true, QStringLiteral("known in person")));
    }
    if (!signedInAs.isEmpty()) {
        // Signing in needs the name of the key as well as the user id: the founder's is spelled
        // out, the others' comes from their key pair.
        QVERIFY(m_node->signIn(
            signedInAs, signedInAs == founder() ? QStringLiteral("founder_test") : keysOf(signedInAs).keyId));
    }
    // Counted after the preparation above, so the difference is what the tested call alone adds.
    const qsizetype before = m_node->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).size();

    QCOMPARE(
        m_node->manager().setUserVerificationStatus(target, true, QStringLiteral("known in person")), result);

    QCOMPARE(m_node->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).size() - before,
        qsizetype(newTransactions));
    QCOMPARE(m_node->store()->getIdentity(target).isVerified, verifiedAfter);
    if (newTransactions > 0) {
        const Transaction edit = m_node->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).last();
        QCOMPARE(edit.fromUserId, signedInAs);
        QCOMPARE(edit.toUserId, target);
        QCOMPARE(edit.data.value(QLatin1String("field")).toString(), QStringLiteral("isVerified"));
        // The network object is new for each test, so a count of 1 also shows that the grant
        // stored directly during preparation was not sent.
        QCOMPARE(m_network->updatesOfType(QStringLiteral("transaction")).size(), 1);
    }
}

void TestAdministratorVerification::verifyingOneselfChangesTheCurrentIdentity()
{
    const QString alice = QStringLiteral("a000000000000001");
    QVERIFY(grant(founder(), alice));
    QVERIFY(m_node->signIn(alice, QStringLiteral("alice")));
    // Watching starts after the sign-in, so a signal seen below belongs to the change of the flag.
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);
    // An empty reason is accepted here, whereas appointing an administrator requires one.
    QVERIFY(m_node->manager().setUserVerificationStatus(alice, true, QString()));
    QVERIFY(m_node->manager().getCurrentIdentity().isVerified);
    QVERIFY(!changed.isEmpty());
    // The signal carries the identity itself, and the last one sent must already hold the new
    // flag.
    QVERIFY(changed.last().first().value<GlobalIdentity>().isVerified);
}

void TestAdministratorVerification::repairKeepsOneAccountPerName()
{
    // Rows an older ledger left: three accounts named alike, registered at 30, 10 and 20 ms,
    // each with a transaction of its own; the one registered first is an administrator.
    const QStringList twins = { QStringLiteral("d000000000000001"), QStringLiteral("d000000000000002"),
        QStringLiteral("d000000000000003") };
    // The times belong to the twins by position. The second has the lowest, 10, and is the one to
    // be kept; it is neither the first in the list nor the lowest id, so picking by either would
    // fail.
    const QList<qint64> registered = { 30, 10, 20 };
    QVERIFY(grant(founder(), twins.at(1)));
    QStringList transactionIds;
    for (int index = 0; index < twins.size(); ++index) {
        // One membership for each twin makes it possible to see at the end whose transactions are
        // found under the kept account.
        const Transaction own
            = IdentityTestKit::trusted(ZirovaBlockchain::CommunityMembership, twins.at(index), QString(),
                QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c1") } }, index);
        QVERIFY(m_node->store()->storeTransaction(own, BlockchainStorage::Trusted));
        transactionIds.append(own.transactionId);
    }
    {
        // The rows go straight into the table, past the store, to create a state with three
        // holders of one name. The block ends this second connection before the store is used
        // again.
        SqlTestConnection db(m_ledgers->databasePath(QStringLiteral("node")));
        for (int index = 0; index < twins.size(); ++index) {
            QVERIFY(db.exec(QStringLiteral("INSERT INTO identities (user_id, username, public_key, "
                                           "registration_timestamp) VALUES (?, 'twin', ?, ?)"),
                { twins.at(index), ZirovaTest::fixturePublicKey("carol").toUtf8().toBase64(),
                    registered.at(index) }));
        }
    }
    // The store did not see those inserts, so what it has kept in memory must be dropped before
    // the repair reads the accounts.
    m_node->store()->clearCache();

    // A second manager on the same store stands for a restart. The repair is not called anywhere
    // in this test: initialize() has to run it.
    FixtureKeyIdentityManager restarted;
    restarted.initialize(m_network.get(), &m_node->settings(), m_node->store());

    QCOMPARE(m_node->store()->usernameHolder(QStringLiteral("twin")), twins.at(1));
    for (const QString& other : { twins.at(0), twins.at(2) }) {
        // An empty userId means that the account no longer exists as an identity; its id now leads
        // to the kept account instead.
        QVERIFY(m_node->store()->getIdentity(other).userId.isEmpty());
        QCOMPARE(m_node->store()->canonicalUserId(other), twins.at(1));
        // The kept account's rights are its own: an alias does not share them.
        QVERIFY(!restarted.verifyAdminPrivileges(other));
    }
    QVERIFY(restarted.verifyAdminPrivileges(twins.at(1)));
    QStringList found;
    for (const Transaction& each : m_node->store()->getTransactionsForUser(twins.at(1))) {
        // Each transaction must still match its id, so the repair may not rewrite user ids inside
        // transactions already stored.
        QVERIFY(each.idMatches());
        // The kept account has other transactions as well, such as its grant, so the memberships
        // are picked out for the comparison.
        if (each.transactionType == ZirovaBlockchain::CommunityMembership) {
            found.append(each.transactionId);
        }
    }
    // Both lists are sorted because the order in which the store returns the transactions is not
    // what is tested.
    found.sort();
    transactionIds.sort();
    QCOMPARE(found, transactionIds);
    // Nothing was signed, stored in the ledger or sent for the repair.
    QVERIFY(m_network->updates.isEmpty());
}

void TestAdministratorVerification::repairWithoutDuplicatesChangesNothing()
{
    QVERIFY(m_node->signInAsFounder());
    const int users = m_node->store()->getUserCount();
    const int transactions = int(m_node->store()->getTransactionsForUser(founder()).size());
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);
    // Called directly while the founder is signed in: with no name held twice, the numbers of
    // users and transactions stay the same, no signal is sent and the founder stays signed in.
    m_node->manager().checkAndRepairDuplicateUsernames();
    QCOMPARE(m_node->store()->getUserCount(), users);
    QCOMPARE(int(m_node->store()->getTransactionsForUser(founder()).size()), transactions);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(m_node->manager().getCurrentIdentity().userId, founder());
}

ZIROVA_TEST_GUILESS_MAIN(TestAdministratorVerification)
#include "tst_administratorverification.moc"
