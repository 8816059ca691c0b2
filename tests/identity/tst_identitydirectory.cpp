// The user directory as the administration console pages through it: newest registration
// first, and users who registered in the same millisecond in one fixed order, so that every
// user is on exactly one page.

#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <memory>

class TestIdentityDirectory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pagesListNewestFirst_data();
    void pagesListNewestFirst();

private:
    // Users registered after every row the ledger starts with, so they lead the listing.
    void addUsers();
    QStringList pageOf(int limit, int offset);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    BlockchainStorage* m_store = nullptr;
};

namespace {

// Registration times in milliseconds, far after the founder's; three users share one.
const QList<QPair<QString, qint64>> s_users = {
    { QStringLiteral("ulla"), 4102444800500 },
    { QStringLiteral("tove"), 4102444800400 },
    { QStringLiteral("sven"), 4102444800400 },
    { QStringLiteral("rune"), 4102444800400 },
    { QStringLiteral("pia"), 4102444800100 },
};

} // namespace

void TestIdentityDirectory::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestIdentityDirectory::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("directory"));
    QVERIFY(m_store);
    addUsers();
}

void TestIdentityDirectory::cleanup()
{
    m_ledgers.reset();
    m_store = nullptr;
}

void TestIdentityDirectory::addUsers()
{
    // Stored out of their listing order, so the order cannot come from the insertion.
    for (int index = s_users.size() - 1; index >= 0; --index) {
        GlobalIdentity identity;
        identity.userId = QStringLiteral("d1ec000000000%1").arg(index, 3, 10, QLatin1Char('0'));
        identity.username = s_users.at(index).first;
        identity.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("carol")).toUtf8();
        identity.registrationTimestamp = s_users.at(index).second;
        QVERIFY(m_store->storeIdentity(identity));
    }
}

QStringList TestIdentityDirectory::pageOf(int limit, int offset)
{
    QStringList names;
    const QList<GlobalIdentity> users = m_store->getAllUsers(limit, offset);
    for (const GlobalIdentity& user : users) {
        names.append(user.username);
    }
    return names;
}

void TestIdentityDirectory::pagesListNewestFirst_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QStringList>("usernames");

    // Users of one registration time come in user-id order.
    QTest::newRow("first page ends inside the tie") << 2 << 0 << QStringList { "ulla", "tove" };
    QTest::newRow("second page goes on inside it") << 2 << 2 << QStringList { "sven", "rune" };
    QTest::newRow("one after the tie") << 1 << 4 << QStringList { "pia" };
    QTest::newRow("no limit, leading users")
        << -1 << 0 << QStringList { "ulla", "tove", "sven", "rune", "pia" };
    QTest::newRow("limit 0") << 0 << 0 << QStringList();
}

void TestIdentityDirectory::pagesListNewestFirst()
{
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(QStringList, usernames);

    QCOMPARE(pageOf(limit, offset).mid(0, usernames.size()), usernames);
    if (limit >= 0) {
        QCOMPARE(pageOf(limit, offset).size(), usernames.size());
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestIdentityDirectory)
#include "tst_identitydirectory.moc"
