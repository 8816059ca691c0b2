/*
 * Feeds short sequences of community transactions to a store and compares the community and
 * membership rows it derives with what ledger order calls for. step() turns a text such as "join
 * bob" into a complete transaction with a rising timestamp, the tests pass it to
 * storeTransaction(), and bobMembership() reads the outcome straight from the database. The store
 * is renewed for each test row, while the clock runs on through them. The last test counts SQLite
 * steps instead, to show that the cost of storing a row does not grow with the community.
 */
#include "ledger/blockchainstorage.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSqlDriver>

#include <memory>

#include <sqlite3.h>

using ZirovaBlockchain::Transaction;
using Kit = LedgerFlowTestKit;

// The community tables follow the community transactions: each test stores a sequence of
// them and reads what the tables say afterwards.
class TestCommunityCache : public QObject
{
    Q_OBJECT

private:
    // Builds the transaction without storing it. Two calls with the same text give different
    // timestamps, so a test that needs the same transaction twice must keep the first result.
    Transaction step(const QString& text);
    QString bobMembership() const;
    qint64 stepsToStore(const Transaction& transaction);

    // Reset in cleanup() together with m_store, which the tests use but never delete.
    std::unique_ptr<LedgerTestFixture> m_fixture;
    BlockchainStorage* m_store = nullptr;
    // Seconds added to the base time of step(). init() does not reset it, so timestamps keep
    // rising from one test row to the next.
    qint64 m_clock = 0;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void tablesFollowTheTransactions_data();
    void tablesFollowTheTransactions();
    void aTransactionCountsOnceWhenItsBlockArrives();
    void lateRowsFollowLedgerOrder_data();
    void lateRowsFollowLedgerOrder();
    void storingAPendingRowDoesNotReadItsCommunity();
};

void TestCommunityCache::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestCommunityCache::init()
{
    // Qt Test calls init() before each data row as well as before each plain test, so no row sees
    // the tables another one filled.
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
    // Verbs without a name, such as "create" or "archive", leave the user id empty.
    const QString userId = words.size() > 1 ? Kit::userIdOf(words.at(1)) : QString();
    const QString community = QStringLiteral("garden");
    // These two fields are the whole payload of demote, unban, leave, archive and delete; the
    // other verbs add to it, take from it or replace it.
    QJsonObject data { { QStringLiteral("communityId"), community }, { QStringLiteral("userId"), userId } };
    // A verb that none of the branches below knows keeps this type.
    ZirovaBlockchain::TransactionType type = ZirovaBlockchain::Invalid;
    if (verb == QLatin1String("create") || verb == QLatin1String("update")) {
        type = ZirovaBlockchain::CommunityCreateOrUpdate;
        // Create and update share one community id and differ in the name alone, so an update
        // meets the row the create made. The payload counts one member and carries no ban list,
        // which is what the "an update keeps the bans" case relies on.
        data = QJsonObject { { QStringLiteral("communityId"), community },
            { QStringLiteral("name"),
                verb == QLatin1String("create") ? QStringLiteral("Garden") : QStringLiteral("Gardens") },
            { QStringLiteral("description"), QStringLiteral("Plants") },
            { QStringLiteral("creatorUserId"), Kit::userIdOf(QStringLiteral("alice")) },
            { QStringLiteral("createdTimestamp"), 1735689600 }, { QStringLiteral("memberCount"), 1 } };
    } else if (verb == QLatin1String("join") || verb == QLatin1String("promote")) {
        type = ZirovaBlockchain::CommunityMembership;
        // Role 2 is read back as 'Moderator' and role 1 as 'Member' by bobMembership().
        data.insert(QStringLiteral("role"), verb == QLatin1String("promote") ? 2 : 1);
        data.insert(QStringLiteral("assigningUserId"), Kit::userIdOf(QStringLiteral("alice")));
    } else if (verb == QLatin1String("join-nowhere")) {
        type = ZirovaBlockchain::CommunityMembership;
        // The user id stays in the payload, so the missing community id is the one thing that sets
        // this apart from a membership for bob.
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
    // The clock is advanced before use: the first transaction is stamped 1735689601000 ms, one
    // second after the createdTimestamp in the community payload.
    transaction.timestamp = QDateTime::fromMSecsSinceEpoch(1735689600000LL + 1000 * (++m_clock), Qt::UTC);
    // The id is calculated once the sender, type, payload, recipient and time are set. A caller
    // that changes the timestamp afterwards has to calculate it again, as
    // lateRowsFollowLedgerOrder() does.
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = QStringLiteral("stored as trusted");
    return transaction;
}

QString TestCommunityCache::bobMembership() const
{
    const QString bob = Kit::userIdOf(QStringLiteral("bob"));
    // The count comes first because Kit::scalar gives -1 when there is no row, as the member count
    // check for deleted communities shows. Used as a condition, -1 is true and would read as
    // "Banned/Moderator".
    const qint64 rows = Kit::scalar(
        *m_store, QStringLiteral("SELECT COUNT(*) FROM community_memberships WHERE user_id = ?"), { bob });
    if (rows == 0) {
        return QStringLiteral("none");
    }
    // The SQL comparison yields 1 or 0, so a status other than 'Banned' is reported as "Approved".
    // The role below is read in the same way, with "Member" as the fallback.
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
    // Bob never joins first: the promotion itself makes him the second member, and losing the role
    // leaves him a plain member, so the count stays at 2.
    QTest::newRow("moderator removed")
        << QStringList { "create", "promote bob", "demote bob" } << 2 << 0 << "Approved/Member";
    // The member count goes 1, 2, 1 and stays at 1; the second ban must neither subtract again nor
    // add bob's id to the list a second time.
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
    // The store still accepts the transaction, since the test requires each step to be stored, but
    // no membership and no count may come of it.
    QTest::newRow("no community id") << QStringList { "create", "join-nowhere bob" } << 1 << 0 << "none";
    // Archiving removes the community row and leaves bob's membership; the delete case below loses
    // both.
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
        // A step that changes nothing in the tables must be stored successfully too; the step's
        // text is printed if it is not.
        QVERIFY2(m_store->storeTransaction(step(text), BlockchainStorage::Trusted), qPrintable(text));
    }
    // No WHERE is needed, as each case has a single community. An absent row gives -1, which is
    // the value the archive and delete cases expect.
    QCOMPARE(
        Kit::scalar(*m_store, QStringLiteral("SELECT member_count FROM communities")), qint64(memberCount));
    if (memberCount >= 0) {
        // Counts occurrences by length: the list is measured with and without bob's id and the
        // difference divided by the 16 characters of an id. Two entries would shorten it by 32 and
        // give 2. IFNULL makes a null list count as 0.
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
    // The same transaction, with the same id, is stored again with a block hash. Counting it as a
    // second join would give 3 members instead of 2.
    QVERIFY(m_store->storeTransaction(join, BlockchainStorage::Trusted, QStringLiteral("block-hash")));
    QCOMPARE(Kit::scalar(*m_store, QStringLiteral("SELECT member_count FROM communities")), qint64(2));
}

// Rows that reach the store out of ledger order (pending rows in order of time, then id; rows
// in blocks before every pending one): the tables end as the ledger order says.
void TestCommunityCache::lateRowsFollowLedgerOrder_data()
{
    // Each step: "<verb> <second>" stores bob's row of that verb, pending; "<verb> <second> +"
    // stores it in a block; "seal <verb>" gives that pending row its block.
    QTest::addColumn<QStringList>("steps");
    // The text bobMembership() should return, or "by id" where the test has to work it out from
    // the calculated ids.
    QTest::addColumn<QString>("bob");

    QTest::newRow("in order") << QStringList { "join 2", "ban 3" } << "Banned/Member";
    QTest::newRow("an earlier pending row arrives last")
        << QStringList { "ban 3", "join 2" } << "Banned/Member";
    // By time the ban at second 2 comes before the join at second 3, and joining again lifts a
    // ban. Applying the rows as they arrive would leave bob banned.
    QTest::newRow("a later pending row arrives last")
        << QStringList { "join 3", "ban 2" } << "Approved/Member";
    // By time alone the join at second 3 would lift the ban. Being in a block puts it before the
    // pending ban, so the ban has the last word.
    QTest::newRow("a row in a block comes before the pending ones")
        << QStringList { "ban 2", "join 3 +" } << "Banned/Member";
    // With both rows pending bob is approved; sealing the join moves it ahead of the ban, and the
    // tables have to be worked out anew.
    QTest::newRow("a sealed row moves before the pending ones")
        << QStringList { "ban 2", "join 3", "seal join" } << "Banned/Member";
    // Rows of the same second stand in order of id: the one of the larger id is applied last.
    QTest::newRow("same second, the smaller id first")
        << QStringList { "ids up", "join 2", "ban 2" } << "by id";
    QTest::newRow("same second, the larger id first")
        << QStringList { "ids down", "join 2", "ban 2" } << "by id";
}

void TestCommunityCache::lateRowsFollowLedgerOrder()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, bob);

    // The rows first, so that the block can list those it holds: the community's creation,
    // then the rows stored in it or sealed into it.
    const Transaction create = step(QStringLiteral("create"));
    // Fixed before the loop, because step() moves m_clock on. Second 2 of a case falls 12 seconds
    // after the community's creation, so the rows are later than it in time too.
    const qint64 base = 1735689600000LL + 1000 * (m_clock + 10);
    // Keyed by verb, so a case can hold one transaction of each verb.
    QHash<QString, Transaction> byVerb;
    QStringList inBlock { create.transactionId };
    // The "ids" entry is an instruction and not a row, so it is taken off the list before the
    // loops read it.
    const QString idOrder = steps.first().startsWith(QLatin1String("ids ")) ? steps.takeFirst() : QString();
    for (const QString& text : std::as_const(steps)) {
        const QStringList words = text.split(QLatin1Char(' '));
        // Sealing makes no new transaction: it lists the id of an earlier one, so the verb must
        // already have appeared in the case.
        if (words.at(0) == QLatin1String("seal")) {
            inBlock.append(byVerb.value(words.at(1)).transactionId);
            continue;
        }
        Transaction transaction = step(words.at(0) + QStringLiteral(" bob"));
        transaction.timestamp = QDateTime::fromMSecsSinceEpoch(base + 1000 * words.at(1).toInt(), Qt::UTC);
        // The id from step() belongs to the timestamp just replaced.
        transaction.transactionId = transaction.calculateTransactionId();
        byVerb.insert(words.at(0), transaction);
        if (words.size() > 2) {
            inBlock.append(transaction.transactionId);
        }
    }
    const QString block = QStringLiteral("b1");
    // Writes the block row directly, before transactions are stored under its hash. The separator
    // closes one JSON object and opens the next, so ids a and b become
    // {"transactionId":"a"},{"transactionId":"b"}.
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral("INSERT INTO blocks (hash, number, previous_hash, merkle_root, timestamp, creator_id, "
                       "signature, data) VALUES ('b1', 1, '%1', '', 0, '', '', "
                       "'{\"transactions\":[{\"transactionId\":\"%2\"}]}')")
            .arg(m_store->getLatestBlockHash(), inBlock.join(QStringLiteral("\"},{\"transactionId\":\"")))));

    if (!idOrder.isEmpty()) {
        // The ids fall as they will: the pair is stored in the order of its ids the case asks.
        const bool joinFirst = (byVerb.value(QStringLiteral("join")).transactionId
                                   < byVerb.value(QStringLiteral("ban")).transactionId)
            == (idOrder == QLatin1String("ids up"));
        // "ids up" stores the smaller id first and "ids down" the larger. If join has the smaller
        // id, "ids up" gives join then ban, and "ids down" gives ban then join.
        steps = joinFirst ? QStringList { "join 2", "ban 2" } : QStringList { "ban 2", "join 2" };
    }
    // The creation goes into the block, which places it before the pending rows whatever their
    // times.
    QVERIFY(m_store->storeTransaction(create, BlockchainStorage::Trusted, block));
    for (const QString& text : std::as_const(steps)) {
        const QStringList words = text.split(QLatin1Char(' '));
        const bool seal = words.at(0) == QLatin1String("seal");
        // A seal step fetches the transaction stored earlier, so the store sees the same id again,
        // this time with the block's hash.
        const Transaction& transaction = byVerb[words.at(seal ? 1 : 0)];
        QVERIFY2(m_store->storeTransaction(
                     transaction, BlockchainStorage::Trusted, seal || words.size() > 2 ? block : QString()),
            qPrintable(text));
    }
    if (bob == QLatin1String("by id")) {
        // Both rows have the same second, so the larger id is applied last: the ban leaves bob
        // banned, the join lifts it.
        bob = byVerb.value(QStringLiteral("ban")).transactionId
                > byVerb.value(QStringLiteral("join")).transactionId
            ? QStringLiteral("Banned/Member")
            : QStringLiteral("Approved/Member");
    }
    QCOMPARE(bobMembership(), bob);
}

// The SQLite virtual machine steps of every statement the store's connection holds while it
// stores one transaction: a count of work that does not depend on the machine's speed.
qint64 TestCommunityCache::stepsToStore(const Transaction& transaction)
{
    sqlite3* handle = nullptr;
    for (const QString& name : QSqlDatabase::connectionNames()) {
        // The false argument keeps Qt from opening a connection that is closed, so the search has
        // no effect on the others.
        const QSqlDatabase connection = QSqlDatabase::database(name, false);
        if (connection.isOpen() && connection.databaseName() == m_store->databasePath()) {
            const QVariant value = connection.driver()->handle();
            // The driver hands out its handle in a QVariant; the type name is checked before the
            // cast, because another driver would hold a different type there.
            if (value.isValid() && qstrcmp(value.typeName(), "sqlite3*") == 0) {
                handle = *static_cast<sqlite3* const*>(value.constData());
            }
        }
    }
    if (!handle) {
        return -1;
    }
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement;
         statement = sqlite3_next_stmt(handle, statement)) {
        // The last argument 1 sets the counter to zero, so work done by these statements before
        // this call is not counted.
        sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    if (!m_store->storeTransaction(transaction, BlockchainStorage::Trusted)) {
        return -1;
    }
    qint64 steps = 0;
    // The list is walked afresh because storing may have prepared new statements. Those finalized
    // in the meantime are no longer in it and add nothing.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement;
         statement = sqlite3_next_stmt(handle, statement)) {
        steps += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return steps;
}

// A node with many unsealed rows of one community stores each new one with as little work as
// the first few: the look for rows it overtakes reads no more than those rows.
void TestCommunityCache::storingAPendingRowDoesNotReadItsCommunity()
{
    QVERIFY(m_store->storeTransaction(step(QStringLiteral("create")), BlockchainStorage::Trusted));
    constexpr int Rows = 300;
    qint64 early = 0;
    qint64 late = 0;
    for (int index = 0; index < Rows; ++index) {
        const qint64 steps = stepsToStore(step(QStringLiteral("join user%1").arg(index)));
        // Also catches the -1 that stepsToStore() returns on failure, which would otherwise pass
        // the comparison at the end.
        QVERIFY2(steps > 0, "the row was not stored or the connection not found");
        // The ten joins before this one let first-time work settle, so the baseline is an ordinary
        // store with few rows present.
        if (index == 10) {
            early = steps;
        }
        late = steps;
    }
    // The last of the 300 joins may cost up to twice the baseline: with 500 steps for row 10, 1000
    // would already fail. Reading the whole community each time would grow with the row number.
    QVERIFY2(late < 2 * early,
        qPrintable(QStringLiteral("%1 steps for row %2, %3 for row 10").arg(late).arg(Rows).arg(early)));
}

ZIROVA_TEST_GUILESS_MAIN(TestCommunityCache)
#include "tst_communitycache.moc"
