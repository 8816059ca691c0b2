/*
 * Runs FollowManager on real ledger stores and checks that a follow or favourite shows up alike in
 * the manager's memory, in the store's local row and in a signed pending transaction, or in none
 * of them. managerFor() connects a manager to a store, a current user and a signer that uses
 * Xavier's key. SQL triggers make one of the writes fail on purpose, to see the others undone or
 * left out. The last test passes pending transactions between two stores inside signed blocks.
 */
#include "content/followmanager.h"

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using Kit = LedgerFlowTestKit;
using ZirovaBlockchain::Transaction;

namespace {

// Of these three, Xavier alone is registered as an identity, because he is the one who signs.
// Yvonne and Zoe appear as targets and page owners, which takes no more than an id.
const QString Xavier = QStringLiteral("aaaa000000000001");
const QString Yvonne = QStringLiteral("bbbb000000000002");
const QString Zoe = QStringLiteral("cccc000000000003");
// Xavier signs with the fixture key of this name.
const QString XavierKey = QStringLiteral("alice");

} // namespace

class TestFollowManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void followIsRowAndSignedTransaction();
    void favouriteIsKeyedByPageAndOwner();
    void refusedWritesChangeNothing_data();
    void refusedWritesChangeNothing();
    void ledgerRefusalTakesTheRowBack_data();
    void ledgerRefusalTakesTheRowBack();
    void failedRowWriteMakesNoTransaction();
    void followWithoutKeyIsNotMade();
    void loadFollowsTheLedger();
    void followsCrossNodesInBlocks();

private:
    std::unique_ptr<FollowManager> managerFor(BlockchainStorage* store, const QString& user);
    // Xavier as the ledger knows him: the identity whose key signs his follows.
    static bool registerXavier(BlockchainStorage& store);
    void signAsXavier(FollowManager& manager);
    QList<Transaction> pending(BlockchainStorage* store, int type);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;
    // Handed out by m_ledgers and not deleted here. It must not be used once the fixture is reset,
    // which is why cleanup() clears it.
    BlockchainStorage* m_store = nullptr;
    QString m_user;
};

void TestFollowManager::initTestCase()
{
    // Runs once, before the first init(), so the founder is in place when the first store is
    // created.
    LedgerTestFixture::installFixtureFounder();
}

void TestFollowManager::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
    // The store receives a plain pointer to m_crypto, which therefore has to be created before it
    // and to outlive it.
    m_store = m_ledgers->createInitializedStore(QStringLiteral("a"), nullptr, m_crypto.get());
    QVERIFY(m_store);
    QVERIFY(registerXavier(*m_store));
    m_user = Xavier;
}

void TestFollowManager::cleanup()
{
    // Stores before crypto, since they were given a plain pointer to it.
    m_ledgers.reset();
    m_crypto.reset();
    m_store = nullptr;
}

// The user is captured by value, so the source stays valid after this call. The signer uses
// Xavier's key whatever user is passed; a manager for somebody else, such as yvonneOnB, is good
// for reading only.
std::unique_ptr<FollowManager> TestFollowManager::managerFor(BlockchainStorage* store, const QString& user)
{
    auto manager = std::make_unique<FollowManager>();
    manager->initialize(store, nullptr, nullptr);
    manager->setCurrentUserIdSource([user] { return user; });
    signAsXavier(*manager);
    return manager;
}

// Takes the fixture identity, with the key material it carries, and puts Xavier's id and name on
// it. The signatures from signAsXavier() then belong to the identity that the store knows under
// his id.
bool TestFollowManager::registerXavier(BlockchainStorage& store)
{
    GlobalIdentity xavier = Kit::identityOf(XavierKey);
    xavier.userId = Xavier;
    xavier.username = QStringLiteral("xavier");
    return store.storeIdentity(xavier);
}

void TestFollowManager::signAsXavier(FollowManager& manager)
{
    // The lambda holds the plain pointer and not the test object, so a manager must be gone before
    // cleanup() destroys the crypto manager. The tests keep theirs in local variables for that
    // reason.
    ZirovaCrypto::CryptoManager* crypto = m_crypto.get();
    manager.setTransactionSigner([crypto](const QString& text) { return Kit::signatureFor(*crypto, XavierKey, text); });
}

// Filters the store's waiting transactions by type. At most 1000 are looked at, far more than a
// test here creates.
QList<Transaction> TestFollowManager::pending(BlockchainStorage* store, int type)
{
    QList<Transaction> found;
    for (const Transaction& transaction : store->getPendingTransactions(1000)) {
        if (int(transaction.transactionType) == type) {
            found.append(transaction);
        }
    }
    return found;
}

// Follows one user through all its traces, the signals, the row, the transaction with its
// signature, and the counts, and then takes the follow back.
void TestFollowManager::followIsRowAndSignedTransaction()
{
    auto manager = managerFor(m_store, Xavier);
    QStringList order;
    // Asks the manager from inside the slot. The "+" in the expected text means that the state was
    // already up to date when the signal was sent, so a listener may read it at once.
    connect(manager.get(), &FollowManager::userFollowed, this, [&order, &manager](const QString& id) {
        order.append(QStringLiteral("followed:") + id + (manager->isFollowing(id) ? "+" : "-"));
    });
    connect(manager.get(), &FollowManager::followListChanged, this, [&order] { order.append("changed"); });

    manager->followUser(Yvonne);
    QCOMPARE(order, (QStringList { "followed:" + Yvonne + "+", "changed" }));
    QVERIFY(m_store->isFollowing(Xavier, Yvonne));
    const QList<Transaction> follows = pending(m_store, ZirovaBlockchain::UserFollow);
    QCOMPARE(follows.size(), 1);
    const Transaction& follow = follows.first();
    QCOMPARE(follow.fromUserId, Xavier);
    QCOMPARE(follow.toUserId, Yvonne);
    // The signature travels as JSON text in a string field and has to be parsed before it can be
    // verified.
    const ZirovaCrypto::DigitalSignature signature
        = ZirovaCrypto::DigitalSignature::fromJson(QJsonDocument::fromJson(follow.signature.toUtf8()).object());
    // The signed text contains the transaction's own id, so a signature cannot be carried over to
    // another follow by the same user.
    QVERIFY(m_crypto->verifyStringSignature(QStringLiteral("USER_FOLLOW_%1_%2").arg(Xavier, follow.transactionId),
        signature, LedgerTestFixture::fixtureKeyPair(XavierKey).publicKey));
    // QJsonObject returns its keys sorted, so this compares the exact set of fields whatever the
    // order they were inserted in.
    QCOMPARE(follow.data.keys(), (QStringList { "action", "targetUserId", "timestamp" }));
    QVERIFY(follow.data.value("timestamp").isDouble());
    // The timestamp is a number of seconds since the epoch; the minute of tolerance allows for a
    // slow run. A value in milliseconds would fail.
    QVERIFY(qAbs(follow.data.value("timestamp").toInteger() - QDateTime::currentSecsSinceEpoch()) < 60);
    // Counted while the transaction is still pending, as no block has been made in this test.
    QCOMPARE(m_store->getLedgerFollowerCount(Yvonne), 1);
    QCOMPARE(manager->getFollowerCount(Yvonne), 1);

    manager->unfollowUser(Yvonne);
    QVERIFY(!manager->isFollowing(Yvonne));
    QVERIFY(!m_store->isFollowing(Xavier, Yvonne));
    // The unfollow is a transaction of its own that cancels the earlier one in the count.
    QCOMPARE(pending(m_store, ZirovaBlockchain::UserUnfollow).size(), 1);
    QCOMPARE(manager->getFollowerCount(Yvonne), 0);
}

void TestFollowManager::favouriteIsKeyedByPageAndOwner()
{
    auto manager = managerFor(m_store, Xavier);
    QSignalSpy favourited(manager.get(), &FollowManager::pageFavorited);
    // Joined with a "|", this pair and the next both read "page|x|" followed by Yvonne's id. A key
    // made by joining would merge them into one favourite; the count of 3 shows they are kept
    // apart.
    manager->favoritePage(QStringLiteral("page|x"), Yvonne, QStringLiteral("First"));
    manager->favoritePage(QStringLiteral("page"), QStringLiteral("x|") + Yvonne, QStringLiteral("Other"));
    manager->favoritePage(QStringLiteral("a"), Zoe, QStringLiteral("A"));
    QCOMPARE(favourited.size(), 3);
    QCOMPARE(manager->getFavoriteCount(), 3);
    QVERIFY(manager->isFavorited(QStringLiteral("page|x"), Yvonne));
    QVERIFY(!manager->isFavorited(QStringLiteral("page"), Yvonne));
    // The page favourited last comes first in the list.
    QCOMPARE(manager->getFavorites().first().pageId, QStringLiteral("a"));

    const QList<Transaction> favourites = pending(m_store, ZirovaBlockchain::PageFavorite);
    QCOMPARE(favourites.size(), 3);
    for (const Transaction& favourite : favourites) {
        QCOMPARE(favourite.data.size(), 5);
        // The owner of the page is the receiver of the transaction, and the data must name the
        // same one.
        QCOMPARE(favourite.toUserId, favourite.data.value("ownerId").toString());
        QVERIFY(m_store->validateTransaction(favourite));
    }
    QCOMPARE(m_store->getLedgerFavorites(Xavier).size(), 3);

    manager->unfavoritePage(QStringLiteral("page|x"), Yvonne);
    // Memory, local rows and ledger are asked separately, because each could miss the removal on
    // its own.
    QCOMPARE(manager->getFavoriteCount(), 2);
    QCOMPARE(m_store->getFavoriteCount(Xavier), 2);
    QCOMPARE(m_store->getLedgerFavorites(Xavier).size(), 2);
}

// The text in the last column is read by refusedWritesChangeNothing(), which picks the call from
// its beginning, so a new row has to fit the branches there.
void TestFollowManager::refusedWritesChangeNothing_data()
{
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("write");
    QTest::newRow("not initialised") << false << Xavier << "follow Y";
    QTest::newRow("nobody logged in") << true << ""
                                      << "follow Y";
    QTest::newRow("follow self") << true << Xavier << "follow X";
    QTest::newRow("follow twice") << true << Xavier << "follow Y twice";
    QTest::newRow("unfollow a stranger") << true << Xavier << "unfollow Z";
    QTest::newRow("favourite twice, other title") << true << Xavier << "favourite twice";
    QTest::newRow("unfavourite what is no favourite") << true << Xavier << "unfavourite";
    QTest::newRow("favourite without owner") << true << Xavier << "favourite no owner";
}

// A refused write leaves no trace: no transaction, no signal, and no change to what was there
// before.
void TestFollowManager::refusedWritesChangeNothing()
{
    QFETCH(bool, initialised);
    QFETCH(QString, user);
    QFETCH(QString, write);
    FollowManager manager;
    if (initialised) {
        manager.initialize(m_store, nullptr, nullptr);
    }
    manager.setCurrentUserIdSource([user] { return user; });
    signAsXavier(manager);
    // What the refused write comes after.
    if (write == QLatin1String("follow Y twice")) {
        manager.followUser(Yvonne);
    } else if (write == QLatin1String("favourite twice")) {
        manager.favoritePage(QStringLiteral("p"), Yvonne, QStringLiteral("First"));
    }
    // Counted after the preparation, and the spies start here too, so the accepted first write of
    // the "twice" rows is not mistaken for an effect of the refused one.
    const int transactionsBefore = m_store->getPendingTransactions(1000).size();
    QSignalSpy followed(&manager, &FollowManager::followListChanged);
    QSignalSpy favourited(&manager, &FollowManager::favoriteListChanged);

    if (write.startsWith(QLatin1String("follow"))) {
        // The capital X picks the row in which Xavier follows himself. "follow Y twice" lands here
        // as well and makes its second follow.
        manager.followUser(write.contains(u'X') ? Xavier : Yvonne);
    } else if (write == QLatin1String("unfollow Z")) {
        manager.unfollowUser(Zoe);
    } else if (write == QLatin1String("favourite twice")) {
        manager.favoritePage(QStringLiteral("p"), Yvonne, QStringLiteral("Second"));
    } else if (write == QLatin1String("unfavourite")) {
        manager.unfavoritePage(QStringLiteral("p"), Yvonne);
    } else {
        manager.favoritePage(QStringLiteral("p"), QString(), QStringLiteral("t"));
    }

    QCOMPARE(m_store->getPendingTransactions(1000).size(), transactionsBefore);
    QCOMPARE(followed.size() + favourited.size(), 0);
    QVERIFY(!m_store->isFollowing(Xavier, Xavier));
    if (write == QLatin1String("favourite twice")) {
        // Favouriting a page again under another title must not rename the existing entry.
        QCOMPARE(manager.getFavorites().first().pageTitle, QStringLiteral("First"));
    }
    // Without a store or a user there is nothing that memory or the rows could belong to, so both
    // have to be empty.
    if (!initialised || user.isEmpty()) {
        QCOMPARE(manager.getFollowingCount() + manager.getFavoriteCount(), 0);
        QCOMPARE(m_store->getFollowingCount(Xavier), 0);
    }
}

// The ledger store takes no follow or favourite: the local row goes again, and the
// manager's state says what the ledger says.
void TestFollowManager::ledgerRefusalTakesTheRowBack_data()
{
    // The column holds the transaction type whose insertion the store will reject.
    QTest::addColumn<int>("refusedType");
    QTest::newRow("follow") << int(ZirovaBlockchain::UserFollow);
    QTest::newRow("unfollow") << int(ZirovaBlockchain::UserUnfollow);
    QTest::newRow("favourite") << int(ZirovaBlockchain::PageFavorite);
    QTest::newRow("unfavourite") << int(ZirovaBlockchain::PageUnfavorite);
}

void TestFollowManager::ledgerRefusalTakesTheRowBack()
{
    QFETCH(int, refusedType);
    auto manager = managerFor(m_store, Xavier);
    // The two removals need something to remove. It has to be created before the trigger exists
    // and before the spies start counting.
    if (refusedType == ZirovaBlockchain::UserUnfollow) {
        manager->followUser(Yvonne);
    } else if (refusedType == ZirovaBlockchain::PageUnfavorite) {
        manager->favoritePage(QStringLiteral("p"), Yvonne, QStringLiteral("t"));
    }
    // SQLite runs the trigger for each insert, and the ABORT makes the statement fail when the
    // type matches. Other types still pass, so just the change under test is hit.
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON transactions WHEN NEW.type = %1 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .arg(refusedType)));
    QSignalSpy errors(manager.get(), &FollowManager::error);
    QSignalSpy followed(manager.get(), &FollowManager::followListChanged);
    QSignalSpy favourited(manager.get(), &FollowManager::favoriteListChanged);

    switch (refusedType) {
    case ZirovaBlockchain::UserFollow:
        manager->followUser(Yvonne);
        QVERIFY(!manager->isFollowing(Yvonne));
        QVERIFY(!m_store->isFollowing(Xavier, Yvonne));
        break;
    // For a removal, taking it back means the opposite: the row that was deleted has to be there
    // again, and the manager must still report the follow.
    case ZirovaBlockchain::UserUnfollow:
        manager->unfollowUser(Yvonne);
        QVERIFY(manager->isFollowing(Yvonne));
        QVERIFY(m_store->isFollowing(Xavier, Yvonne));
        break;
    case ZirovaBlockchain::PageFavorite:
        manager->favoritePage(QStringLiteral("p"), Yvonne, QStringLiteral("t"));
        QVERIFY(!manager->isFavorited(QStringLiteral("p"), Yvonne));
        QVERIFY(!m_store->isFavorited(Xavier, QStringLiteral("p"), Yvonne));
        break;
    default:
        manager->unfavoritePage(QStringLiteral("p"), Yvonne);
        QVERIFY(manager->isFavorited(QStringLiteral("p"), Yvonne));
        QVERIFY(m_store->isFavorited(Xavier, QStringLiteral("p"), Yvonne));
        break;
    }
    QCOMPARE(errors.size(), 1);
    // The state ends as it began, so no list-changed signal goes out and the single error is all
    // that listeners hear.
    QCOMPARE(followed.size() + favourited.size(), 0);
}

// The opposite order of failure: here the local row is refused, and no transaction may be made for
// a follow that the store does not hold.
void TestFollowManager::failedRowWriteMakesNoTransaction()
{
    auto manager = managerFor(m_store, Xavier);
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON follows BEGIN SELECT RAISE(ABORT, 'full'); END")));
    QSignalSpy errors(manager.get(), &FollowManager::error);
    manager->followUser(Yvonne);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first(), (QVariantList { "followUser", "Failed to store follow in database" }));
    QVERIFY(!manager->isFollowing(Yvonne));
    QVERIFY(pending(m_store, ZirovaBlockchain::UserFollow).isEmpty());
}

// Nobody can sign for the user (no key unlocked): the ledger would refuse the change, so it is
// not made at all.
void TestFollowManager::followWithoutKeyIsNotMade()
{
    auto manager = managerFor(m_store, Xavier);
    // Replaces the signer from managerFor(). An empty string is how a signer says that it could
    // not sign.
    manager->setTransactionSigner([](const QString&) { return QString(); });
    QSignalSpy errors(manager.get(), &FollowManager::error);
    manager->followUser(Yvonne);
    QCOMPARE(errors.size(), 1);
    QVERIFY(!manager->isFollowing(Yvonne));
    QVERIFY(!m_store->isFollowing(Xavier, Yvonne));
    QVERIFY(pending(m_store, ZirovaBlockchain::UserFollow).isEmpty());
}

// Loading rebuilds follows and favourites from the ledger, and local rows have to give way where
// the two differ.
void TestFollowManager::loadFollowsTheLedger()
{
    auto manager = managerFor(m_store, Xavier);
    manager->followUser(Yvonne);
    manager->favoritePage(QStringLiteral("p"), Zoe, QStringLiteral("T"));
    // A row the ledger knows nothing of (the transaction never made it) is dropped.
    QVERIFY(m_store->storeFollow({ Xavier, Zoe, 1 }));

    // A second manager on the same store knows nothing of what the first has in memory, so what it
    // reports after the load was read from the store.
    auto reloaded = managerFor(m_store, Xavier);
    reloaded->loadFromBlockchain();
    QCOMPARE(reloaded->getFollowedUserIds(), QList<QString> { Yvonne });
    // The load removes the stray row from the store as well and does not merely leave it out of
    // the manager's list.
    QVERIFY(!m_store->isFollowing(Xavier, Zoe));
    QVERIFY(reloaded->isFavorited(QStringLiteral("p"), Zoe));
    // The title comes back with the load, so the ledger's record of a favourite is enough to show
    // it.
    QCOMPARE(reloaded->getFavorites().first().pageTitle, QStringLiteral("T"));

    // Nobody logged in: the state stays as it was.
    reloaded->setCurrentUserIdSource([] { return QString(); });
    reloaded->loadFromBlockchain();
    QCOMPARE(reloaded->getFollowingCount(), 1);

    // A ledger reset: the fresh ledger in the old one's place holds none of it.
    QCOMPARE(manager->getFollowingCount(), 1);
    QVERIFY(m_store->nuclearRebuildBlockchain());
    // The first manager was not asked to load again. It has to drop its follows and favourites by
    // itself when the ledger under it is replaced.
    QCOMPARE(manager->getFollowingCount(), 0);
    QVERIFY(!manager->isFavorited(QStringLiteral("p"), Zoe));
}

// A follow made on one node reaches another inside a block; there it counts for the
// followed user and comes back when the follower logs in.
void TestFollowManager::followsCrossNodesInBlocks()
{
    BlockchainStorage* other
        = m_ledgers->createInitializedStore(QStringLiteral("b"), nullptr, m_crypto.get());
    QVERIFY(other);
    QString validatorId;
    QVERIFY(registerXavier(*other));
    for (BlockchainStorage* store : { m_store, other }) {
        QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
        // Both stores must know alice as an active validator, as both are going to take blocks
        // signed by her. The id kept is the one from the second store, so the two registrations
        // have to agree on it.
        validatorId = Kit::registerActiveValidator(*store, QStringLiteral("alice"));
        QVERIFY(!validatorId.isEmpty());
    }
    // Builds one block from the first store's pending transactions, on top of that store's latest
    // block, and gives the same block to both. That works as long as the two chains are level, so
    // blocks must reach both stores or neither.
    const auto carryPendingToBoth = [&] {
        const QList<Transaction> transactions = m_store->getPendingTransactions(1000);
        const std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(
            Kit::signedBlock(*m_crypto, QStringLiteral("alice"), validatorId,
                m_store->getBlockchainHeight() + 1, m_store->getLatestBlockHash(), transactions));
        // If the first store refuses the block, the second one is not offered it.
        return m_store->storeBlock(block.get(), false, false) && other->storeBlock(block.get(), false, false);
    };

    auto onA = managerFor(m_store, Xavier);
    onA->followUser(Yvonne);
    onA->favoritePage(QStringLiteral("p"), Yvonne, QStringLiteral("T"));
    QVERIFY(carryPendingToBoth());

    auto yvonneOnB = managerFor(other, Yvonne);
    // Yvonne's manager has not loaded anything, yet it counts the follower: the number is taken
    // from the ledger and not from its memory.
    QCOMPARE(yvonneOnB->getFollowerCount(Yvonne), 1);
    auto xavierOnB = managerFor(other, Xavier);
    xavierOnB->loadFromBlockchain();
    QVERIFY(xavierOnB->isFollowing(Yvonne));
    QVERIFY(xavierOnB->isFavorited(QStringLiteral("p"), Yvonne));
    // Loading on the second node also creates the local row there, which had so far existed on the
    // first node alone.
    QVERIFY(other->isFollowing(Xavier, Yvonne));

    onA->unfollowUser(Yvonne);
    QVERIFY(carryPendingToBoth());
    // Once the block with the unfollow is stored, the count falls without a reload, whereas
    // Xavier's own list is read again first.
    QCOMPARE(yvonneOnB->getFollowerCount(Yvonne), 0);
    xavierOnB->loadFromBlockchain();
    QVERIFY(!xavierOnB->isFollowing(Yvonne));
}

ZIROVA_TEST_GUILESS_MAIN(TestFollowManager)
#include "tst_followmanager.moc"
