// The peer identity exchange seen from one node: requests are answered, answers and
// announcements fill the cache, and what a peer says never creates a row, replaces a key or
// vouches for what only the ledger decides. Identity updates count only when the named
// administrator signed them.

#include "core/cryptomanager.h"
#include "identity/identitymessages.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledger/signedmessage.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

// init() registers this user with the "alice" key before each test, so the ledger always has a row
// to compare against.
const QString Alice = QStringLiteral("a11ce00000000001");
// Never registered, so whatever the node knows about this user came from a peer.
const QString Stranger = QStringLiteral("5742a00000000009");

// Called only from test and data functions, which run after initTestCase() has installed the
// fixture founder.
QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// What a node says about a user: the announcement as its owner would send it.
QJsonObject announcementOf(const QString& userId, const QString& username, const QString& keyName,
    const QStringList& overlayAddresses = {}, quint16 overlayPort = 0)
{
    GlobalIdentity identity;
    identity.userId = userId;
    identity.username = username;
    // The display name, the verified flag and the score are claims the ledger does not back, so a
    // test can tell whether any of them was taken over from the message.
    identity.displayName = username + QStringLiteral(" (as told)");
    identity.publicKey = ZirovaTest::fixturePublicKey(keyName).toUtf8();
    identity.isVerified = true;
    identity.reputationScore = 99;
    identity.overlayAddresses = overlayAddresses;
    identity.overlayPort = overlayPort;
    identity.overlayReachable = !overlayAddresses.isEmpty();
    // In seconds and fixed in the past, while the message itself is stamped below with the current
    // time in milliseconds.
    identity.overlayLastUpdated = 1700000000;
    return IdentityMessages::announcement(identity, QDateTime::currentMSecsSinceEpoch());
}

// Returns a signed copy and leaves the message as it was. Sign last: a field changed afterwards no
// longer matches the signature.
QJsonObject signedBy(const QJsonObject& message, const QString& keyName)
{
    ZirovaCrypto::CryptoManager crypto;
    return SignedMessage::sign(message, crypto, ZirovaTest::fixtureKeyPair(keyName));
}

} // namespace

// Every test plays the network: it emits messageReceived as if a peer had sent something, then
// looks at the store, the manager's cache, the userResolved signal and what the node sent back.
// Each test gets a new node, so requests, cached users and replay state do not carry over.
class TestPeerIdentityExchange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void requestsAreAnswered_data();
    void requestsAreAnswered();
    void announcementsOfKnownUsers_data();
    void announcementsOfKnownUsers();
    void replayedAnnouncementChangesNothing();
    void unknownUsersOnlyReachTheCache();
    void malformedMessagesAreDropped_data();
    void malformedMessagesAreDropped();
    void responsesAnswerOnlyOurRequests();
    void founderKeyStaysPinned_data();
    void founderKeyStaysPinned();
    void resolvingAsksThePeersOnce();
    void identityUpdates_data();
    void identityUpdates();
    void overlayChangesAreAnnouncedOnce();

private:
    // The order matters: members are destroyed in reverse, so the node goes before the network and
    // the ledgers it was built on.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    std::unique_ptr<IdentityTestNode> m_node;
};

void TestPeerIdentityExchange::initTestCase()
{
    // Runs once, before the first init() builds a node, so every node starts with the same founder
    // and key store.
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestPeerIdentityExchange::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_network = std::make_unique<RecordingLedgerNetwork>();
    // The answers to a single peer are read from directSends, so the network has to take direct
    // sends.
    m_network->acceptsDirectSends = true;
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_network.get());
    QVERIFY(m_node->isReady());
    // Puts alice into the ledger with the "alice" key. The tests on announcements and updates rely
    // on this row and its key.
    QVERIFY(m_node->store()->storeTransaction(
        IdentityTestKit::signedRegistration(
            ZirovaTest::fixtureKeyPair("alice"), Alice, QStringLiteral("alice")),
        BlockchainStorage::ValidateOnly));
}

void TestPeerIdentityExchange::cleanup()
{
    // The node was given the network and the ledgers, so it has to go first.
    m_node.reset();
    m_network.reset();
    m_ledgers.reset();
}

void TestPeerIdentityExchange::requestsAreAnswered_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("username");

    // The request id is fixed, so the test can check that the answer repeats it.
    const auto ask
        = [](const QString& userId) { return IdentityMessages::request(userId, QStringLiteral("{r-1}"), 1); };
    QTest::newRow("a user the ledger knows") << ask(Alice) << true << true << "alice";
    // The test activates this user as the node's own without registering it, so the answer cannot
    // come from the ledger.
    QTest::newRow("this node's own user, before the ledger has it")
        << ask(QStringLiteral("0123456789abcdef")) << true << true << "newcomer";
    QTest::newRow("a user nobody knows") << ask(Stranger) << true << false << "";
    // Without a requestedUserId there is no answer at all, unlike an unknown user, who gets one
    // with found set to false.
    QTest::newRow("no user named") << QJsonObject { { "type", "identity_request" }, { "requestId", "{r-1}" } }
                                   << false << false << "";
}

void TestPeerIdentityExchange::requestsAreAnswered()
{
    QFETCH(QJsonObject, request);
    QFETCH(bool, answered);
    QFETCH(bool, found);
    QFETCH(QString, username);

    GlobalIdentity newcomer;
    newcomer.userId = QStringLiteral("0123456789abcdef");
    newcomer.username = QStringLiteral("newcomer");
    newcomer.publicKey = ZirovaTest::fixturePublicKey("dave").toUtf8();
    QVERIFY(m_node->manager().activateIdentity(newcomer, ZirovaTest::fixtureKeyPair("dave")));
    // Drops whatever the activation may have sent, so the count below covers only the answer.
    m_network->directSends.clear();

    // The checks follow at once without an event loop, so the node has to handle the message
    // inside this emit.
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), request);

    QCOMPARE(m_network->directSends.size(), answered ? 1 : 0);
    if (!answered) {
        return;
    }
    const auto& [peer, answer] = m_network->directSends.first();
    QCOMPARE(peer, QStringLiteral("peer-1"));
    QCOMPARE(answer.value("type").toString(), QStringLiteral("identity_response"));
    QCOMPARE(answer.value("requestId").toString(), QStringLiteral("{r-1}"));
    QCOMPARE(answer.value("found").toBool(), found);
    if (found) {
        QCOMPARE(answer.value("username").toString(), username);
        // Any peer can ask, so an answer must carry neither the administrator flag nor the
        // password hash.
        QVERIFY(!answer.contains("isZirovaNetAdmin"));
        QVERIFY(!answer.contains("passwordHash"));
    } else {
        // A negative answer names the user that was asked for, so the asking node can tell whom it
        // is about.
        QCOMPARE(answer.value("requestedUserId").toString(), request.value("requestedUserId").toString());
    }
}

void TestPeerIdentityExchange::announcementsOfKnownUsers_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QString>("signedWith");
    // The three flags are separate effects: seen moves the last-seen time in the row, rowRefreshed
    // stores the overlay addresses, and cached puts the user in the cache and signals it.
    QTest::addColumn<bool>("seen");
    QTest::addColumn<bool>("rowRefreshed");
    QTest::addColumn<bool>("cached");

    // The user's own key says the user was seen; only the owner's signature moves the overlay.
    QTest::newRow("signed by its owner") << "alice"
                                         << "alice" << true << true << true;
    // No signature still counts as a sighting, since the key matches the ledger's, but it cannot
    // change the addresses.
    QTest::newRow("unsigned") << "alice"
                              << "" << true << false << true;
    // A signature by someone else does less than none: the last-seen time stays too. The user is
    // still cached, but from the ledger's own record.
    QTest::newRow("signed by another user") << "alice"
                                            << "bob" << false << false << true;
    // The signature fits the key in the message, but that key is not the one the ledger holds for
    // alice, so the whole announcement is ignored.
    QTest::newRow("another key, signed with it") << "bob"
                                                 << "bob" << false << false << false;
}

void TestPeerIdentityExchange::announcementsOfKnownUsers()
{
    QFETCH(QString, keyName);
    QFETCH(QString, signedWith);
    QFETCH(bool, seen);
    QFETCH(bool, rowRefreshed);
    QFETCH(bool, cached);

    // Four entries go in and two come out: the first is trimmed, the empty one dropped, and the
    // third then repeats the first.
    QJsonObject announcement = announcementOf(Alice, QStringLiteral("alice"), keyName,
        { QStringLiteral(" 200:abcd::1 "), QString(), QStringLiteral("200:abcd::1"),
            QStringLiteral("201::2") },
        9001);
    if (!signedWith.isEmpty()) {
        announcement = signedBy(announcement, signedWith);
    }
    // A copy of the row, taken before the message, to compare with afterwards.
    const GlobalIdentity before = m_node->store()->getIdentity(Alice);
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);
    QTest::qWait(2); // so a refreshed last-seen time is a later one

    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), announcement);

    const GlobalIdentity after = m_node->store()->getIdentity(Alice);
    // These hold on every row, even when the owner signed: an announcement never changes the key,
    // the display name or the verified flag in the ledger.
    QCOMPARE(after.publicKey, before.publicKey);
    QCOMPARE(after.displayName, before.displayName);
    QCOMPARE(after.isVerified, false);
    QCOMPARE(after.lastSeen > before.lastSeen, seen);
    const QStringList announcedAddresses = { QStringLiteral("200:abcd::1"), QStringLiteral("201::2") };
    QCOMPARE(after.overlayAddresses, rowRefreshed ? announcedAddresses : QStringList());
    QCOMPARE(resolved.size(), cached ? 1 : 0);
    // The cache and the signal have to agree: a user is signalled exactly when cached.
    QCOMPARE(m_node->manager().isIdentityCacheValid(Alice), cached);
    if (cached) {
        // The identity is the second argument of userResolved.
        const GlobalIdentity record = resolved.first().at(1).value<GlobalIdentity>();
        // The ledger's record: the peer decides neither names nor flags.
        QCOMPARE(record.displayName, before.displayName);
        QVERIFY(!record.isVerified);
        QCOMPARE(record.reputationScore, before.reputationScore);
        // Holds whatever the network named as the sender, here the peer's id.
        QCOMPARE(record.lastKnownIP, QStringLiteral("peer-1"));
    }
}

void TestPeerIdentityExchange::replayedAnnouncementChangesNothing()
{
    const QJsonObject first = signedBy(announcementOf(Alice, "alice", "alice", { "200::1" }, 1), "alice");
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), first);
    QCOMPARE(m_node->store()->getIdentity(Alice).overlayAddresses, QStringList { "200::1" });

    // Announcements are stamped in milliseconds, so a short wait makes sure the second is dated
    // later than the first and not taken for a repeat.
    QTest::qWait(5);
    const QJsonObject second = signedBy(announcementOf(Alice, "alice", "alice", { "200::2" }, 1), "alice");
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), second);
    QCOMPARE(m_node->store()->getIdentity(Alice).overlayAddresses, QStringList { "200::2" });

    // The first one, recorded and sent again, is older than what the row holds.
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-2"), first);
    // The repeat came from another peer with a valid signature, so only its older date can have
    // kept "200::1" from coming back.
    QCOMPARE(m_node->store()->getIdentity(Alice).overlayAddresses, QStringList { "200::2" });
}

void TestPeerIdentityExchange::unknownUsersOnlyReachTheCache()
{
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);
    const int users = m_node->store()->getUserCount();
    // Correctly signed with the very key it carries, and still not enough for a row: a signature
    // proves who holds the key, not that the ledger has the user.
    Q_EMIT m_network->messageReceived(
        QStringLiteral("peer-1"), signedBy(announcementOf(Stranger, "stranger", "carol"), "carol"));

    QCOMPARE(m_node->store()->getUserCount(), users);
    QVERIFY(m_node->store()->getIdentity(Stranger).userId.isEmpty());
    QCOMPARE(resolved.size(), 1);
    // The ledger has no such user, so this answer can only come from the cache.
    const std::optional<GlobalIdentity> cached = m_node->manager().resolveUserIdentity(Stranger);
    QVERIFY(cached);
    QCOMPARE(cached->username, QStringLiteral("stranger"));
    QVERIFY(!cached->isVerified);
    // The announcement claimed a score of 99 and a verified user; the cache keeps neither.
    QCOMPARE(cached->reputationScore, 0.0);
}

void TestPeerIdentityExchange::malformedMessagesAreDropped_data()
{
    QTest::addColumn<QJsonObject>("message");

    // Each message starts as a valid announcement and gets a single fault, so nothing else can be
    // the reason it is dropped. None is signed, which an announcement does not need.
    QJsonObject noKey = announcementOf(Stranger, "stranger", "carol");
    noKey.insert("publicKey", "");
    QJsonObject notBase64 = announcementOf(Stranger, "stranger", "carol");
    notBase64.insert("publicKey", "not base64 at all!");
    QJsonObject noName = announcementOf(Stranger, "stranger", "carol");
    noName.remove("username");
    QJsonObject longName = announcementOf(Stranger, QString(200, QLatin1Char('x')), "carol");
    QJsonObject manyAddresses = announcementOf(Stranger, "stranger", "carol");
    QJsonArray addresses;
    // All 17 addresses differ, so removing repeats cannot bring the number down.
    for (int index = 0; index < 17; ++index) {
        addresses.append(QStringLiteral("200::%1").arg(index));
    }
    manyAddresses.insert("overlayAddresses", addresses);

    QTest::newRow("no key") << noKey;
    QTest::newRow("a key that is not Base64") << notBase64;
    QTest::newRow("no user name") << noName;
    QTest::newRow("a user name longer than any") << longName;
    QTest::newRow("more overlay addresses than a node has") << manyAddresses;
}

void TestPeerIdentityExchange::malformedMessagesAreDropped()
{
    QFETCH(QJsonObject, message);
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);
    // Every row has to log this warning; a message dropped silently fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Invalid identity announcement from peer"));
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), message);
    QCOMPARE(resolved.size(), 0);
    // The faulty message must not leave a partly filled entry in the cache.
    QVERIFY(!m_node->manager().isIdentityCacheValid(Stranger));
}

void TestPeerIdentityExchange::responsesAnswerOnlyOurRequests()
{
    GlobalIdentity stranger;
    stranger.userId = Stranger;
    stranger.username = QStringLiteral("stranger");
    stranger.publicKey = ZirovaTest::fixturePublicKey("carol").toUtf8();
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);

    // Unasked.
    Q_EMIT m_network->messageReceived(
        QStringLiteral("peer-1"), IdentityMessages::foundResponse("{made-up}", stranger));
    // The answer is well formed, but its request id was never issued by this node, so nothing is
    // taken from it.
    QCOMPARE(resolved.size(), 0);

    // Asked: the node does not know the user, so it asks every peer.
    QVERIFY(!m_node->manager().resolveUserIdentity(Stranger));
    // The id of the request is picked up from what the node sent, since only an answer that
    // repeats it counts.
    const QList<QJsonObject> requests = m_network->updatesOfType(QStringLiteral("identity_request"));
    QCOMPARE(requests.size(), 1);
    const QString requestId = requests.first().value("requestId").toString();
    // The length of a UUID in braces: 32 hexadecimal digits, 4 hyphens and 2 braces.
    QCOMPARE(requestId.size(), 38);

    // A peer that does not know the user must not close the request: the same id is answered by
    // another peer below and still accepted.
    Q_EMIT m_network->messageReceived(
        QStringLiteral("peer-1"), IdentityMessages::notFoundResponse(requestId, Stranger));
    QCOMPARE(resolved.size(), 0);
    QJsonObject answer = IdentityMessages::foundResponse(requestId, stranger);
    // An answer can claim any last-seen time. The node has to put in its own, which the check
    // against the time taken before the emit shows.
    answer.insert("lastSeen", 0);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-2"), answer);
    QCOMPARE(resolved.size(), 1);
    QVERIFY(resolved.first().at(1).value<GlobalIdentity>().lastSeen >= before);
    // Even an answer the node asked for reaches the cache only and creates no row.
    QVERIFY(m_node->store()->getIdentity(Stranger).userId.isEmpty());
    QCOMPARE(m_node->manager().resolveUserIdentity(Stranger)->username, QStringLiteral("stranger"));
}

void TestPeerIdentityExchange::founderKeyStaysPinned_data()
{
    QTest::addColumn<QJsonObject>("message");

    // The signature fits the key it carries, so the message can only be refused because the
    // founder's key is a different one.
    QJsonObject announcement = signedBy(announcementOf(founder(), "testfounder", "carol"), "carol");
    QTest::newRow("an announcement with another key") << announcement;
    QJsonObject unsignedOne = announcementOf(founder(), "testfounder", "carol");
    QTest::newRow("an unsigned announcement with another key") << unsignedOne;
}

void TestPeerIdentityExchange::founderKeyStaysPinned()
{
    QFETCH(QJsonObject, message);
    // Read from the store before the message, so the checks compare with what the node really
    // held.
    const QByteArray pinned = m_node->store()->getIdentity(founder()).publicKey;
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);
    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), message);
    QCOMPARE(m_node->store()->getIdentity(founder()).publicKey, pinned);
    QCOMPARE(resolved.size(), 0);
    // The founder is in the ledger, yet not even the ledger's own record is cached on the word of
    // a message with another key.
    QVERIFY(!m_node->manager().isIdentityCacheValid(founder()));
    // Nor can a registration carry the founder's id with another key.
    GlobalIdentity claim;
    claim.userId = founder();
    // A name of its own, so that a name already taken cannot be what refuses the registration.
    claim.username = QStringLiteral("founder2");
    QVERIFY(!m_node->manager().submitUserRegistration(claim, ZirovaTest::fixtureKeyPair("carol"), true));
    QCOMPARE(m_node->store()->getIdentity(founder()).publicKey, pinned);
}

void TestPeerIdentityExchange::resolvingAsksThePeersOnce()
{
    // The first call sends a request and the second, for the same user, does not; a different id
    // sends its own. Three calls therefore leave two requests.
    QVERIFY(!m_node->manager().resolveUserIdentity(Stranger));
    QVERIFY(!m_node->manager().resolveUserIdentity(Stranger));
    QVERIFY(!m_node->manager().resolveUserIdentity(QStringLiteral("5742a0000000000a")));
    QCOMPARE(m_network->updatesOfType(QStringLiteral("identity_request")).size(), 2);

    // A user the ledger knows is answered from it, without asking.
    QCOMPARE(m_node->manager().resolveUserIdentity(Alice)->username, QStringLiteral("alice"));
    // Still two: finding alice in the ledger sent nothing.
    QCOMPARE(m_network->updatesOfType(QStringLiteral("identity_request")).size(), 2);
}

void TestPeerIdentityExchange::identityUpdates_data()
{
    QTest::addColumn<QString>("adminId");
    QTest::addColumn<QString>("signedWith");
    QTest::addColumn<QString>("updateType");
    QTest::addColumn<QJsonObject>("updatedData");
    QTest::addColumn<bool>("taken");

    // The change that counts is isVerified: the row of alice holds false, so an update that is
    // taken differs from the ledger.
    const QJsonObject verified { { "isVerified", true }, { "isZirovaNetAdmin", false }, { "isBanned", false },
        { "reputationScore", 0 } };
    QTest::newRow("signed by the founder") << founder() << "founder_test"
                                           << "identity_changed" << verified << true;
    QTest::newRow("naming the founder, unsigned") << founder() << ""
                                                  << "identity_changed" << verified << false;
    // Signed, but not with the key of the administrator it names, so it counts no more than an
    // unsigned one.
    QTest::newRow("naming the founder, signed by another") << founder() << "carol"
                                                           << "identity_changed" << verified << false;
    // Names itself and signs with its own key, so the signature is good; what is lacking is the
    // administrator's role.
    QTest::newRow("signed by a user who is no administrator") << Alice << "alice"
                                                              << "identity_changed" << verified << false;
    // The update type is matched with its case, even when the founder signed.
    QTest::newRow("a type in another case") << founder() << "founder_test"
                                            << "Identity_Changed" << verified << false;
    // Together with the row below this brackets the tolerance: starting from a score of 0, a
    // change of 0.01 is ignored and one of 0.02 is taken.
    QTest::newRow("reputation within the tolerance")
        << founder() << "founder_test"
        << "general_update" << QJsonObject { { "reputationScore", 0.01 } } << false;
    QTest::newRow("reputation beyond the tolerance")
        << founder() << "founder_test"
        << "general_update" << QJsonObject { { "reputationScore", 0.02 } } << true;
    // Although the founder signed it, the password fields are not taken, and the test also checks
    // that the row has no hash afterwards.
    QTest::newRow("a credential sync carries no password")
        << founder() << "founder_test"
        << "credential_sync" << QJsonObject { { "passwordHash", "h" }, { "passwordSalt", "s" } } << false;
}

void TestPeerIdentityExchange::identityUpdates()
{
    QFETCH(QString, adminId);
    QFETCH(QString, signedWith);
    QFETCH(QString, updateType);
    QFETCH(QJsonObject, updatedData);
    QFETCH(bool, taken);

    // Stamped with the current time for each row, because signed messages dated too far from the
    // clock are refused. It is complete before it is signed below.
    QJsonObject update { { "type", "identity_update" }, { "userId", Alice }, { "updateType", updateType },
        { "adminId", adminId }, { "timestamp", QDateTime::currentMSecsSinceEpoch() },
        { "updatedData", updatedData } };
    if (!signedWith.isEmpty()) {
        update = signedBy(update, signedWith);
    }
    const GlobalIdentity row = m_node->store()->getIdentity(Alice);
    QSignalSpy resolved(&m_node->manager(), &GlobalIdentityManager::userResolved);

    Q_EMIT m_network->messageReceived(QStringLiteral("peer-1"), update);
    // The network hands every update over twice; the second is the same message again.
    Q_EMIT m_network->messageReceived(QString(), update);

    // One signal for two deliveries: the repeat, which arrives without a peer id, must not count
    // again.
    QCOMPARE(resolved.size(), taken ? 1 : 0);
    // The row follows the ledger only, never a message.
    const GlobalIdentity after = m_node->store()->getIdentity(Alice);
    QCOMPARE(after.isVerified, row.isVerified);
    QCOMPARE(after.reputationScore, row.reputationScore);
    QVERIFY(after.passwordHash.isEmpty());
    // Taking an update must not make the node write a transaction of its own from what the message
    // said.
    QVERIFY(m_network->updatesOfType(QStringLiteral("transaction")).isEmpty());
}

void TestPeerIdentityExchange::overlayChangesAreAnnouncedOnce()
{
    // Only the signed-in user's overlay is announced, so the node needs alice as its current
    // identity.
    QVERIFY(m_node->signIn(Alice, QStringLiteral("alice")));
    GlobalIdentity current = m_node->manager().getCurrentIdentity();
    current.overlayAddresses = { QStringLiteral("200::1") };
    current.overlayPort = 9001;
    current.overlayReachable = true;
    // Just over the 30 seconds after which unchanged addresses are refreshed, so the first report
    // below is due for an announcement at once.
    current.overlayLastUpdated = QDateTime::currentSecsSinceEpoch() - 31;
    // Activated again with these values, so the node compares the next report with them. The spy
    // comes after this line and does not count signals from the activation.
    QVERIFY(m_node->manager().activateIdentity(current, ZirovaTest::fixtureKeyPair("alice")));
    QSignalSpy changed(&m_node->manager(), &GlobalIdentityManager::identityChanged);
    // Counts all announcements since the node was created, so the expected numbers add up: 1 after
    // the refresh, 1 after the repeat and 2 after the new address.
    const auto announced
        = [this] { return m_network->updatesOfType(QStringLiteral("identity_announcement")).size(); };

    // The same addresses (once trimmed and without repeats), availability and port: refreshed
    // after 30 seconds, then not again within them.
    const QList<QString> same = { QStringLiteral(" 200::1"), QStringLiteral("200::1") };
    Q_EMIT m_network->overlayMetadataChanged(same, true, 9001);
    QVERIFY(!changed.isEmpty());
    QCOMPARE(announced(), 1);
    // One report may raise the signal more than once, so the later checks compare with this number
    // instead of a fixed count.
    const qsizetype changes = changed.size();
    Q_EMIT m_network->overlayMetadataChanged(same, true, 9001);
    QCOMPARE(changed.size(), changes);
    QCOMPARE(announced(), 1);

    // A new address goes out at once, and into this user's row.
    Q_EMIT m_network->overlayMetadataChanged({ QStringLiteral("200::2") }, true, 9001);
    // Less than 30 seconds have passed since the last announcement, so this one goes out because
    // the address changed, not because a refresh was due.
    QVERIFY(changed.size() > changes);
    QCOMPARE(announced(), 2);
    QCOMPARE(m_node->store()->getIdentity(Alice).overlayAddresses, QStringList { QStringLiteral("200::2") });
}

ZIROVA_TEST_GUILESS_MAIN(TestPeerIdentityExchange)
#include "tst_peeridentityexchange.moc"
