// What the ledger derives (identity rows, community tables) must be a function of the ledger
// alone: the same chain gives the same rows on every node, whatever arrived first, after a
// reorganisation too; and a block is judged by what held at its own height.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledger/validator.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;
using Kit = LedgerFlowTestKit;

Q_DECLARE_METATYPE(QList<int>)

namespace {

// Name of the founder's fixture key, used for signing; founderId() gives the matching user id.
const QString Founder = QStringLiteral("founder_test");

// Stands in the place of the validator id when the founder cuts a block, where a block cut by
// alice carries "validator-alice".
QString founderId()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

} // namespace

// The tests sign transactions and blocks with fixture keys, hand them straight to one or more
// BlockchainStorage nodes, and then look at two things: whether the store accepted them, and which
// rows it derived. Rows are mostly read through a separate SQL connection to the node's database
// file, so nodes can be compared as a whole. The stores, the bus and the blocks are made anew for
// each test; only the crypto manager and the installed founder are shared.
class TestLedgerDerivedState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void identityEffectsFollowLedgerOrder();
    void usernameContestFollowsPlacesInTheBlock_data();
    void usernameContestFollowsPlacesInTheBlock();
    void reorganisationRemakesDerivedRows();
    void lateNodeAcceptsBlocksFromBeforeAnyValidator();
    void signersMustBeKnownAtTheirPlace_data();
    void signersMustBeKnownAtTheirPlace();
    void signaturesAreCheckedWithTheKeyOfTheirPlace_data();
    void signaturesAreCheckedWithTheKeyOfTheirPlace();
    void timesAheadOfTheClockAreRefused_data();
    void timesAheadOfTheClockAreRefused();

private:
    BlockchainStorage* addNode(const QString& name, bool onBus = false);
    Transaction registration(const QString& name, const QString& username, const QDateTime& time = {});
    Transaction adminChange(const QString& signer, ZirovaBlockchain::TransactionType type,
        const QString& action, const QString& target, QJsonObject data = {});
    Transaction community(const QString& signer, const QString& communityId, const QDateTime& time = {});
    // A block the founder cuts as the bootstrap administrator.
    ZirovaBlock* founderBlock(quint64 number, const QString& previousHash,
        const QList<Transaction>& transactions, const QDateTime& timestamp = {});
    // Every row of the derived tables that the ledger decides, in a fixed order.
    QStringList derivedRows(const QString& name) const;

    // Signs the test data and is also handed by pointer to each store. It is declared ahead of the
    // fixture so that it is destroyed after it.
    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<LedgerTestFixture> m_fixture;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    // Owns the blocks whose raw pointers the tests pass around. Growing the vector moves the
    // unique_ptrs but not the blocks, so earlier pointers stay valid until cleanup().
    std::vector<std::unique_ptr<ZirovaBlock>> m_blocks;
};

// Has to come before the first addNode(), which seeds this same founder into the store it creates.
void TestLedgerDerivedState::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestLedgerDerivedState::init()
{
    m_bus = std::make_unique<InMemoryLedgerBus>();
    m_fixture = std::make_unique<LedgerTestFixture>();
}

// The stores go before the bus, because nodes made with onBus hold what the bus's addNode()
// returned.
void TestLedgerDerivedState::cleanup()
{
    m_fixture.reset();
    m_bus.reset();
    m_blocks.clear();
}

// Creates a store that already knows the founder, and returns null when creating or seeding it
// fails, so callers check the result before use. With onBus false the store has no transport and
// learns only what the test hands it. With onBus true the bus is given time to settle, so start-up
// traffic does not run into the test's own steps.
BlockchainStorage* TestLedgerDerivedState::addNode(const QString& name, bool onBus)
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(name, onBus ? m_bus->addNode(name) : nullptr, &m_crypto);
    if (store && !LedgerTestFixture::seedFixtureFounder(store)) {
        return nullptr;
    }
    if (onBus) {
        m_bus->waitUntilIdle();
    }
    return store;
}

// The user signs for themselves and the data carries their public key, which is how a node that
// never met them learns the key from the ledger. Display name and username are the same, so a
// later rename shows up as a difference between the two.
Transaction TestLedgerDerivedState::registration(
    const QString& name, const QString& username, const QDateTime& time)
{
    return Kit::signedTransaction(m_crypto, name, ZirovaBlockchain::UserRegistration,
        { { QStringLiteral("username"), username }, { QStringLiteral("displayName"), username },
            { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(name).publicKey } },
        Kit::userIdOf(name), time);
}

// The three keys are inserted last and replace entries of the same name in data, so callers pass
// only extras such as updatedFields. The signer is named as adminId too, whether or not they hold
// the right at that moment: that is for the store to judge.
Transaction TestLedgerDerivedState::adminChange(const QString& signer, ZirovaBlockchain::TransactionType type,
    const QString& action, const QString& target, QJsonObject data)
{
    data.insert(QStringLiteral("action"), action);
    data.insert(QStringLiteral("adminId"), Kit::userIdOf(signer));
    data.insert(QStringLiteral("reason"), QStringLiteral("test"));
    return Kit::signedTransaction(m_crypto, signer, type, data, Kit::userIdOf(target));
}

// The signer is also the creator, so the signer must be known where the transaction stands. Name
// and description follow from the id and the creation time is fixed, which leaves nothing in the
// community's data that varies between runs.
Transaction TestLedgerDerivedState::community(
    const QString& signer, const QString& communityId, const QDateTime& time)
{
    return Kit::signedTransaction(m_crypto, signer, ZirovaBlockchain::CommunityCreateOrUpdate,
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("name"), communityId },
            { QStringLiteral("description"), QStringLiteral("about ") + communityId },
            { QStringLiteral("creatorUserId"), Kit::userIdOf(signer) },
            { QStringLiteral("createdTimestamp"), 1 } },
        {}, time);
}

// The returned block belongs to m_blocks and must not be deleted by the caller. The block is only
// built and signed here; no node knows of it until storeBlock() is called.
ZirovaBlock* TestLedgerDerivedState::founderBlock(quint64 number, const QString& previousHash,
    const QList<Transaction>& transactions, const QDateTime& timestamp)
{
    m_blocks.emplace_back(
        Kit::signedBlock(m_crypto, Founder, founderId(), number, previousHash, transactions, timestamp));
    return m_blocks.back().get();
}

// The first column of each query is a literal naming the table, so rows of different tables cannot
// be mistaken for each other, and each query is sorted by its key, so two nodes' lists can be
// compared directly. Columns are listed by name: a new column that the ledger decides has to be
// added here, or a difference in it would go unnoticed.
QStringList TestLedgerDerivedState::derivedRows(const QString& name) const
{
    const SqlTestConnection sql(m_fixture->databasePath(name));
    QStringList rows;
    rows << sql.rows(QStringLiteral("SELECT 'identity', user_id, username, display_name, avatar_hash, "
                                    "public_key, reputation_score, is_banned, "
                                    "ban_reason, is_verified, is_zirovanet_admin, registration_timestamp "
                                    "FROM identities ORDER BY user_id"));
    rows << sql.rows(QStringLiteral("SELECT 'community', community_id, name, description, type, created_by, "
                                    "moderator_ids, banned_user_ids, "
                                    "member_count, page_count FROM communities ORDER BY community_id"));
    rows << sql.rows(QStringLiteral("SELECT 'member', community_id, user_id, status, role, joined_timestamp, "
                                    "approved_by FROM community_memberships ORDER BY community_id, user_id"));
    return rows;
}

// Three nodes store the same two blocks: one hears nothing beforehand, one gets the second block's
// transactions early in the order of their claimed times, one gets them in reverse. All three must
// end with identical rows, and those rows must be the ones the order inside the block calls for.
void TestLedgerDerivedState::identityEffectsFollowLedgerOrder()
{
    // Claimed times run against the ledger's order: the revocation and the unban claim to
    // come first, the grant and the ban last. The block says grant, ban, revocation, unban,
    // edit: carol's ban counts, her unban and edit after losing the right do not.
    // So do carol's leaving and joining a community: the block has her join, then leave.
    const Transaction leave
        = Kit::signedTransaction(m_crypto, QStringLiteral("carol"), ZirovaBlockchain::CommunityLeave,
            { { QStringLiteral("communityId"), QStringLiteral("c-order") },
                { QStringLiteral("userId"), Kit::userIdOf(QStringLiteral("carol")) } });
    const Transaction unban = adminChange(QStringLiteral("carol"), ZirovaBlockchain::UserUpdate,
        QStringLiteral("unban"), QStringLiteral("bob"));
    const Transaction edit = adminChange(QStringLiteral("carol"), ZirovaBlockchain::UserUpdate,
        QStringLiteral("edit"), QStringLiteral("bob"),
        { { QStringLiteral("updatedFields"),
            QJsonObject { { QStringLiteral("displayName"), QStringLiteral("renamed") } } } });
    const Transaction revoke
        = adminChange(Founder, ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), QStringLiteral("carol"),
            { { QStringLiteral("updatedFields"),
                QJsonObject { { QStringLiteral("isZirovaNetAdmin"), false } } } });
    const Transaction grant
        = adminChange(Founder, ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), QStringLiteral("carol"),
            { { QStringLiteral("updatedFields"),
                QJsonObject { { QStringLiteral("isZirovaNetAdmin"), true } } } });
    const Transaction ban = adminChange(
        QStringLiteral("carol"), ZirovaBlockchain::GlobalBan, QStringLiteral("ban"), QStringLiteral("bob"));
    const Transaction founded = community(Founder, QStringLiteral("c-order"));
    const Transaction join = Kit::membership(m_crypto, QStringLiteral("carol"), QStringLiteral("c-order"));
    // Lists the transactions in the order they were made above, which is the reverse of what the
    // block says for the pairs that matter: leave before join, unban before ban, revoke before
    // grant.
    const QList<Transaction> inTimeOrder { leave, unban, edit, revoke, grant, ban, founded, join };

    ZirovaBlock* first = nullptr;
    ZirovaBlock* second = nullptr;
    const QStringList names { QStringLiteral("blocks-only"), QStringLiteral("time-order"),
        QStringLiteral("reversed") };
    QList<BlockchainStorage*> nodes;
    for (const QString& name : names) {
        BlockchainStorage* node = addNode(name);
        QVERIFY(node);
        nodes.append(node);
        // Both blocks are built once, on the first node's genesis hash, and the same objects go to
        // each node. This relies on all nodes sharing one genesis block; building the blocks again
        // per node could give them other times and hashes, and the nodes would no longer hold the
        // same chain.
        if (!first) {
            first = founderBlock(1, node->getGenesisBlockHash(),
                { registration(QStringLiteral("bob"), QStringLiteral("bob")),
                    registration(QStringLiteral("carol"), QStringLiteral("carol")) });
            // Worked through in this order: carol gains the right, bans bob, loses the right, and
            // her unban and edit then do nothing. The block is still stored: a transaction whose
            // signer lacks the right at its place loses its effect but does not spoil the block.
            second
                = founderBlock(2, first->hash(), { grant, ban, revoke, unban, edit, founded, join, leave });
        }
        // Stored ahead of the gossip so that bob and carol are already registered when
        // transactions by or about them arrive.
        QVERIFY(node->storeBlock(first, false, false));
        // Gossip brings the five ahead of their block, in a different order on each node.
        QList<Transaction> gossip = name == names.at(1) ? inTimeOrder : QList<Transaction>();
        if (name == names.at(2)) {
            gossip = inTimeOrder;
            std::reverse(gossip.begin(), gossip.end());
        }
        for (const Transaction& transaction : std::as_const(gossip)) {
            // Each must be taken in even when its signer has no right yet: in the reversed order
            // carol's ban comes before the grant that allows it. Whether it counts is settled by
            // its place in the block, not on arrival.
            QVERIFY(node->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue));
        }
        QVERIFY(node->storeBlock(second, false, false));
    }

    const QStringList reference = derivedRows(names.first());
    // Without this, a query that returned nothing would make the comparisons below pass on empty
    // lists.
    QVERIFY(!reference.isEmpty());
    for (const QString& name : names) {
        QCOMPARE(derivedRows(name), reference);
    }
    // Delivered again, the same blocks and transactions change nothing.
    QVERIFY(nodes.last()->storeBlock(second, false, false));
    QVERIFY(nodes.last()->storeBlock(first, false, false));
    for (const Transaction& transaction : inTimeOrder) {
        // The answer is left unchecked because a repeat may be taken or turned down; only the rows
        // must stay as they were.
        nodes.last()->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue);
    }
    QCOMPARE(derivedRows(names.last()), reference);

    // Agreement alone would also hold if all nodes were wrong in the same way, so the outcome
    // itself is checked on one of them. Bob stays banned and keeps his display name, as carol's
    // unban and edit came after she lost the right.
    const SqlTestConnection sql(m_fixture->databasePath(names.first()));
    QCOMPARE(sql.scalar(QStringLiteral("SELECT is_banned FROM identities WHERE user_id = '%1'")
                            .arg(Kit::userIdOf(QStringLiteral("bob"))))
                 .toBool(),
        true);
    QCOMPARE(sql.scalar(QStringLiteral("SELECT display_name FROM identities WHERE user_id = '%1'")
                            .arg(Kit::userIdOf(QStringLiteral("bob"))))
                 .toString(),
        QStringLiteral("bob"));
    // The count covers all users of the community: carol's row is removed when she leaves, not
    // kept with another status, and founding the community gives the founder no row either.
    QCOMPARE(sql.scalar(QStringLiteral(
                            "SELECT COUNT(*) FROM community_memberships WHERE community_id = 'c-order'"))
                 .toInt(),
        0);
    // The revocation claims an earlier time than the grant but stands after it in the block, so it
    // has the last word.
    QCOMPARE(sql.scalar(QStringLiteral("SELECT is_zirovanet_admin FROM identities WHERE user_id = '%1'")
                            .arg(Kit::userIdOf(QStringLiteral("carol"))))
                 .toBool(),
        false);
}

void TestLedgerDerivedState::usernameContestFollowsPlacesInTheBlock_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    // Both orders: whichever of the two transaction ids sorts first, the place decides.
    QTest::newRow("bob first") << QStringLiteral("bob") << QStringLiteral("carol");
    QTest::newRow("carol first") << QStringLiteral("carol") << QStringLiteral("bob");
}

void TestLedgerDerivedState::usernameContestFollowsPlacesInTheBlock()
{
    QFETCH(QString, first);
    QFETCH(QString, second);

    // Two users claim one name in the same block: the one placed first in the block keeps it.
    BlockchainStorage* node = addNode(QStringLiteral("node"));
    QVERIFY(node);
    const QString shared = QStringLiteral("shared-name");
    ZirovaBlock* block = founderBlock(
        1, node->getGenesisBlockHash(), { registration(first, shared), registration(second, shared) });
    // The losing claim does not make the block invalid; it only fails to win the name.
    QVERIFY(node->storeBlock(block, false, false));

    const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("node")));
    // Comparing the whole list checks both sides at once: the first claimant holds the name and
    // the second does not hold it as well.
    QCOMPARE(sql.rows(QStringLiteral("SELECT user_id FROM identities WHERE username = '%1'").arg(shared)),
        QStringList { Kit::userIdOf(first) });
}

// Two nodes build different second blocks on a common first one, then get connected, and the one
// with the shorter chain must switch over. Its derived rows are compared with two nodes that never
// switched, so anything left behind by the reverted block shows up as a differing row.
void TestLedgerDerivedState::reorganisationRemakesDerivedRows()
{
    // These two are on the bus but are joined only by connectNodes() further down, which lets
    // their chains part first. The other two have no transport, so nothing from the losing branch
    // can reach them unless the test delivers it.
    BlockchainStorage* loser = addNode(QStringLiteral("loser"), true);
    BlockchainStorage* winner = addNode(QStringLiteral("winner"), true);
    // Holds the winning chain and nothing else, ever.
    BlockchainStorage* winningOnly = addNode(QStringLiteral("winningOnly"));
    // Holds the winning chain and, as gossip, what the losing block carried.
    BlockchainStorage* reference = addNode(QStringLiteral("reference"));
    QVERIFY(loser && winner && winningOnly && reference);

    // Carol is an administrator when the chains part.
    const Transaction grant
        = adminChange(Founder, ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), QStringLiteral("carol"),
            { { QStringLiteral("updatedFields"),
                QJsonObject { { QStringLiteral("isZirovaNetAdmin"), true } } } });
    // Carol's registration stands before the grant, so the grant finds her identity in place.
    ZirovaBlock* common = founderBlock(1, loser->getGenesisBlockHash(),
        { registration(QStringLiteral("carol"), QStringLiteral("carol")),
            registration(QStringLiteral("erin"), QStringLiteral("erin")), grant });
    // The losing branch registers bob as "shared", has carol ban erin, and bob found a community.
    const QList<Transaction> orphans { registration(QStringLiteral("bob"), QStringLiteral("shared")),
        adminChange(QStringLiteral("carol"), ZirovaBlockchain::GlobalBan, QStringLiteral("ban"),
            QStringLiteral("erin")),
        community(QStringLiteral("bob"), QStringLiteral("c-lost")) };
    // Bob's registration leads the list because he signs the community further on, and a signer
    // must be known at that point of the block.
    ZirovaBlock* losing = founderBlock(2, common->hash(), orphans);
    // The longer, winning branch gives "shared" to alice first and takes carol's right away.
    const Transaction revoke
        = adminChange(Founder, ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), QStringLiteral("carol"),
            { { QStringLiteral("updatedFields"),
                QJsonObject { { QStringLiteral("isZirovaNetAdmin"), false } } } });
    // Takes the same number and the same parent as the losing block, which is what makes the fork.
    ZirovaBlock* winning2 = founderBlock(
        2, common->hash(), { registration(QStringLiteral("alice"), QStringLiteral("shared")), revoke });
    // Brings this branch to height 3 against 2, so the other node has a reason to give up its own
    // block.
    ZirovaBlock* winning3
        = founderBlock(3, winning2->hash(), { community(Founder, QStringLiteral("c-won")) });

    for (ZirovaBlock* block : { common, losing }) {
        QVERIFY(loser->storeBlock(block, false, false));
    }
    for (ZirovaBlock* block : { common, winning2, winning3 }) {
        QVERIFY(winner->storeBlock(block, false, false));
        QVERIFY(winningOnly->storeBlock(block, false, false));
        QVERIFY(reference->storeBlock(block, false, false));
    }
    const SqlTestConnection loserSql(m_fixture->databasePath(QStringLiteral("loser")));
    // Queries the database on each call, so the same check serves before and after the switch.
    const auto erinBanned = [&loserSql] {
        return loserSql
            .scalar(QStringLiteral("SELECT is_banned FROM identities WHERE user_id = '%1'")
                        .arg(Kit::userIdOf(QStringLiteral("erin"))))
            .toBool();
    };
    const auto lostCommunities = [&loserSql] {
        return loserSql
            .scalar(QStringLiteral("SELECT COUNT(*) FROM communities WHERE community_id = 'c-lost'"))
            .toInt();
    };
    // What the losing block did, before the reorganisation.
    QCOMPARE(loser->getIdentity(Kit::userIdOf(QStringLiteral("bob"))).username, QStringLiteral("shared"));
    // These checks matter for the ones at the end: had the losing block never taken effect,
    // finding no trace of it later would prove nothing.
    QVERIFY(erinBanned());
    QCOMPARE(lostCommunities(), 1);

    m_bus->connectNodes(QStringLiteral("loser"), QStringLiteral("winner"));
    // Reaching the new head may take more than one round of messages, so the bus is drained up to
    // five times, stopping once the head matches. If it never does, the comparison after the loop
    // fails.
    for (int pass = 0; pass < 5 && loser->getLatestBlockHash() != winning3->hash(); ++pass) {
        QVERIFY(m_bus->waitUntilIdle());
    }
    QCOMPARE(loser->getLatestBlockHash(), winning3->hash());

    // The registration, the ban and the community are gone: row by row, the loser's tables are
    // those of a node that only ever saw the winning chain. What the reverted block carried
    // waits in the pool again, and has no effect after the winning chain either (the name is
    // taken, carol's right is gone, bob is nobody), as on a node that heard it as gossip.
    QCOMPARE(derivedRows(QStringLiteral("loser")), derivedRows(QStringLiteral("winningOnly")));
    // Delivered last to first, so bob's community and carol's ban arrive before bob's
    // registration. The results are not checked, since the store may turn some of them down; what
    // counts is that no derived row changes.
    for (auto it = orphans.crbegin(); it != orphans.crend(); ++it) {
        reference->storeTransaction(*it, BlockchainStorage::ValidateAndEnqueue);
    }
    QCOMPARE(derivedRows(QStringLiteral("loser")), derivedRows(QStringLiteral("reference")));
    // Only the winning chain decides the name: alice holds it although bob's claim was in force on
    // this node earlier.
    QCOMPARE(loser->usernameHolder(QStringLiteral("shared")), Kit::userIdOf(QStringLiteral("alice")));
    // An empty userId is how a missing identity shows here: bob's row is gone, not just stripped
    // of its username.
    QVERIFY(loser->getIdentity(Kit::userIdOf(QStringLiteral("bob"))).userId.isEmpty());
    // The ban waits in the pool again but cannot take hold, because the winning chain has taken
    // carol's right away.
    QVERIFY(!erinBanned());
    QCOMPARE(lostCommunities(), 0);
}

// A node that already knows an active validator must still accept the founder's blocks from before
// there was one. Judging them by the present state would leave such a node unable to sync the
// start of the chain.
void TestLedgerDerivedState::lateNodeAcceptsBlocksFromBeforeAnyValidator()
{
    BlockchainStorage* early = addNode(QStringLiteral("early"));
    BlockchainStorage* late = addNode(QStringLiteral("late"));
    QVERIFY(early && late);

    // The founder cut the first blocks ten minutes ago, before any validator was active.
    const QDateTime tenMinutesAgo = QDateTime::currentDateTimeUtc().addSecs(-600);
    // Kept one second before the first block, since a block may not carry a transaction dated
    // after it. Relative to now, the transactions are at -601 seconds and the blocks at -600 and
    // -599.
    const QDateTime signedAt = tenMinutesAgo.addSecs(-1);
    ZirovaBlock* first = founderBlock(1, early->getGenesisBlockHash(),
        { registration(QStringLiteral("alice"), QStringLiteral("alice"), signedAt),
            registration(QStringLiteral("carol"), QStringLiteral("carol"), signedAt) },
        tenMinutesAgo);
    ZirovaBlock* second = founderBlock(2, first->hash(),
        { community(QStringLiteral("carol"), QStringLiteral("c-early"), signedAt) }, tenMinutesAgo.addSecs(1));
    QVERIFY(early->storeBlock(first, false, false));
    QVERIFY(early->storeBlock(second, false, false));

    // Then alice became a validator; the late node hears of her before it syncs.
    for (BlockchainStorage* node : { early, late }) {
        // Called on each store directly, not through a block, so the late node knows the validator
        // while its chain is still empty.
        QCOMPARE(
            Kit::registerActiveValidator(*node, QStringLiteral("alice")), QStringLiteral("validator-alice"));
    }
    // Built without founderBlock() because both the signing key and the validator id are alice's;
    // it goes into m_blocks all the same, which keeps it alive for the test.
    m_blocks.emplace_back(
        Kit::signedBlock(m_crypto, QStringLiteral("alice"), QStringLiteral("validator-alice"), 3,
            second->hash(), { community(QStringLiteral("alice"), QStringLiteral("c-late")) }));
    ZirovaBlock* third = m_blocks.back().get();
    QVERIFY(early->storeBlock(third, false, false));

    for (ZirovaBlock* block : { first, second, third }) {
        // The first two test the rule, as the founder cut them and this node already has a
        // validator; the third shows that alice's own block follows on normally. The failure
        // message is the number of the refused block.
        QVERIFY2(late->storeBlock(block, false, false), qPrintable(QString::number(block->blockNumber())));
    }
    QCOMPARE(late->getLatestBlockHash(), early->getLatestBlockHash());
    QCOMPARE(derivedRows(QStringLiteral("late")), derivedRows(QStringLiteral("early")));

    // Now that a validator is in force, the founder no longer cuts blocks.
    ZirovaBlock* fourth = founderBlock(4, third->hash(), { community(Founder, QStringLiteral("c-after")) });
    // The counterpart to the loop above: the early blocks pass because of their place in the
    // chain, not because the founder's blocks are accepted at any height.
    QVERIFY(!late->storeBlock(fourth, false, false));
}

void TestLedgerDerivedState::signersMustBeKnownAtTheirPlace_data()
{
    // Selects the branch the test runs. A value that matches no branch behaves like "unknown", so
    // a misspelt one would silently test an unregistered signer.
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("stored");

    QTest::newRow("registered in an earlier block") << QStringLiteral("earlier block") << true;
    QTest::newRow("registered earlier in the same block") << QStringLiteral("earlier here") << true;
    // Being in the same block is not enough: transactions are judged one after another, and at
    // this place alice has not been registered yet.
    QTest::newRow("registered later in the same block") << QStringLiteral("later here") << false;
    // A registration in the pool is not part of the ledger. If it counted, nodes would disagree on
    // the block depending on the gossip they had heard.
    QTest::newRow("registration still pending") << QStringLiteral("pending") << false;
    QTest::newRow("kept locally from before the ledger held registrations")
        << QStringLiteral("local row") << true;
    QTest::newRow("never registered") << QStringLiteral("unknown") << false;
}

// The transaction under test is the same in each case, a community signed by alice; only where and
// how her registration reaches the node changes. The founder cuts the block, so its own signer is
// never in doubt.
void TestLedgerDerivedState::signersMustBeKnownAtTheirPlace()
{
    QFETCH(QString, situation);
    QFETCH(bool, stored);

    BlockchainStorage* node = addNode(QStringLiteral("node"));
    QVERIFY(node);
    const Transaction registered = registration(QStringLiteral("alice"), QStringLiteral("alice"));
    const Transaction signedByAlice = community(QStringLiteral("alice"), QStringLiteral("c-alice"));
    QString parent = node->getGenesisBlockHash();
    quint64 number = 1;
    QList<Transaction> carried { signedByAlice };
    if (situation == QLatin1String("earlier block")) {
        // The registration takes number 1 and the parent moves on, so the block under test becomes
        // number 2. In the other cases it is number 1 on top of the genesis block.
        ZirovaBlock* before = founderBlock(number++, parent, { registered });
        QVERIFY(node->storeBlock(before, false, false));
        parent = before->hash();
    } else if (situation == QLatin1String("earlier here")) {
        carried.prepend(registered);
    } else if (situation == QLatin1String("later here")) {
        carried.append(registered);
    } else if (situation == QLatin1String("pending")) {
        QVERIFY(node->storeTransaction(registered, BlockchainStorage::ValidateAndEnqueue));
    } else if (situation == QLatin1String("local row")) {
        // Gives the node a row for alice with no registration transaction in any block, unlike the
        // other accepted cases.
        QVERIFY(Kit::registerIdentity(*node, QStringLiteral("alice")));
    }

    ZirovaBlock* block = founderBlock(number, parent, carried);
    QCOMPARE(node->storeBlock(block, false, false), stored);
    // A refused block must also leave no trace in the store, not merely return false.
    QCOMPARE(node->hasBlock(block->hash()), stored);
}

// The two middle rows are the ones that tell the rules apart. Checking against the key now in the
// identity row would refuse the second case and accept the third; checking against the key that
// the registration put on the ledger gives the expected opposite.
void TestLedgerDerivedState::signaturesAreCheckedWithTheKeyOfTheirPlace_data()
{
    QTest::addColumn<bool>("keyReplaced"); // the row's key is replaced after the registration
    QTest::addColumn<QString>("signedWith"); // the fixture key that signed alice's transaction
    QTest::addColumn<bool>("stored");

    QTest::newRow("registered key") << false << "alice" << true;
    QTest::newRow("registered key, replaced since") << true << "alice" << true;
    QTest::newRow("replacement key signing into the past") << true << "bob" << false;
    QTest::newRow("a key alice never held") << false << "bob" << false;
}

void TestLedgerDerivedState::signaturesAreCheckedWithTheKeyOfTheirPlace()
{
    QFETCH(bool, keyReplaced);
    QFETCH(QString, signedWith);
    QFETCH(bool, stored);

    // A node that syncs the chain late: the block registering alice comes first, and alice's
    // key on this node is replaced (as a local repair or an administrator might) before the
    // block that carries her transaction arrives.
    BlockchainStorage* node = addNode(QStringLiteral("node"));
    QVERIFY(node);
    ZirovaBlock* first = founderBlock(
        1, node->getGenesisBlockHash(), { registration(QStringLiteral("alice"), QStringLiteral("alice")) });
    QVERIFY(node->storeBlock(first, false, false));
    const QString aliceId = Kit::userIdOf(QStringLiteral("alice"));
    if (keyReplaced) {
        const QByteArray bobKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("bob")).toUtf8();
        // The store keeps a registered user's key as the registration brought it...
        QVERIFY(!node->updateIdentityPublicKey(aliceId, bobKey));
        // ...but a row may still hold another (a repair by an older version, a hand edit).
        m_fixture->destroyStore(node);
        {
            // The store has been destroyed by now, so the row is edited with no running store
            // beside it. The inner scope closes this connection before the store is opened again.
            const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("node")));
            QVERIFY(sql.exec(QStringLiteral("UPDATE identities SET public_key = ? WHERE user_id = ?"),
                { QString::fromLatin1(bobKey.toBase64()), aliceId }));
        }
        // Opens the same database under the same name, so the chain and the edited row are both
        // still there. The old pointer died with the destroyed store and has to be replaced.
        node = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, &m_crypto);
        QVERIFY(node);
        // Confirms that the edit survived the reopening. If the store had put the registered key
        // back, the cases with a replaced key would pass without testing anything.
        QCOMPARE(ZirovaCrypto::CryptoManager::derKeyFingerprint(
                     QString::fromUtf8(node->getIdentity(aliceId).publicKey)),
            ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(bobKey)));
    }

    Transaction transaction = community(QStringLiteral("alice"), QStringLiteral("c-keys"));
    // Overwrites the signature that community() made with alice's key. The signed text and the
    // named signer stay the same, so with "bob" the transaction still claims to be alice's but
    // carries a signature made with bob's key.
    transaction.signature = Kit::signatureFor(
        m_crypto, signedWith, ZirovaBlockchain::TransactionSigning::administrativeText(transaction));
    // The founder's signature on the block is made after the change and is valid, so a refusal can
    // only come from the transaction inside.
    ZirovaBlock* second = founderBlock(2, first->hash(), { transaction });
    QCOMPARE(node->storeBlock(second, false, false), stored);
    QCOMPARE(node->hasBlock(second->hash()), stored);
}

// Offsets are in seconds from the moment the test runs, negative for the past. The rows fix one
// hour as accepted and three hours as refused; the exact limit between them is not tested.
void TestLedgerDerivedState::timesAheadOfTheClockAreRefused_data()
{
    QTest::addColumn<int>("transactionAheadSeconds");
    QTest::addColumn<int>("blockAheadSeconds");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("transaction an hour ahead") << 3600 << 3600 << true;
    QTest::newRow("transaction three hours ahead") << 3 * 3600 << 3 * 3600 << false;
    // The transaction is fine here, so it is the block's own time that gets it refused.
    QTest::newRow("block three hours ahead") << 0 << 3 * 3600 << false;
    // Neither time is ahead of the clock. The block is refused because it claims to be 60 seconds
    // older than the transaction it holds.
    QTest::newRow("transaction dated after its block") << 0 << -60 << false;
}

void TestLedgerDerivedState::timesAheadOfTheClockAreRefused()
{
    QFETCH(int, transactionAheadSeconds);
    QFETCH(int, blockAheadSeconds);
    QFETCH(bool, accepted);

    BlockchainStorage* node = addNode(QStringLiteral("node"));
    QVERIFY(node);
    // Read once, so both offsets share one base. The store checks against its own, slightly later
    // clock, which puts a time 3600 seconds ahead just under an hour by then.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Transaction transaction
        = community(Founder, QStringLiteral("c-time"), now.addSecs(transactionAheadSeconds));

    // On its own a transaction can fail only for being too far ahead: true for offsets of 0 and
    // 3600, false for 10800. In the last two rows it is valid alone although its block is refused.
    const bool alone = transaction.timestamp <= now.addSecs(3600);
    QCOMPARE(node->validateTransaction(transaction), alone);
    // The founder signs both the transaction and the block and was seeded by addNode(), so no
    // registration is needed and the times are all that differs between rows.
    ZirovaBlock* block
        = founderBlock(1, node->getGenesisBlockHash(), { transaction }, now.addSecs(blockAheadSeconds));
    QCOMPARE(node->storeBlock(block, false, false), accepted);
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerDerivedState)
#include "tst_ledgerderivedstate.moc"
