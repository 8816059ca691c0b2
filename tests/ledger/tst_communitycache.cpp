#include "ledger/blockchainstorage.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <memory>

using ZirovaBlockchain::Transaction;
using Kit = LedgerFlowTestKit;

// The community tables follow the community transactions: each test stores a sequence of
// them and reads what the tables say afterwards.
class TestCommunityCache : public QObject
{
    Q_OBJECT

private:
    Transaction step(const QString& text);
    QString bobMembership() const;

    std::unique_ptr<LedgerTestFixture> m_fixture;
    BlockchainStorage* m_store = nullptr;
    qint64 m_clock = 0;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void tablesFollowTheTransactions_data();
    void tablesFollowTheTransactions();
    void aTransactionCountsOnceWhenItsBlockArrives();
};

void TestCommunityCache::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestCommunityCache::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_store = m_fixture->createInitializedStore(QStringLiteral("node"));
    QVERIFY(m_store);
}

void TestCommunityCache::cleanup()
{
    m_fixture.reset();
    m_store = nullptr;
}

// "create", "update", "join <name>", "promote <name>", "demote <name>", "ban <name>",
// "unban <name>", "leave <name>", "archive", "delete", "join-nowhere <name>".
Transaction TestCommunityCache::step(const QString& text)
{
    const QStringList words = text.split(QLatin1Char(' '));
    const QString verb = words.at(0);
    const QString userId = words.size() > 1 ? Kit::userIdOf(words.at(1)) : QString();
    const QString community = QStringLiteral("garden");
    QJsonObject data { { QStringLiteral("communityId"), community }, { QStringLiteral("userId"), userId } };
    ZirovaBlockchain::TransactionType type = ZirovaBlockchain::Invalid;
    if (verb == QLatin1String("create") || verb == QLatin1String("update")) {
        type = ZirovaBlockchain::CommunityCreateOrUpdate;
        data = QJsonObject { { QStringLiteral("communityId"), community },
            { QStringLiteral("name"),
                verb == QLatin1String("create") ? QStringLiteral("Garden") : QStringLiteral("Gardens") },
            { QStringLiteral("description"), QStringLiteral("Plants") },
            { QStringLiteral("creatorUserId"), Kit::userIdOf(QStringLiteral("alice")) },
            { QStringLiteral("createdTimestamp"), 1735689600 }, { QStringLiteral("memberCount"), 1 } };
    } else if (verb == QLatin1String("join") || verb == QLatin1String("promote")) {
        type = ZirovaBlockchain::CommunityMembership;
        data.insert(QStringLiteral("role"), verb == QLatin1String("promote") ? 2 : 1);
        data.insert(QStringLiteral("assigningUserId"), Kit::userIdOf(QStringLiteral("alice")));
    } else if (verb == QLatin1String("join-nowhere")) {
        type = ZirovaBlockchain::CommunityMembership;
        data.remove(QStringLiteral("communityId"));
    } else if (verb == QLatin1String("demote")) {
        type = ZirovaBlockchain::CommunityModeratorRemoved;
    } else if (verb == QLatin1String("ban")) {
        type = ZirovaBlockchain::CommunityBan;
        data.insert(QStringLiteral("reason"), QStringLiteral("spam"));
    } else if (verb == QLatin1String("unban")) {
        type = ZirovaBlockchain::CommunityUnban;
    } else if (verb == QLatin1String("leave")) {
        type = ZirovaBlockchain::CommunityLeave;
    } else if (verb == QLatin1String("archive")) {
        type = ZirovaBlockchain::CommunityArchive;
    } else if (verb == QLatin1String("delete")) {
        type = ZirovaBlockchain::CommunityDelete;
    }
    Transaction transaction(Kit::userIdOf(QStringLiteral("alice")), type, data);
    transaction.toUserId = userId;
    transaction.timestamp = QDateTime::fromMSecsSinceEpoch(1735689600000LL + 1000 * (++m_clock), Qt::UTC);
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = QStringLiteral("stored as trusted");
    return transaction;
}

QString TestCommunityCache::bobMembership() const
{
    const QString bob = Kit::userIdOf(QStringLiteral("bob"));
    const qint64 rows = Kit::scalar(
        *m_store, QStringLiteral("SELECT COUNT(*) FROM community_memberships WHERE user_id = ?"), { bob });
    if (rows == 0) {
        return QStringLiteral("none");
    }
    const QString status = Kit::scalar(*m_store,
                               QStringLiteral("SELECT status = 'Banned' FROM community_memberships "
                                              "WHERE user_id = ?"),
                               { bob })
        ? QStringLiteral("Banned")
        : QStringLiteral("Approved");
    const QString role = Kit::scalar(*m_store,
                             QStringLiteral("SELECT role = 'Moderator' FROM community_memberships "
                                            "WHERE user_id = ?"),
                             { bob })
        ? QStringLiteral("Moderator")
        : QStringLiteral("Member");
    return status + QLatin1Char('/') + role;
}

void TestCommunityCache::tablesFollowTheTransactions_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("memberCount"); // -1: no community row
    QTest::addColumn<int>("bansOfBob"); // times bob's id stands in the ban list
    QTest::addColumn<QString>("bob");

    QTest::newRow("join") << QStringList { "create", "join bob" } << 2 << 0 << "Approved/Member";
    QTest::newRow("a role change is no new member")
        << QStringList { "create", "join bob", "promote bob" } << 2 << 0 << "Approved/Moderator";
    QTest::newRow("moderator removed")
        << QStringList { "create", "promote bob", "demote bob" } << 2 << 0 << "Approved/Member";
    QTest::newRow("a second ban counts once")
        << QStringList { "create", "join bob", "ban bob", "ban bob" } << 1 << 1 << "Banned/Member";
    QTest::newRow("an update keeps the bans")
        << QStringList { "create", "join bob", "ban bob", "update" } << 1 << 1 << "Banned/Member";
    QTest::newRow("unban restores the member")
        << QStringList { "create", "join bob", "ban bob", "unban bob" } << 2 << 0 << "Approved/Member";
    QTest::newRow("joining again lifts the ban")
        << QStringList { "create", "join bob", "ban bob", "join bob" } << 2 << 0 << "Approved/Member";
    QTest::newRow("leaving") << QStringList { "create", "join bob", "leave bob" } << 1 << 0 << "none";
    QTest::newRow("a stranger leaving changes nothing")
        << QStringList { "create", "leave bob" } << 1 << 0 << "none";
    QTest::newRow("no community id") << QStringList { "create", "join-nowhere bob" } << 1 << 0 << "none";
    QTest::newRow("archive keeps memberships")
        << QStringList { "create", "join bob", "archive" } << -1 << 0 << "Approved/Member";
    QTest::newRow("delete removes everything")
        << QStringList { "create", "join bob", "delete" } << -1 << 0 << "none";
}

void TestCommunityCache::tablesFollowTheTransactions()
{
    QFETCH(QStringList, steps);
    QFETCH(int, memberCount);
    QFETCH(int, bansOfBob);
    QFETCH(QString, bob);

    for (const QString& text : std::as_const(steps)) {
        QVERIFY2(m_store->storeTransaction(step(text), BlockchainStorage::Trusted), qPrintable(text));
    }
    QCOMPARE(
        Kit::scalar(*m_store, QStringLiteral("SELECT member_count FROM communities")), qint64(memberCount));
    if (memberCount >= 0) {
        const qint64 bans = Kit::scalar(*m_store,
            QStringLiteral("SELECT (LENGTH(IFNULL(banned_user_ids, '')) - "
                           "LENGTH(REPLACE(IFNULL(banned_user_ids, ''), ?, ''))) / 16 FROM communities"),
            { Kit::userIdOf(QStringLiteral("bob")) });
        QCOMPARE(bans, qint64(bansOfBob));
    }
    QCOMPARE(bobMembership(), bob);
}

void TestCommunityCache::aTransactionCountsOnceWhenItsBlockArrives()
{
    QVERIFY(m_store->storeTransaction(step(QStringLiteral("create")), BlockchainStorage::Trusted));
    const Transaction join = step(QStringLiteral("join bob"));
    QVERIFY(m_store->storeTransaction(join, BlockchainStorage::Trusted));
    QVERIFY(m_store->storeTransaction(join, BlockchainStorage::Trusted, QStringLiteral("block-hash")));
    QCOMPARE(Kit::scalar(*m_store, QStringLiteral("SELECT member_count FROM communities")), qint64(2));
}

ZIROVA_TEST_GUILESS_MAIN(TestCommunityCache)
#include "tst_communitycache.moc"
