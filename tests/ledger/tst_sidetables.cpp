/*
 * Checks the storage calls for follows, favourites, cached pages and permission audit rows, with a
 * new store for each test. init() makes the store and cleanup() destroys it, so no test depends on
 * rows left by another. Rows are written through the store's own calls and read back the same way,
 * except for the audit row, which is checked with plain SQL. For cached pages the cache() helper
 * sets age and size, on which listing order and eviction depend.
 */
#include "ledger/blockchainstorage.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QTest>

#include <memory>

// The side tables the node keeps for itself: follows, favourites, the page cache with its
// least-recently-used eviction, and the permission audit log.
class TestSideTables : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void followsAreOneRowPerPair();
    void favouritesAreKeyedByUserPageAndOwner();
    void cachedPagesAreReadAndListedByPair();
    void evictionFreesLeastRecentlyUsedFirst_data();
    void evictionFreesLeastRecentlyUsedFirst();
    void auditRowsStoreEmptyTextsAsNull();

private:
    void cache(const QString& pageId, const QString& ownerId, qint64 lastAccessed, qint64 size,
        const QString& visibility = QString());

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Borrowed from m_ledgers and valid only until that is reset, so cleanup() clears both
    // together.
    BlockchainStorage* m_store = nullptr;
};

void TestSideTables::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestSideTables::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("side"));
    QVERIFY(m_store);
}

void TestSideTables::cleanup()
{
    m_ledgers.reset();
    m_store = nullptr;
}

// One number sets both times, so a page's age is a single argument, and the content is as many 'x'
// as sizeBytes says: size 4 gives "xxxx". A failed check returns from this helper only; the
// calling test runs on but is recorded as failed.
void TestSideTables::cache(const QString& pageId, const QString& ownerId, qint64 lastAccessed, qint64 size,
    const QString& visibility)
{
    BlockchainStorage::CachedPage page;
    page.pageId = pageId;
    page.ownerId = ownerId;
    page.pageTitle = pageId.toUpper();
    page.content = QString(int(size), QLatin1Char('x'));
    page.cachedAt = lastAccessed;
    page.lastAccessed = lastAccessed;
    page.sizeBytes = size;
    page.visibility = visibility;
    QVERIFY(m_store->storeCachedPage(page));
}

// The second a-b call replaces the first, leaving a-b at 20, a-c at 15 and d-b at 5. So "a"
// follows two and "b" has two followers. Both lists run newest first: b (20) before c (15), and d
// (5) last.
void TestSideTables::followsAreOneRowPerPair()
{
    QVERIFY(m_store->storeFollow({ "a", "b", 10 }));
    QVERIFY(m_store->storeFollow({ "a", "b", 20 }));
    QVERIFY(m_store->storeFollow({ "a", "c", 15 }));
    QVERIFY(m_store->storeFollow({ "d", "b", 5 }));
    QCOMPARE(m_store->getFollowingCount(QStringLiteral("a")), 2);
    QCOMPARE(m_store->getFollowerCount(QStringLiteral("b")), 2);
    const QList<BlockchainStorage::FollowRecord> following = m_store->getFollowing(QStringLiteral("a"));
    QCOMPARE(following.size(), 2);
    QCOMPARE(following.first().followedUserId, QStringLiteral("b"));
    QCOMPARE(following.first().timestamp, 20);
    QCOMPARE(m_store->getFollowers(QStringLiteral("b")).last().userId, QStringLiteral("d"));
    QVERIFY(!m_store->removeFollow(QStringLiteral("a"), QStringLiteral("x")));
    QVERIFY(m_store->removeFollow(QStringLiteral("a"), QStringLiteral("b")));
    QVERIFY(!m_store->isFollowing(QStringLiteral("a"), QStringLiteral("b")));
    QVERIFY(m_store->isFollowing(QStringLiteral("a"), QStringLiteral("c")));
}

// The same page id under two owners makes two rows, so a removal must match the owner as well: o3
// removes nothing, and o1 leaves o2 in place.
void TestSideTables::favouritesAreKeyedByUserPageAndOwner()
{
    QVERIFY(m_store->storeFavorite({ "u", "p", "o1", "One", 1 }));
    QVERIFY(m_store->storeFavorite({ "u", "p", "o2", "Two", 2 }));
    QCOMPARE(m_store->getFavoriteCount(QStringLiteral("u")), 2);
    QCOMPARE(m_store->getFavorites(QStringLiteral("u")).first().pageTitle, QStringLiteral("Two"));
    QVERIFY(!m_store->removeFavorite(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("o3")));
    QVERIFY(m_store->removeFavorite(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("o1")));
    QVERIFY(!m_store->isFavorited(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("o1")));
    QVERIFY(m_store->isFavorited(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("o2")));
}

void TestSideTables::cachedPagesAreReadAndListedByPair()
{
    const BlockchainStorage::CachedPage none
        = m_store->getCachedPage(QStringLiteral("p"), QStringLiteral("o"));
    QVERIFY(none.pageId.isEmpty() && none.content.isEmpty());
    QCOMPARE(none.cachedAt + none.lastAccessed + none.sizeBytes, 0);
    QCOMPARE(m_store->getTotalCacheSize(), 0);
    // Touching a page that is not cached still counts as success, unlike removing one, which
    // returns false.
    QVERIFY(m_store->updateCachedPageAccess(QStringLiteral("p"), QStringLiteral("o")));

    cache(QStringLiteral("p"), QStringLiteral("o1"), 100, 3, QStringLiteral("public"));
    cache(QStringLiteral("p"), QStringLiteral("o2"), 200, 4);
    cache(QStringLiteral("q"), QStringLiteral("o1"), 150, 5);
    QCOMPARE(m_store->getCachedPageCount(), 3);
    QCOMPARE(m_store->getTotalCacheSize(), 12);
    QCOMPARE(m_store->getCachedPage(QStringLiteral("p"), QStringLiteral("o1")).visibility,
        QStringLiteral("public"));
    QCOMPARE(m_store->getCachedPage(QStringLiteral("p"), QStringLiteral("o2")).visibility,
        QStringLiteral("private"));
    QCOMPARE(m_store->getMostRecentCachedPage(QStringLiteral("p")).ownerId, QStringLiteral("o2"));

    // Summaries run from the latest access to the earliest: p/o2 (200), q/o1 (150), p/o1 (100).
    // They keep sizeBytes but leave the content empty; getAllCachedPages() does load it.
    const QList<BlockchainStorage::CachedPage> summaries = m_store->getCachedPageSummaries();
    QCOMPARE(summaries.size(), 3);
    QCOMPARE(summaries.first().ownerId, QStringLiteral("o2"));
    QCOMPARE(summaries.first().sizeBytes, 4);
    QVERIFY(summaries.first().content.isEmpty());
    QCOMPARE(m_store->getAllCachedPages().first().content, QStringLiteral("xxxx"));

    // The touch must set an access time later than 200, which moves p/o1 ahead of p/o2.
    QVERIFY(m_store->updateCachedPageAccess(QStringLiteral("p"), QStringLiteral("o1")));
    QCOMPARE(m_store->getMostRecentCachedPage(QStringLiteral("p")).ownerId, QStringLiteral("o1"));
    QVERIFY(m_store->removeCachedPage(QStringLiteral("p"), QStringLiteral("o1")));
    QVERIFY(!m_store->removeCachedPage(QStringLiteral("p"), QStringLiteral("o1")));
}

// The pages are A (300 bytes), B (500) and C (100), oldest first, and whole pages go until the sum
// reaches the request. For 400, A gives 300, which is too little, and B brings it to 800, so C
// stays. For 300, A alone is enough.
void TestSideTables::evictionFreesLeastRecentlyUsedFirst_data()
{
    QTest::addColumn<qint64>("bytesToFree");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("two pages cross the mark") << qint64(400) << QStringList { "C" };
    QTest::newRow("exactly the oldest") << qint64(300) << QStringList { "B", "C" };
    QTest::newRow("nothing") << qint64(0) << QStringList { "A", "B", "C" };
    QTest::newRow("negative") << qint64(-5) << QStringList { "A", "B", "C" };
    QTest::newRow("more than everything") << qint64(10000) << QStringList();
}

void TestSideTables::evictionFreesLeastRecentlyUsedFirst()
{
    QFETCH(qint64, bytesToFree);
    QFETCH(QStringList, left);
    cache(QStringLiteral("A"), QStringLiteral("o"), 100, 300);
    cache(QStringLiteral("B"), QStringLiteral("o"), 200, 500);
    cache(QStringLiteral("C"), QStringLiteral("o"), 300, 100);
    // Asking for 10000 when 900 bytes are cached empties the cache and is still a success.
    QVERIFY(m_store->evictOldestCachedPages(bytesToFree));
    QStringList remaining;
    for (const BlockchainStorage::CachedPage& page : m_store->getCachedPageSummaries()) {
        // Summaries come newest first; prepending turns them round to match the oldest-first lists
        // in the rows.
        remaining.prepend(page.pageId);
    }
    QCOMPARE(remaining, left);
}

// In SQL an empty string is not NULL, so the count is 1 only if the three empty texts were stored
// as real NULLs.
void TestSideTables::auditRowsStoreEmptyTextsAsNull()
{
    QVERIFY(m_store->writePermissionAuditLog(1234, QStringLiteral("admin"), QString(), QString(),
        QStringLiteral("grant"), QString(), QStringLiteral("d")));
    QCOMPARE(LedgerFlowTestKit::scalar(*m_store,
                 QStringLiteral("SELECT COUNT(*) FROM permission_audit_log WHERE timestamp = 1234 AND "
                                "admin_user_id = 'admin' AND action = 'grant' AND details = 'd' AND "
                                "target_user_id IS NULL AND community_id IS NULL AND reason IS NULL")),
        1);
}

ZIROVA_TEST_GUILESS_MAIN(TestSideTables)
#include "tst_sidetables.moc"
