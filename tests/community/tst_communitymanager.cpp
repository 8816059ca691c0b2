/*
 * Drives the community manager of node "a" through its operations and compares the state it holds
 * with that of node "b", reached over an in-memory bus. init() builds ledgers, bus and nodes
 * afresh for each test, and cleanup() drops them again. A test usually obtains a community from
 * gardenWithAlice(), acts on node A, calls settle() so that queued messages arrive, and then
 * compares state dumps. The account signed in on a node and the user id handed to an operation are
 * separate things: the first decides the key, the second the claimed actor, and several tests make
 * them differ on purpose. Rebuilding a node afterwards shows whether the ledger alone leads to the
 * same state.
 */
#include "communitytestnode.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

QString id(const QString& account)
{
    return CommunityTestNode::userId(account);
}

// Only the name is set and every other field keeps its default, which is enough for the updates
// that use it, since both are expected to be refused. An accepted update should start from a copy
// of the stored community, as "edited" does in everyOperationReachesThePeerAndTheLedger().
Community renamed(const QString& name)
{
    Community community;
    community.name = name;
    return community;
}

// Renders an entry as "Status/Role", for example "Banned/Member", and a missing entry as "none",
// so one string comparison covers presence, status and role. It takes the account label and calls
// id() itself: hand it "carol", not id("carol").
QString entryText(CommunityManager& manager, const QString& communityId, const QString& account)
{
    // The local keeps the state alive while the entry, a pointer obtained from it, is read below.
    const CommunityState state = manager.state();
    const CommunityMembership* entry = state.entryOf(communityId, id(account));
    return entry
        ? membershipStatusToString(entry->status) + QLatin1Char('/') + communityRoleToString(entry->role)
        : QStringLiteral("none");
}

} // namespace

// The community manager of two nodes on the in-memory bus: every operation is a signed ledger
// transaction checked for its sender's right, applied once the ledger took it, and announced
// to the peer, which applies it only when the transaction it carries verifies and passes the
// same check. A rebuild from the ledger gives the same state.
class TestCommunityManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots through the meta-object: initTestCase() runs once, init() and
    // cleanup() surround each test function and each data row, and a slot ending in _data fills
    // the table for the function it is named after. A helper placed in this section would be run
    // as a test, which is why gardenWithAlice() and settle() are declared outside it.
    void initTestCase();
    void init();
    void cleanup();

    void everyOperationReachesThePeerAndTheLedger();
    void aFreshLedgerHoldsNoOldCommunities();
    void refusalsChangeNothing();
    void refusedStoreLeavesTheStateAsItWas();
    void unsignedChangesSayWhyAndChangeNothing();
    void forgedMessagesChangeNothing_data();
    void forgedMessagesChangeNothing();
    void malformedFloodLeavesHonestPeersServed();
    void pendingRequestsComeOnlyFromTheRequester();
    void ledgerPoolsOnlyTransactionsWithTheRight();
    void changesBeforeARebuildAnswerSurviveIt_data();
    void changesBeforeARebuildAnswerSurviveIt();

private:
    // The founder's public community "Garden" on node A, with alice a member on both nodes.
    QString gardenWithAlice();
    // Messages between the nodes wait on the bus, so the peer's state may still be the old one
    // until this returns true. False means the bus was still busy when the limit ran out; callers
    // check it, since comparisons made after that would prove nothing.
    bool settle() { return m_bus->waitUntilIdle(10000); }

    // Declared in the order of dependence. Members are destroyed in reverse, so even without
    // cleanup() the nodes go before the bus and the ledgers they were built on.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<CommunityTestNode> m_a;
    std::unique_ptr<CommunityTestNode> m_b;
};

// Both calls are static and concern no single fixture object, so they are made once, before init()
// creates the first node.
void TestCommunityManager::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestCommunityManager::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    // Both bus nodes must exist before they can be connected, and before their pointers are handed
    // to the test nodes below.
    m_bus->addNode(QStringLiteral("a"));
    m_bus->addNode(QStringLiteral("b"));
    m_bus->connectNodes(QStringLiteral("a"), QStringLiteral("b"));
    m_a = std::make_unique<CommunityTestNode>(
        *m_ledgers, QStringLiteral("a"), m_bus->node(QStringLiteral("a")));
    m_b = std::make_unique<CommunityTestNode>(
        *m_ledgers, QStringLiteral("b"), m_bus->node(QStringLiteral("b")));
    // A failed check returns from init(), and Qt Test then does not run the test function, so the
    // tests may assume two ready nodes with somebody signed in.
    QVERIFY(m_a->isReady());
    QVERIFY(m_b->isReady());
    // Node A acts for several people by signing in again during a test; node B stays with bob, and
    // what changes there comes from messages, direct store access or a rebuild.
    QVERIFY(m_a->signIn(QStringLiteral("founder_test")));
    QVERIFY(m_b->signIn(QStringLiteral("bob")));
    // Anything the sign-ins put on the bus is drained here, so that it cannot mix with what a test
    // sends or counts.
    QVERIFY(settle());
}

void TestCommunityManager::cleanup()
{
    // Each node was given the ledgers and a bus node, so the users go first and what they use goes
    // last. reset() on an empty pointer does nothing, which covers an init() that stopped halfway.
    m_b.reset();
    m_a.reset();
    m_bus.reset();
    m_ledgers.reset();
}

// Returns the community's id, or an empty string when creating, signing in, joining or settling
// failed, so each caller checks isEmpty() first. On success the founder is signed in on node A
// again; a test that wants to act as alice has to sign her in itself.
QString TestCommunityManager::gardenWithAlice()
{
    QString communityId;
    // The two flags at the end matter to the callers: with the first one false alice's request is
    // approved without a moderator, and the second one is read back as allowInvites. The "Quiet"
    // communities of other tests pass true for the first, so that requests there wait.
    m_a->communities().createCommunity(QStringLiteral("Garden"), QStringLiteral("Roses"),
        CommunityType::Public, id("founder_test"), QStringLiteral("Welcome!"), false, true,
        [&communityId](bool ok, const QString& created, const QString&) {
            if (ok) {
                communityId = created;
            }
        });
    // The id is read straight after the call, without waiting: the callback has to run before
    // createCommunity() returns. It also captures the local by reference, so it must not be kept
    // for later.
    if (communityId.isEmpty() || !m_a->signIn(QStringLiteral("alice"))) {
        return QString();
    }
    // A membership can only be requested for oneself, so alice has to be the signed-in account at
    // this point.
    const auto joined = m_a->run(
        [&](auto callback) { m_a->communities().requestMembership(communityId, id("alice"), callback); });
    // Done before the result of the join is looked at, so the founder's key is open again on
    // either outcome.
    m_a->signIn(QStringLiteral("founder_test"));
    return joined.first && settle() ? communityId : QString();
}

// A ledger reset puts a fresh ledger in the old one's place: the manager's state follows it
// and no longer shows the old ledger's communities.
void TestCommunityManager::aFreshLedgerHoldsNoOldCommunities()
{
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    // Asks through getCommunity() instead of reading state(), so the lookup that callers use is
    // tested too. It answers from a callback that runs during the call.
    const auto known = [this, &garden] {
        bool found = false;
        m_a->communities().getCommunity(
            garden, [&found](bool ok, const Community&, const QString&) { found = ok; });
        return found;
    };
    // Without this the final check would also pass for a community that had never been found.
    QVERIFY(known());

    QVERIFY(m_a->store()->nuclearRebuildBlockchain());
    // Retried while events are processed, because the manager may follow the ledger's reset only
    // after the rebuild call has returned.
    QTRY_VERIFY(!known());
}

// One long scenario, because each step needs what the previous ones left: alice must moderate
// before she can ban, and carol must be unbanned before she is invited. Before each group of steps
// the acting account signs in, since the id passed as actor has to match the key that signs.
void TestCommunityManager::everyOperationReachesThePeerAndTheLedger()
{
    // Connected before the community exists, because the welcome is emitted while
    // gardenWithAlice() runs. Creation and join together give exactly one, although the community
    // then has two members.
    QSignalSpy welcomed(&m_a->communities(), &CommunityManager::welcomeMessageReceived);
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    QCOMPARE(welcomed.count(), 1);
    CommunityManager& a = m_a->communities();
    const Community created = a.state().communities.value(garden);
    // The two members are the founder and alice. The founder is already an approved moderator
    // through the creation itself, with no appointment.
    QVERIFY(created.allowInvites);
    QCOMPARE(created.memberCount, 2);
    QCOMPARE(created.moderatorCount, 1);
    QCOMPARE(entryText(a, garden, "founder_test"), QStringLiteral("Approved/Moderator"));

    const QString founder = id("founder_test");
    // run() gives a pair of success and error text; where only success matters, .first is enough.
    QVERIFY(m_a->run([&](auto done) { a.assignModerator(garden, id("alice"), founder, done); }).first);
    // alice moderates now: she bans, unbans, invites and approves on her own key.
    QVERIFY(m_a->signIn("alice"));
    QVERIFY(m_a->run([&](auto done) { a.banFromCommunity(garden, id("carol"), id("alice"), "spam", done); })
                .first);
    // carol never joined, yet the ban creates an entry for her. That entry is what can bar a later
    // join.
    QCOMPARE(entryText(a, garden, "carol"), QStringLiteral("Banned/Member"));
    QVERIFY(m_a->run([&](auto done) { a.unbanFromCommunity(garden, id("carol"), id("alice"), done); }).first);
    // Unbanning removes the entry altogether instead of restoring or granting a membership, so
    // carol starts again from nothing and can be invited.
    QCOMPARE(entryText(a, garden, "carol"), QStringLiteral("none"));
    QVERIFY(m_a->run([&](auto done) { a.inviteMember(garden, id("carol"), id("alice"), done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.approveMembership(garden, id("carol"), id("alice"), done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.inviteMember(garden, id("dave"), id("alice"), done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.rejectMembership(garden, id("dave"), id("alice"), "later", done); })
                .first);
    // A rejection, unlike an unban, keeps the entry. Invited and then rejected, dave stays listed
    // as Rejected, which the dumps of both nodes must show as well.
    QCOMPARE(entryText(a, garden, "dave"), QStringLiteral("Rejected/Member"));
    // An edit by a moderator keeps the creator and the archive state whatever the form says.
    Community edited = a.state().communities.value(garden);
    // The one change that should get through; it is checked again on the final state, so an update
    // dropped as a whole would not pass for a filtered one.
    edited.description = QStringLiteral("Roses and tulips");
    edited.creatorUserId = id("alice");
    edited.isArchived = true;
    QVERIFY(m_a->run([&](auto done) { a.updateCommunity(garden, edited, id("alice"), done); }).first);
    QCOMPARE(a.state().communities.value(garden).creatorUserId, founder);
    QVERIFY(!a.state().communities.value(garden).isArchived);
    QVERIFY(m_a->signIn("founder_test"));
    // alice loses the role but not the membership, and so ends as Approved/Member.
    QVERIFY(m_a->run([&](auto done) { a.removeModerator(garden, id("alice"), founder, done); }).first);
    // Archive, unarchive, archive: both directions are used, and the run ends archived, so the
    // final flag shows that the last of the three won.
    QVERIFY(m_a->run([&](auto done) { a.archiveCommunity(garden, founder, "winter", done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.unarchiveCommunity(garden, founder, done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.archiveCommunity(garden, founder, "for good", done); }).first);
    // carol was invited and approved above, so she has a membership to leave. The community is
    // archived by now, and leaving must still work.
    QVERIFY(m_a->signIn("carol"));
    QVERIFY(m_a->run([&](auto done) { a.leaveCommunity(garden, id("carol"), done); }).first);
    QVERIFY(settle());

    // Kept as the reference for the peer's state and for both rebuilds, so it is taken after the
    // last change and before anything is replayed.
    const QJsonObject onA = a.state().dump();
    QCOMPARE(m_b->communities().state().dump(), onA);
    QCOMPARE(a.state().communities.value(garden).description, QStringLiteral("Roses and tulips"));
    QCOMPARE(entryText(a, garden, "alice"), QStringLiteral("Approved/Member"));
    QVERIFY(a.state().communities.value(garden).isArchived);
    // What the ledger of either node replays to is what the operations and messages made.
    QVERIFY(m_a->rebuild());
    QVERIFY(m_b->rebuild());
    QCOMPARE(a.state().dump(), onA);
    QCOMPARE(m_b->communities().state().dump(), onA);

    QVERIFY(m_a->signIn("founder_test"));
    // Deletion comes last because it removes what the earlier comparisons read. The peer is
    // checked twice, once after the message and once after a rebuild: the second look fails if the
    // deletion reached its state but not its ledger.
    QVERIFY(m_a->run([&](auto done) { a.deleteCommunity(garden, founder, done); }).first);
    QVERIFY(settle());
    QVERIFY(!m_b->communities().state().hasCommunity(garden));
    QVERIFY(m_b->rebuild());
    QVERIFY(!m_b->communities().state().hasCommunity(garden));
}

void TestCommunityManager::refusalsChangeNothing()
{
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    CommunityManager& a = m_a->communities();
    // Taken while alice is an ordinary member, before any refused attempt.
    const QJsonObject before = a.state().dump();
    QVERIFY(m_a->signIn("alice"));
    QString error;
    // Creation answers with three values, the new id among them, so it cannot go through run() and
    // the table below.
    a.createCommunity("Alice's", "", CommunityType::Public, id("alice"), "", false, true,
        [&error](bool, const QString&, const QString& text) { error = text; });
    QCOMPARE(error, QStringLiteral("Insufficient permissions to create community"));
    // The initializers perform the operations, one after another, while the array is being built;
    // the comparisons follow later. An operation that wrongly succeeded would therefore alter the
    // state for the rows after it. The last two rows name the founder while alice's key is open:
    // they still expect the creator and name errors, so those checks come before anything is
    // signed.
    const struct
    {
        std::pair<bool, QString> outcome;
        QString expected;
    } refusals[] = {
        { m_a->run([&](auto done) { a.requestMembership(garden, id("bob"), done); }),
            "You can only request membership for yourself." },
        { m_a->run([&](auto done) { a.assignModerator(garden, id("alice"), id("alice"), done); }),
            "Insufficient permissions to assign moderator" },
        { m_a->run([&](auto done) { a.deleteCommunity(garden, id("alice"), done); }),
            "Only ZirovaNet Admins can delete communities" },
        { m_a->run([&](auto done) { a.archiveCommunity(garden, id("alice"), "", done); }),
            "Only ZirovaNet Admins can archive communities" },
        { m_a->run([&](auto done) { a.banFromCommunity(garden, id("bob"), id("alice"), "", done); }),
            "Insufficient permissions to ban user" },
        { m_a->run([&](auto done) { a.requestMembership(garden, id("alice"), done); }),
            "User is already a member of this community" },
        { m_a->run([&](auto done) { a.leaveCommunity(garden, id("founder_test"), done); }),
            "Community creators cannot leave. Use Delete or Archive instead." },
        { m_a->run([&](auto done) { a.updateCommunity(garden, renamed("Ga"), id("founder_test"), done); }),
            "Invalid community name" },
    };
    // Comparing the whole pair pins both the refusal and its exact text, so an operation refused
    // for some other reason fails the test.
    for (const auto& refusal : refusals) {
        QCOMPARE(refusal.outcome, std::make_pair(false, refusal.expected));
    }
    // One comparison covers the refused creation and all eight rows.
    QCOMPARE(a.state().dump(), before);

    // Names: 3 to 50 characters, unique without regard to case.
    QVERIFY(m_a->signIn("founder_test"));
    // Returns what the callback reported; false also stands if the callback never ran. The founder
    // is signed in because alice would be refused for lack of rights whatever the name was.
    const auto create = [&](const QString& name) {
        bool created = false;
        a.createCommunity(name, "", CommunityType::Public, id("founder_test"), "", false, true,
            [&created](bool ok, const QString&, const QString&) { created = ok; });
        return created;
    };
    QVERIFY(!create("gARDEN"));
    // Each bound is tried from both sides: 2 and 51 characters are refused, 3 and 50 accepted.
    QVERIFY(!create("ab"));
    QVERIFY(!create(QString(51, QLatin1Char('x'))));
    QVERIFY(create("abc"));
    QVERIFY(create(QString(50, QLatin1Char('x'))));
}

void TestCommunityManager::refusedStoreLeavesTheStateAsItWas()
{
    CommunityManager& a = m_a->communities();
    QString garden;
    // The first flag is true here, so bob's request waits for a decision and there is something
    // for the founder to approve.
    a.createCommunity(QStringLiteral("Quiet"), "", CommunityType::Public, id("founder_test"), "", true, true,
        [&garden](bool ok, const QString& created, const QString&) { garden = ok ? created : QString(); });
    QVERIFY(!garden.isEmpty());
    // bob asks; then the founder's name is used with alice's key: the rights check of the
    // manager passes, the ledger refuses the signature, and nothing changes.
    QVERIFY(m_a->signIn("bob"));
    QVERIFY(m_a->run([&](auto done) { a.requestMembership(garden, id("bob"), done); }).first);
    QVERIFY(m_a->signIn("alice"));
    // Taken after bob's request, so that the request itself is not counted as a change.
    const QJsonObject before = a.state().dump();
    // Created after bob's request as well, so it counts only what the three refused operations
    // might emit.
    QSignalSpy changed(&a, &CommunityManager::membershipChanged);
    const QString founder = id("founder_test");
    // The actor named is the founder, who has the right, but the open key is alice's. Each
    // operation reports its own storage error, which shows that it got past the rights check and
    // failed at the ledger.
    QCOMPARE(m_a->run([&](auto done) { a.approveMembership(garden, id("bob"), founder, done); }),
        std::make_pair(false, QStringLiteral("Failed to store membership approval to blockchain")));
    QCOMPARE(m_a->run([&](auto done) { a.banFromCommunity(garden, id("carol"), founder, "x", done); }),
        std::make_pair(false, QStringLiteral("Failed to store ban to blockchain")));
    QCOMPARE(m_a->run([&](auto done) { a.archiveCommunity(garden, founder, "x", done); }),
        std::make_pair(false, QStringLiteral("Failed to store archive transaction in blockchain")));
    QCOMPARE(a.state().dump(), before);
    // A signal would tell listeners of a change that the ledger does not hold.
    QCOMPARE(changed.count(), 0);
    QVERIFY(settle());
    QCOMPARE(m_b->communities().state().communities.value(garden).isArchived, false);
}

// With no key open nothing can be signed: each change is refused with the reason and the way
// out, not the store's bare failure, and nothing reaches the state or the peer.
void TestCommunityManager::unsignedChangesSayWhyAndChangeNothing()
{
    CommunityManager& a = m_a->communities();
    QString garden;
    a.createCommunity(QStringLiteral("Quiet"), "", CommunityType::Public, id("founder_test"), "", true, true,
        [&garden](bool ok, const QString& created, const QString&) { garden = ok ? created : QString(); });
    QVERIFY(!garden.isEmpty());
    QVERIFY(settle());
    // Logging out has to wait until the community exists and has reached the peer, since creating
    // it needs the key.
    m_a->identity().manager().logout();
    // Asked after the logout, because it describes the present condition. The same text is then
    // expected word for word from every operation below.
    const QString reason = m_a->identity().manager().signingUnavailableReason();
    QVERIFY(reason.contains(QStringLiteral("Sign in")));

    const QJsonObject before = a.state().dump();
    const QString founder = id("founder_test");
    QString createError;
    // The founder has the right to create and the name "Loud" is valid, which leaves the missing
    // key as the only ground for refusal. The same holds for "Renamed" and the ban below.
    a.createCommunity(QStringLiteral("Loud"), "", CommunityType::Public, founder, "", false, true,
        [&createError](bool, const QString&, const QString& error) { createError = error; });
    QCOMPARE(createError, reason);
    QCOMPARE(m_a->run([&](auto done) { a.updateCommunity(garden, renamed("Renamed"), founder, done); }),
        std::make_pair(false, reason));
    QCOMPARE(m_a->run([&](auto done) { a.banFromCommunity(garden, id("carol"), founder, "x", done); }),
        std::make_pair(false, reason));
    QCOMPARE(a.state().dump(), before);
    QVERIFY(settle());
    // An update that was announced in spite of the refusal would show up here as "Renamed".
    QCOMPARE(m_b->communities().state().communities.value(garden).name, QStringLiteral("Quiet"));
}

// The string in the column selects a branch in forgedMessagesChangeNothing(). A new row needs a
// branch of its own there; without one the message stays empty and carries no transaction.
void TestCommunityManager::forgedMessagesChangeNothing_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::newRow("self-promotion") << "self-promotion";
    QTest::newRow("a member's delete") << "member-delete";
    QTest::newRow("an update rewriting the creator") << "rewrite-creator";
    QTest::newRow("an update archiving") << "rewrite-archive";
    QTest::newRow("no transaction") << "no-transaction";
    QTest::newRow("transaction of another kind") << "mismatched-kind";
    QTest::newRow("tampered data") << "tampered";
    QTest::newRow("signed by someone else") << "wrong-key";
    QTest::newRow("an old decision repeated") << "replayed";
}

void TestCommunityManager::forgedMessagesChangeNothing()
{
    QFETCH(QString, forgery);
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    CommunityManager& a = m_a->communities();
    const QString founder = id("founder_test");
    // Appointed and removed again in every row: alice ends as a plain member, while the ledgers
    // keep a genuine appointment for the "replayed" row to pick up.
    QVERIFY(m_a->run([&](auto done) { a.assignModerator(garden, id("alice"), founder, done); }).first);
    QVERIFY(m_a->run([&](auto done) { a.removeModerator(garden, id("alice"), founder, done); }).first);
    QVERIFY(settle());
    const QJsonObject before = m_b->communities().state().dump();
    QCOMPARE(before, a.state().dump());

    // Node A's connection carries what alice's node would write; node B must refuse it.
    QVERIFY(m_a->signIn("alice"));
    const QString alice = id("alice");
    // A copy of the genuine record, so the two rewriting rows differ from it in a single field.
    Community record = a.state().communities.value(garden);
    QJsonObject message;
    Transaction transaction;
    // Role 2 is the value the founder's real appointments carry, as the search in the "replayed"
    // branch shows.
    const QJsonObject promotion { { "communityId", garden }, { "userId", alice },
        { "assigningUserId", alice }, { "role", 2 }, { "isCreator", false } };
    if (forgery == "self-promotion") {
        // The signature is genuine and the sender is who she says; only the right to appoint is
        // missing. The delete below is built the same way.
        transaction = m_a->sign(ZirovaBlockchain::CommunityMembership, alice, alice, promotion);
        message = { { "type", "moderator_assigned" }, { "communityId", garden }, { "userId", alice } };
    } else if (forgery == "member-delete") {
        transaction = m_a->sign(ZirovaBlockchain::CommunityDelete, alice, "",
            { { "communityId", garden }, { "deletingUserId", alice }, { "communityName", "Garden" } });
        message = { { "type", "community_delete" }, { "communityId", garden } };
    } else if (forgery == "rewrite-creator" || forgery == "rewrite-archive") {
        // Even a moderator's edit may not do this; alice is a member here, so both rules refuse.
        if (forgery == "rewrite-creator") {
            record.creatorUserId = alice;
        } else {
            record.isArchived = true;
        }
        transaction
            = m_a->sign(ZirovaBlockchain::CommunityCreateOrUpdate, alice, garden, communityToJson(record));
        message = { { "type", "community_update" }, { "community", communityToJson(record) } };
    } else if (forgery == "no-transaction") {
        // The message merely claims that the founder banned somebody. The transaction keeps its
        // empty id, so none is attached further down.
        message = { { "type", "user_banned" }, { "communityId", garden }, { "userId", id("founder_test") },
            { "banningUserId", founder } };
    } else if (forgery == "mismatched-kind") {
        // The founder signs a rightful appointment, but the message around it announces a ban.
        // Node B must apply neither.
        QVERIFY(m_a->signIn("founder_test"));
        transaction = m_a->sign(ZirovaBlockchain::CommunityMembership, founder, alice,
            { { "communityId", garden }, { "userId", alice }, { "assigningUserId", founder }, { "role", 2 },
                { "isCreator", false } });
        message = { { "type", "user_banned" }, { "communityId", garden }, { "userId", alice } };
    } else if (forgery == "tampered") {
        QVERIFY(m_a->signIn("founder_test"));
        transaction = m_a->sign(ZirovaBlockchain::CommunityBan, founder, id("carol"),
            { { "communityId", garden }, { "userId", id("carol") }, { "reason", "x" } });
        // The target moves from carol to alice after signing, and the id is then recomputed to fit
        // the new content. A check of the id alone would pass, so it has to be the signature that
        // gives the change away.
        transaction.toUserId = alice;
        transaction.data.insert("userId", alice);
        transaction.transactionId = transaction.calculateTransactionId();
        message = { { "type", "user_banned" }, { "communityId", garden }, { "userId", alice } };
    } else if (forgery == "wrong-key") {
        // Here alice is still signed in: the sender named is the founder, who has the right, while
        // the key used is hers.
        transaction = m_a->sign(ZirovaBlockchain::CommunityMembership, founder, alice,
            { { "communityId", garden }, { "userId", alice }, { "assigningUserId", founder }, { "role", 2 },
                { "isCreator", false } });
        message = { { "type", "moderator_assigned" }, { "communityId", garden }, { "userId", alice } };
    } else if (forgery == "replayed") {
        // The founder's real appointment of alice, already undone, sent again.
        QList<Transaction> appointments
            = m_b->store()->getTransactionsByType(ZirovaBlockchain::CommunityMembership);
        // Memberships of every sort share this transaction type, so the role and the user pick out
        // the appointment.
        for (const Transaction& stored : appointments) {
            if (stored.data.value("role").toInt() == 2 && stored.data.value("userId").toString() == alice) {
                transaction = stored;
            }
        }
        // If nothing was found, the row would quietly turn into a second "no transaction" case.
        QVERIFY(!transaction.transactionId.isEmpty());
        message = { { "type", "moderator_assigned" }, { "communityId", garden }, { "userId", alice } };
    }
    if (!transaction.transactionId.isEmpty()) {
        message.insert("transaction", transaction.toJson());
    }
    QSignalSpy changed(&m_b->communities(), &CommunityManager::membershipChanged);
    QSignalSpy deleted(&m_b->communities(), &CommunityManager::communityDeleted);
    // Sent from the bus node directly, past node A's manager, which would refuse to make such a
    // change itself.
    m_bus->node("a")->broadcastUpdateMessage(message);
    QVERIFY(settle());
    QCOMPARE(m_b->communities().state().dump(), before);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(deleted.count(), 0);
    QVERIFY(!m_b->communities().isModeratorOf(alice, garden));
    // Nor does the forged transaction reach node B's ledger, so no rebuild brings it back: B's
    // ledger replays to what A's honest one does. (A node that cuts blocks may have placed the
    // founder's decisions meanwhile, ahead of a join it holds pending, so the replay is
    // compared with A's, not with the state before.)
    if (forgery != QLatin1String("replayed") && !transaction.transactionId.isEmpty()) {
        // The "replayed" row is left out because node B rightly holds that transaction already.
        QVERIFY(!m_b->store()->hasTransaction(transaction.transactionId));
    }
    QVERIFY(m_b->rebuild());
    QVERIFY(m_a->rebuild());
    QCOMPARE(m_b->communities().state().dump(), m_a->communities().state().dump());
}

void TestCommunityManager::malformedFloodLeavesHonestPeersServed()
{
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    const QJsonObject before = m_b->communities().state().dump();
    const QStringList types { "community_create", "community_update", "community_delete",
        "membership_request", "membership_approved", "membership_rejected", "moderator_assigned",
        "moderator_removed", "user_banned", "user_unbanned", "member_invited", "community_leave",
        "community_archive", "community_unarchive" };
    const QList<QJsonValue> junk { QJsonValue(), 7, "text", QJsonArray { 1, 2 },
        QJsonObject { { "transactionId", "x" } },
        QJsonObject { { "transactionType", 11 }, { "data", "no" } } };
    // Three indexes run side by side, so types and junk values meet in changing pairs. For index 9
    // the type is "user_unbanned" (9 % 14), the transaction is the array [1, 2] (9 % 6 = 3), and,
    // 9 being odd, "membership" receives the object with transactionId "x" ((9 / 2) % 6 = 4).
    for (int index = 0; index < 1000; ++index) {
        QJsonObject message { { "type", types.at(index % types.size()) }, { "communityId", garden },
            { "userId", id("bob") } };
        message.insert("transaction", junk.at(index % junk.size()));
        message.insert(index % 2 ? "membership" : "community", junk.at((index / 2) % junk.size()));
        m_bus->node("a")->broadcastUpdateMessage(message);
    }
    QVERIFY(settle());
    QCOMPARE(m_b->communities().state().dump(), before);
    // An honest change right after is still applied.
    CommunityManager& a = m_a->communities();
    QVERIFY(
        m_a->run([&](auto done) { a.assignModerator(garden, id("alice"), id("founder_test"), done); }).first);
    // Unchanged state alone would also be the result if node B had stopped listening to node A;
    // the appointment arriving shows that it has not.
    QVERIFY(settle());
    QVERIFY(m_b->communities().isModeratorOf(id("alice"), garden));
}

void TestCommunityManager::pendingRequestsComeOnlyFromTheRequester()
{
    QString garden;
    m_a->communities().createCommunity(QStringLiteral("Quiet"), "", CommunityType::Private,
        id("founder_test"), "", true, false,
        [&garden](bool ok, const QString& created, const QString&) { garden = ok ? created : QString(); });
    QVERIFY(!garden.isEmpty());
    QVERIFY(settle());
    // Node A's connection has proved alice; it asks for her, and in carol's name.
    m_b->verifiedPeers.insert("a", id("alice"));
    // The three entries probe one condition each: carol's names somebody other than the proved
    // peer, approvedAlice names the right person but claims a decision already made, and forAlice
    // is the request that may pass.
    CommunityMembership forCarol(garden, id("carol"), CommunityRole::Member, MembershipStatus::Pending);
    CommunityMembership forAlice(garden, id("alice"), CommunityRole::Member, MembershipStatus::Pending);
    CommunityMembership approvedAlice(garden, id("alice"), CommunityRole::Member, MembershipStatus::Approved);
    m_bus->node("a")->broadcastUpdateMessage(
        { { "type", "membership_request" }, { "membership", membershipToJson(forCarol) } });
    m_bus->node("a")->broadcastUpdateMessage(
        { { "type", "membership_request" }, { "membership", membershipToJson(approvedAlice) } });
    QVERIFY(settle());
    QCOMPARE(entryText(m_b->communities(), garden, "carol"), QStringLiteral("none"));
    QCOMPARE(entryText(m_b->communities(), garden, "alice"), QStringLiteral("none"));
    m_bus->node("a")->broadcastUpdateMessage(
        { { "type", "membership_request" }, { "membership", membershipToJson(forAlice) } });
    // Sent twice on purpose. The second must not add another entry: the count of 2 below is the
    // founder and alice.
    m_bus->node("a")->broadcastUpdateMessage(
        { { "type", "membership_request" }, { "membership", membershipToJson(forAlice) } });
    QVERIFY(settle());
    QCOMPARE(entryText(m_b->communities(), garden, "alice"), QStringLiteral("Pending/Member"));
    QCOMPARE(m_b->communities().state().memberships().value(garden).size(), 2);
    // A pending request lives in memory only, through rebuilds, until the ledger decides.
    QVERIFY(m_b->rebuild());
    QCOMPARE(entryText(m_b->communities(), garden, "alice"), QStringLiteral("Pending/Member"));
    // Only the founder counts, because a pending request is an entry but not yet a membership.
    QCOMPARE(m_b->communities().state().communities.value(garden).memberCount, 1);
}

void TestCommunityManager::ledgerPoolsOnlyTransactionsWithTheRight()
{
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    QVERIFY(m_a->signIn("alice"));
    const QString alice = id("alice");
    // Properly signed by alice for herself, so the refusal can only come from the missing right.
    const Transaction promotion = m_a->sign(ZirovaBlockchain::CommunityMembership, alice, alice,
        { { "communityId", garden }, { "userId", alice }, { "assigningUserId", alice }, { "role", 2 },
            { "isCreator", false } });
    const Transaction deletion = m_a->sign(ZirovaBlockchain::CommunityDelete, alice, "",
        { { "communityId", garden }, { "deletingUserId", alice } });
    QSignalSpy refused(m_a->store(), &BlockchainStorage::validationError);
    // Handed straight to the store, without the manager's own check in between: the ledger has to
    // judge the right for itself.
    QVERIFY(!m_a->store()->storeTransaction(promotion, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(!m_a->store()->storeTransaction(deletion, BlockchainStorage::ValidateAndEnqueue));
    QCOMPARE(refused.count(), 2);
    QVERIFY(!m_a->store()->hasTransaction(promotion.transactionId));
    // The same signer's leave is hers to write.
    const Transaction leave = m_a->sign(
        ZirovaBlockchain::CommunityLeave, alice, "", { { "communityId", garden }, { "userId", alice } });
    // Same signer, same community and same mode as the two refusals, so it was the right that
    // decided them, not the key or the way of storing.
    QVERIFY(m_a->store()->storeTransaction(leave, BlockchainStorage::ValidateAndEnqueue));
}

// The column decides which node rebuilds: node A, which makes the change itself, or node B, which
// hears of it.
void TestCommunityManager::changesBeforeARebuildAnswerSurviveIt_data()
{
    QTest::addColumn<bool>("fromPeer");
    QTest::newRow("made on the rebuilding node") << false;
    QTest::newRow("announced to the rebuilding node") << true;
}

void TestCommunityManager::changesBeforeARebuildAnswerSurviveIt()
{
    // A rebuild's worker may have read the ledger and finished while its answer still waits in
    // the event queue; a change applied in that gap is in neither, and must not be lost when
    // the answer replaces the state.
    QFETCH(bool, fromPeer);
    const QString garden = gardenWithAlice();
    QVERIFY(!garden.isEmpty());
    CommunityTestNode& rebuilding = fromPeer ? *m_b : *m_a;
    QVERIFY(m_a->signIn(QStringLiteral("alice")));
    // Connected before the rebuild starts, so that its signal cannot be missed.
    QSignalSpy finished(&rebuilding.communities(), &CommunityManager::rebuildFinished);
    if (fromPeer) {
        // alice's leave reaches node B on the next pass of the event loop, ahead of the answer.
        QVERIFY(
            m_a->run([&](auto done) { m_a->communities().leaveCommunity(garden, id("alice"), done); }).first);
        // The leave has been announced but still waits on the bus, so node B's worker reads a
        // ledger without it. waitForDone() blocks without running the event loop, which leaves
        // both the message and the worker's answer queued.
        rebuilding.communities().loadFromBlockchain();
        QThreadPool::globalInstance()->waitForDone();
    } else {
        // The worker finishes first, having read a ledger in which alice is still a member; then
        // she leaves, before the queued answer is taken.
        rebuilding.communities().loadFromBlockchain();
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(
            m_a->run([&](auto done) { m_a->communities().leaveCommunity(garden, id("alice"), done); }).first);
    }
    // The signal may have been emitted already while run() was at work. The count is looked at
    // first because wait() would then wait for another one that does not come.
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QVERIFY(settle());
    QCOMPARE(entryText(rebuilding.communities(), garden, "alice"), QStringLiteral("none"));
    QCOMPARE(m_b->communities().state().dump(), m_a->communities().state().dump());
    // And what the node holds is what its ledger replays to.
    const QJsonObject held = rebuilding.communities().state().dump();
    // Catches the opposite loss: a change kept in memory across the rebuild but absent from the
    // ledger.
    QVERIFY(rebuilding.rebuild());
    QCOMPARE(rebuilding.communities().state().dump(), held);
}

// The class with Q_OBJECT is defined in this .cpp, so the code moc generates for it has to be
// included here, after the definition.
QTEST_MAIN(TestCommunityManager)
#include "tst_communitymanager.moc"
