/*
 * Tests the page cache against a real store: its size limit and eviction order, lookups,
 * rehosting, download policy, favourites and the files that pages bring. init() gives each test
 * cleared settings, a new store and a new cache. Pages enter by cachePage or as an owner's answer
 * handed to a PageResponseReceiver, and a recording transport stands in for the network, so
 * requests can be counted and answered in the test. Last-access times are written straight into
 * the store to fix the eviction order. Tests that need recorded favourites build a FavouritingUser
 * and a cache of their own.
 */
#include "content/contentcachemanager.h"

#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/followmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagecacheintake.h"
#include "content/pageresponsereceiver.h"
#include "core/cryptomanager.h"

#include "ledger/blockchainstorage.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "memorypagenetwork.h"
#include "network/peermessage.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The text is plain ASCII, so the number of characters is also the number of bytes in UTF-8, and
// the sizes in the tests can be added up exactly.
QString pageOfSize(qint64 bytes)
{
    return QString(int(bytes), QLatin1Char('x'));
}

// A file as its owner announces it with a page: its id, name, size and checksums.
QJsonObject announcement(const QString& fileId, const QByteArray& bytes)
{
    // Splits the bytes as the transfer manager does; mid() cuts the last chunk short, and no bytes
    // give an empty list. The checksums are real, so answerChunks can complete the file with the
    // same bytes.
    QJsonArray chunks;
    for (qint64 offset = 0; offset < bytes.size(); offset += AttachmentTransferManager::ChunkSize) {
        chunks.append(AttachmentDigest::sha256Hex(bytes.mid(offset, AttachmentTransferManager::ChunkSize)));
    }
    return QJsonObject { { QStringLiteral("fileId"), fileId }, { QStringLiteral("fileName"), fileId + QStringLiteral(".mp4") },
        { QStringLiteral("mimeType"), QStringLiteral("video/mp4") }, { QStringLiteral("sizeBytes"), bytes.size() },
        { QStringLiteral("type"), QStringLiteral("video") }, { QStringLiteral("sha256"), AttachmentDigest::sha256Hex(bytes) },
        { QStringLiteral("chunkSha256"), chunks } };
}

// The chunk requests for fileId that the node has sent so far.
int chunkRequestsFor(const RecordingPageTransport& transport, const QString& fileId)
{
    // Counts request messages, not chunks, as one message can name several in chunkIndices.
    return int(std::count_if(transport.sent.cbegin(), transport.sent.cend(), [&fileId](const auto& sent) {
        return sent.second.value(QStringLiteral("type")).toString() == QLatin1String("attachment_chunk_request")
            && sent.second.value(QStringLiteral("fileId")).toString() == fileId;
    }));
}

// The owner answers every chunk request for fileId, those its answers bring included.
void answerChunks(RecordedTransfers& node, const QString& owner, const QString& fileId, const QByteArray& bytes)
{
    // Handling a response can make the node append further requests to the list being walked. The
    // index and the repeated size() check pick those up, where an iterator could be invalidated;
    // the request is copied for the same reason.
    for (int index = 0; index < node.transport.sent.size(); ++index) {
        const QJsonObject request = node.transport.sent.at(index).second;
        if (request.value(QStringLiteral("type")).toString() != QLatin1String("attachment_chunk_request")
            || request.value(QStringLiteral("fileId")).toString() != fileId) {
            continue;
        }
        for (const QJsonValue& chunk : request.value(QStringLiteral("chunkIndices")).toArray()) {
            PeerMessage answer;
            // Both the connection's key and the verified id name the owner, so the chunk counts as
            // coming from the node that was asked. The request id is echoed below so that it
            // counts as an answer to this very request.
            answer.peerKey = owner;
            answer.verifiedUserId = owner;
            answer.body = QJsonObject { { QStringLiteral("type"), QStringLiteral("attachment_chunk_response") },
                { QStringLiteral("pageId"), request.value(QStringLiteral("pageId")) }, { QStringLiteral("fileId"), fileId },
                { QStringLiteral("chunkIndex"), chunk }, { QStringLiteral("requestId"), request.value(QStringLiteral("requestId")) },
                { QStringLiteral("data"),
                    QString::fromLatin1(
                        bytes.mid(chunk.toInt() * AttachmentTransferManager::ChunkSize, AttachmentTransferManager::ChunkSize)
                            .toBase64()) } };
            node.transfers.handleChunkResponse(answer);
        }
    }
}

// The user opens another user's page that announces files; its window asks for them as it
// shows the page.
void openPage(PageResponseReceiver& receiver, AttachmentTransferManager& transfers, const QString& owner,
    const QString& pageId, const QJsonArray& announced)
{
    // The request comes first so that the response answers something outstanding, and the files
    // are asked for last, as a window does once it has the content. That content is 8 bytes long,
    // a number the size checks below use.
    receiver.requestPeerPageContentById(owner, pageId, pageId);
    receiver.handlePageContentResponse(PageMessagePeer { owner, owner },
        QJsonObject { { QStringLiteral("type"), QStringLiteral("page_content_response") },
            { QStringLiteral("peerId"), owner }, { QStringLiteral("pageName"), pageId },
            { QStringLiteral("pageId"), pageId }, { QStringLiteral("content"), QStringLiteral("<p>x</p>") },
            { QStringLiteral("visibility"), QStringLiteral("public") }, { QStringLiteral("attachments"), announced } });
    transfers.startDownloads(owner, pageId, RemoteAttachmentInfo::listFromJson(announced));
}

// A node whose user favourites pages as the ledger records them.
struct FavouritingUser
{
    // Leaves store null when none can be made and stored false when the identity is not accepted,
    // so tests check both before use. The store belongs to the fixture passed in, which has to
    // outlive this object.
    explicit FavouritingUser(LedgerTestFixture& ledgers)
    {
        store = ledgers.createInitializedStore(QStringLiteral("favourites"), nullptr, &crypto);
        if (!store) {
            return;
        }
        // Identity and signer both build on the alice fixture, while this value replaces the user
        // id in the identity and in the follow manager alike; the two have to agree.
        const QString me = QStringLiteral("aaaa000000000001");
        GlobalIdentity identity = LedgerFlowTestKit::identityOf(QStringLiteral("alice"));
        identity.userId = me;
        identity.username = QStringLiteral("alice");
        stored = store->storeIdentity(identity);
        follows.initialize(store, nullptr, nullptr);
        follows.setCurrentUserIdSource([me] { return me; });
        // Captures this, so the object must stay at its address. crypto is declared ahead of
        // follows and is therefore destroyed after it, so the signer does not outlive what it
        // signs with.
        follows.setTransactionSigner([this](const QString& text) {
            return LedgerFlowTestKit::signatureFor(crypto, QStringLiteral("alice"), text);
        });
    }

    // Returns the result where setLastAccessed checks it, because a QVERIFY in here would end only
    // this helper and not the test.
    bool accessedAt(const QString& pageId, const QString& ownerId, qint64 seconds)
    {
        return LedgerFlowTestKit::execute(*store,
            QStringLiteral("UPDATE content_cache SET last_accessed = %1 WHERE page_id = '%2' AND owner_id = '%3'")
                .arg(seconds)
                .arg(pageId, ownerId));
    }

    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage* store = nullptr;
    bool stored = false;
    FollowManager follows;
};

} // namespace

class TestContentCacheManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void withoutStoreEverythingIsEmpty();
    void limitIsClampedAndPersisted_data();
    void limitIsClampedAndPersisted();
    void cachingPastTheLimitEvictsLeastRecentlyUsed_data();
    void cachingPastTheLimitEvictsLeastRecentlyUsed();
    void lookupsCountAsUseAndListsDoNot();
    void onlyPublicCopiesAreRehosted();
    void removingAndClearingReport();
    void policyChangesOnlyWhenDifferent();
    void cachedFilesCountAndGoWithTheirPage();
    void favouritesReachTheIntake();
    void favouritesAreNeverEvictedBySize();
    void askEachTimeFetchesFilesOnlyAfterConsent();
    void pagesThatCannotFitBesideFavouritesAreNotKept_data();
    void pagesThatCannotFitBesideFavouritesAreNotKept();
    void aKeptPageIsNotEvictedWhenItsFileArrives();

private:
    void setLastAccessed(const QString& pageId, const QString& ownerId, qint64 seconds);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Owned by m_ledgers, so it is valid only as long as the fixture.
    BlockchainStorage* m_store = nullptr;
    std::unique_ptr<ContentCacheManager> m_cache;
};

void TestContentCacheManager::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestContentCacheManager::init()
{
    // The limit and the download policy are kept in these settings, so a value set by an earlier
    // test would otherwise be read by the initialize() below.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet")).clear();
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("cache"));
    QVERIFY(m_store);
    m_cache = std::make_unique<ContentCacheManager>();
    // The third argument is the follow manager. Tests that need favourites pass one; the others
    // run without.
    m_cache->initialize(m_store, nullptr, nullptr);
}

void TestContentCacheManager::cleanup()
{
    // The cache goes first, since it works on a store that m_ledgers owns.
    m_cache.reset();
    m_ledgers.reset();
    m_store = nullptr;
}

// Caching a page stamps it with the current time, so pages made in quick succession could tie.
// Fixed small numbers make the order certain and lie far before a real time. The page has to be
// cached first, since an UPDATE that finds no row changes nothing and is no error. The ids are
// placed in the SQL text as they are, so use ones without quotes.
void TestContentCacheManager::setLastAccessed(const QString& pageId, const QString& ownerId, qint64 seconds)
{
    QVERIFY(LedgerFlowTestKit::execute(*m_store,
        QStringLiteral("UPDATE content_cache SET last_accessed = %1 WHERE page_id = '%2' AND owner_id = '%3'")
            .arg(seconds)
            .arg(pageId, ownerId)));
}

// Covers the time before initialize(): a page that has nowhere to go must not be announced by
// pageCached, and sizes, lists and lookups must come back as zero or empty.
void TestContentCacheManager::withoutStoreEverythingIsEmpty()
{
    ContentCacheManager cache;
    QSignalSpy cached(&cache, &ContentCacheManager::pageCached);
    cache.cachePage(QStringLiteral("p"), QStringLiteral("o"), QStringLiteral("t"), QStringLiteral("c"));
    QCOMPARE(cached.size(), 0);
    QCOMPARE(cache.currentCacheSize(), 0);
    QCOMPARE(cache.cachedPageCount(), 0);
    QCOMPARE(cache.cacheUsagePercent(), 0.0);
    QVERIFY(cache.getCachedPageList().isEmpty());
    QVERIFY(cache.getCachedContentById(QStringLiteral("p")).isEmpty());
}

void TestContentCacheManager::limitIsClampedAndPersisted_data()
{
    QTest::addColumn<qint64>("requested");
    QTest::addColumn<qint64>("kept");
    // Only the lower bound is tested: 0, -1 and 10 come out as MinimumCacheSize, while 50 MiB is
    // kept as given.
    QTest::newRow("ordinary") << 50 * MiB << 50 * MiB;
    QTest::newRow("zero would switch eviction off") << qint64(0) << ContentCacheManager::MinimumCacheSize;
    QTest::newRow("negative") << qint64(-1) << ContentCacheManager::MinimumCacheSize;
    QTest::newRow("below the minimum") << qint64(10) << ContentCacheManager::MinimumCacheSize;
}

void TestContentCacheManager::limitIsClampedAndPersisted()
{
    QFETCH(qint64, requested);
    QFETCH(qint64, kept);
    m_cache->setMaxCacheSize(requested);
    QCOMPARE(m_cache->maxCacheSize(), kept);
    // A second manager on the same settings shows that the clamped value was saved, not only held
    // in memory.
    ContentCacheManager reread;
    reread.initialize(m_store, nullptr, nullptr);
    QCOMPARE(reread.maxCacheSize(), kept);

    // A value written by hand is clamped the same way.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet"))
        .setValue(QStringLiteral("ContentCache/maxSizeBytes"), requested);
    // The value written by hand has not passed through setMaxCacheSize, so initialize() has to
    // apply the minimum itself.
    reread.initialize(m_store, nullptr, nullptr);
    QCOMPARE(reread.maxCacheSize(), kept);
}

void TestContentCacheManager::cachingPastTheLimitEvictsLeastRecentlyUsed_data()
{
    QTest::addColumn<qint64>("newPage");
    QTest::addColumn<QStringList>("left");
    // Three old pages of 256 KiB leave 256 KiB of the 1 MiB limit free. A page of MiB / 4 + 10
    // overshoots by 10 bytes and costs a; one of MiB / 2 + 10 still overshoots by 10 after a is
    // gone and costs b too; MiB + 1 cannot fit even alone, so it goes as well. The expected ids
    // run from most to least recently used.
    QTest::newRow("fits") << qint64(100) << QStringList { "new", "c", "b", "a" };
    QTest::newRow("one old page goes") << qint64(MiB / 4 + 10) << QStringList { "new", "c", "b" };
    QTest::newRow("two old pages go") << qint64(MiB / 2 + 10) << QStringList { "new", "c" };
    QTest::newRow("larger than the limit takes everything") << qint64(MiB + 1) << QStringList();
}

void TestContentCacheManager::cachingPastTheLimitEvictsLeastRecentlyUsed()
{
    QFETCH(qint64, newPage);
    QFETCH(QStringList, left);
    // Needs MinimumCacheSize to be no larger than 1 MiB, or the limit would be raised and the sums
    // below would no longer hold.
    m_cache->setMaxCacheSize(MiB);
    qint64 accessed = 1000;
    for (const QString& id : { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }) {
        m_cache->cachePage(id, QStringLiteral("o"), id, pageOfSize(MiB / 4));
        // Gives the times 1000, 1001 and 1002, so a is the first to go. The new page keeps its
        // real time and counts as the latest.
        setLastAccessed(id, QStringLiteral("o"), accessed++);
    }
    QSignalSpy sizes(m_cache.get(), &ContentCacheManager::cacheSizeChanged);
    QSignalSpy cached(m_cache.get(), &ContentCacheManager::pageCached);
    m_cache->cachePage(
        QStringLiteral("new"), QStringLiteral("o"), QStringLiteral("New"), pageOfSize(newPage));
    QCOMPARE(cached.size(), 1);
    // One signal reports the page added; a second reports the eviction as a whole, however many
    // pages it took. Four ids left means that nothing was evicted.
    QCOMPARE(sizes.size(), left.size() == 4 ? 1 : 2);
    QCOMPARE(sizes.last().first().toLongLong(), m_store->getTotalCacheSize());
    QStringList remaining;
    for (const ContentCacheManager::CachedPageEntry& entry : m_cache->getCachedPageList()) {
        remaining.append(entry.pageId);
    }
    QCOMPARE(remaining, left);
    QVERIFY(m_cache->currentCacheSize() <= m_cache->maxCacheSize());
}

void TestContentCacheManager::lookupsCountAsUseAndListsDoNot()
{
    m_cache->cachePage(
        QStringLiteral("p"), QStringLiteral("o1"), QStringLiteral("One"), QStringLiteral("one"));
    m_cache->cachePage(
        QStringLiteral("p"), QStringLiteral("o2"), QStringLiteral("Two"), QStringLiteral("two"));
    // Two owners have a page of the same id. The copy of o2 is made the more recent one, so a
    // lookup by id alone has one right answer.
    setLastAccessed(QStringLiteral("p"), QStringLiteral("o1"), 100);
    setLastAccessed(QStringLiteral("p"), QStringLiteral("o2"), 200);
    QCOMPARE(m_cache->cachedPageCount(), 2);
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("p"), QStringLiteral("o1")));
    QCOMPARE(m_cache->getCachedPageList().first().ownerId, QStringLiteral("o2"));
    // Still 100 after the count, hasCachedPage and the listing, so none of them touched the time.
    QCOMPARE(m_store->getCachedPage(QStringLiteral("p"), QStringLiteral("o1")).lastAccessed, 100);

    QCOMPARE(m_cache->getCachedContentById(QStringLiteral("p")), QStringLiteral("two"));
    QCOMPARE(m_cache->getCachedContent(QStringLiteral("p"), QStringLiteral("o1")), QStringLiteral("one"));
    // A real time in seconds lies far above 1000, so this shows that reading the content replaced
    // the 100.
    QVERIFY(m_store->getCachedPage(QStringLiteral("p"), QStringLiteral("o1")).lastAccessed > 1000);
    // An owner without a copy gets nothing, although two others have a page of that id.
    QVERIFY(m_cache->getCachedContent(QStringLiteral("p"), QStringLiteral("o3")).isEmpty());
    QCOMPARE(m_cache->cacheUsagePercent(),
        double(m_cache->currentCacheSize()) / double(m_cache->maxCacheSize()) * 100.0);
}

void TestContentCacheManager::onlyPublicCopiesAreRehosted()
{
    m_cache->cachePage(QStringLiteral("p"), QStringLiteral("o1"), QStringLiteral("Public"),
        QStringLiteral("pub"), QStringLiteral("public"));
    m_cache->cachePage(QStringLiteral("p"), QStringLiteral("o2"), QStringLiteral("Private"),
        QStringLiteral("priv"), QStringLiteral("private"));
    // No visibility is given here, and such a page must not be treated as public.
    m_cache->cachePage(
        QStringLiteral("q"), QStringLiteral("o1"), QStringLiteral("Unsaid"), QStringLiteral("x"));
    // Makes the private copy the more recent one. A search that took the latest copy first and
    // checked its visibility afterwards would come back empty.
    setLastAccessed(QStringLiteral("p"), QStringLiteral("o1"), 100);

    QCOMPARE(m_cache->getRehostablePageList().size(), 1);
    QCOMPARE(m_cache->getRehostablePageList().first().ownerId, QStringLiteral("o1"));
    QVERIFY(m_cache->getRehostableContent(QStringLiteral("p"), QStringLiteral("o2")).isEmpty());
    QVERIFY(m_cache->getRehostableContent(QStringLiteral("q"), QStringLiteral("o1")).isEmpty());
    // The newer private copy neither hides the public one nor is served in its place.
    QCOMPARE(m_cache->getRehostableContentById(QStringLiteral("p")), QStringLiteral("pub"));
    QCOMPARE(m_cache->getCachedContent(QStringLiteral("p"), QStringLiteral("o2")), QStringLiteral("priv"));
}

void TestContentCacheManager::removingAndClearingReport()
{
    m_cache->cachePage(QStringLiteral("p"), QStringLiteral("o"), QString(), QStringLiteral("abc"));
    QStringList order;
    connect(m_cache.get(), &ContentCacheManager::pageEvicted, this, [&order] { order.append("evicted"); });
    connect(m_cache.get(), &ContentCacheManager::cacheSizeChanged, this,
        [&order](qint64 size) { order.append(QStringLiteral("size %1").arg(size)); });
    connect(m_cache.get(), &ContentCacheManager::cacheCleared, this, [&order] { order.append("cleared"); });
    m_cache->removeCachedPage(QStringLiteral("p"), QStringLiteral("o"));
    // The second removal finds nothing and must stay silent, or order would hold more than the two
    // entries.
    m_cache->removeCachedPage(QStringLiteral("p"), QStringLiteral("o"));
    QCOMPARE(order, (QStringList { "evicted", "size 0" }));

    order.clear();
    m_cache->cachePage(QStringLiteral("a"), QStringLiteral("o"), QString(), QStringLiteral("x"));
    m_cache->cachePage(QStringLiteral("b"), QStringLiteral("o"), QString(), QStringLiteral("y"));
    // Drops the size signals that the two cachePage calls above have just added.
    order.clear();
    m_cache->clearAllCache();
    // Clearing reports once for the whole cache: there is no pageEvicted for the single pages, and
    // the size follows cleared.
    QCOMPARE(order, (QStringList { "cleared", "size 0" }));
    QCOMPARE(m_cache->cachedPageCount(), 0);
}

void TestContentCacheManager::policyChangesOnlyWhenDifferent()
{
    QSignalSpy changed(m_cache.get(), &ContentCacheManager::downloadPolicyChanged);
    // AlwaysDownload is already in force with cleared settings, so setting it again must not
    // signal.
    m_cache->setDownloadPolicy(ContentCacheManager::AlwaysDownload);
    QCOMPARE(changed.size(), 0);
    m_cache->setDownloadPolicy(ContentCacheManager::AskEachTime);
    QCOMPARE(changed.size(), 1);
    // The policy is saved as a plain number, 2 for AskEachTime, so renumbering the enum would
    // change the meaning of saved settings.
    QCOMPARE(QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet"))
                 .value(QStringLiteral("attachments/download_policy"))
                 .toInt(),
        2);
    // 9 is no policy, and reading it must fall back to AlwaysDownload.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet"))
        .setValue(QStringLiteral("attachments/download_policy"), 9);
    ContentCacheManager reread;
    reread.initialize(m_store, nullptr, nullptr);
    QCOMPARE(reread.downloadPolicy(), ContentCacheManager::AlwaysDownload);
}

void TestContentCacheManager::cachedFilesCountAndGoWithTheirPage()
{
    QTemporaryDir directory;
    PageAttachmentManager files;
    files.setDataDirectory(directory.path());
    AttachmentTransferManager transfers;
    transfers.setAttachmentManager(&files);
    m_cache->setAttachmentTransferManager(&transfers);
    m_cache->setMaxCacheSize(MiB);
    // Puts a file in the attachment store under the key made from owner and page, as if a transfer
    // had delivered it. Call it before caching the page, so that the size check made then already
    // sees the file.
    const auto addFile = [&](const QString& pageId, qint64 bytes) {
        QFile source(directory.filePath(pageId + QStringLiteral(".bin")));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(QByteArray(int(bytes), 'f')) == bytes);
        source.close();
        QVERIFY(!files.addAttachment(AttachmentTransferManager::remoteStoreKey(QStringLiteral("o"), pageId),
            source.fileName()).isEmpty());
    };

    // A small page whose file is most of the cache.
    addFile(QStringLiteral("old"), 600 * 1024);
    m_cache->cachePage(QStringLiteral("old"), QStringLiteral("o"), QStringLiteral("Old"), QStringLiteral("tiny"));
    setLastAccessed(QStringLiteral("old"), QStringLiteral("o"), 1000);
    QCOMPARE(m_cache->attachmentBytes(QStringLiteral("old"), QStringLiteral("o")), 600 * 1024);
    // 600 KiB for the file plus 4 bytes for the page's text, 614404 in all.
    QCOMPARE(m_cache->currentCacheSize(), 600 * 1024 + 4);
    // Another owner's page of the same id has none of it.
    QCOMPARE(m_cache->attachmentBytes(QStringLiteral("old"), QStringLiteral("p")), 0);

    // The next one takes the cache past its limit only through its file: the older page goes,
    // with its file.
    addFile(QStringLiteral("new"), 600 * 1024);
    // Two such pages come to 1228808 bytes, over the limit of 1048576, though their texts add up
    // to only 8.
    m_cache->cachePage(QStringLiteral("new"), QStringLiteral("o"), QStringLiteral("New"), QStringLiteral("tiny"));
    QVERIFY(!m_cache->hasCachedPage(QStringLiteral("old"), QStringLiteral("o")));
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("new"), QStringLiteral("o")));
    QVERIFY(files.getAttachments(AttachmentTransferManager::remoteStoreKey(QStringLiteral("o"), QStringLiteral("old")))
                .isEmpty());
    QCOMPARE(m_cache->currentCacheSize(), 600 * 1024 + 4);

    // Removing a page removes its files.
    m_cache->removeCachedPage(QStringLiteral("new"), QStringLiteral("o"));
    QVERIFY(files.getAttachments(AttachmentTransferManager::remoteStoreKey(QStringLiteral("o"), QStringLiteral("new")))
                .isEmpty());
    QCOMPARE(m_cache->currentCacheSize(), 0);
}

void TestContentCacheManager::favouritesReachTheIntake()
{
    RecordingPageTransport transport;
    PageResponseReceiver receiver(&transport);
    FollowManager follows;
    m_cache->initialize(m_store, nullptr, &follows);
    m_cache->setPageReceiver(&receiver);
    QVERIFY(m_cache->intake());

    // The signal is emitted by hand, so follows itself holds no record of p1. What is tested is
    // the path from the signal to the request.
    Q_EMIT follows.pageFavorited(QStringLiteral("p1"), QStringLiteral("alice"), QStringLiteral("Title"));
    QVERIFY(m_cache->intake()->isFavoriteOutstanding(QStringLiteral("p1"), QStringLiteral("alice")));
    QCOMPARE(transport.sent.size(), 1);
    QCOMPARE(transport.sent.first().first, QStringLiteral("alice"));
    QCOMPARE(transport.sent.first().second.value(QStringLiteral("pageId")).toString(), QStringLiteral("p1"));

    // The request names the page by its title, which the owner's answer carries back (as every
    // node answers: with the name it was asked under), and the cache keeps the page under it.
    const QJsonObject asked = transport.sent.first().second;
    QCOMPARE(asked.value(QStringLiteral("pageName")).toString(), QStringLiteral("Title"));
    // Under this policy the page is kept only because it was asked for as a favourite; the answer
    // below is otherwise that of an ordinary public page.
    m_cache->setDownloadPolicy(ContentCacheManager::FavoritesOnly);
    receiver.handlePageContentResponse(PageMessagePeer { QStringLiteral("alice"), QStringLiteral("alice") },
        QJsonObject { { QStringLiteral("type"), QStringLiteral("page_content_response") },
            { QStringLiteral("peerId"), QStringLiteral("alice") },
            { QStringLiteral("pageName"), asked.value(QStringLiteral("pageName")) },
            { QStringLiteral("pageId"), QStringLiteral("p1") }, { QStringLiteral("content"), QStringLiteral("<p>x</p>") },
            { QStringLiteral("visibility"), QStringLiteral("public") } });
    // Runs the event loop while it waits, in case the page is stored only after the response has
    // been handled.
    QTRY_VERIFY(m_cache->hasCachedPage(QStringLiteral("p1"), QStringLiteral("alice")));
    QCOMPARE(m_cache->getCachedPageList().size(), 1);
    QCOMPARE(m_cache->getCachedPageList().first().pageTitle, QStringLiteral("Title"));

    // Unfavouriting drops the request and the copy.
    m_cache->cachePage(QStringLiteral("p1"), QStringLiteral("alice"), QStringLiteral("Title"), QStringLiteral("x"));
    Q_EMIT follows.pageUnfavorited(QStringLiteral("p1"), QStringLiteral("alice"));
    QVERIFY(!m_cache->intake()->isFavoriteOutstanding(QStringLiteral("p1"), QStringLiteral("alice")));
    QVERIFY(!m_cache->hasCachedPage(QStringLiteral("p1"), QStringLiteral("alice")));
    // Nothing is held, so a consent has nothing to keep.
    QVERIFY(!m_cache->acceptPendingCache(QStringLiteral("p1"), QStringLiteral("alice")));
}

// main and the moc output stand ahead of the remaining definitions. The slots defined below are
// declared in the class, so they run in its order like the rest.
ZIROVA_TEST_GUILESS_MAIN(TestContentCacheManager)
#include "tst_contentcachemanager.moc"

void TestContentCacheManager::favouritesAreNeverEvictedBySize()
{
    FavouritingUser user(*m_ledgers);
    QVERIFY(user.store && user.stored);
    FollowManager& follows = user.follows;
    // Uses another store than m_store, because favourites are recorded in a ledger by an identity
    // that can sign for them. Declared after user, it is destroyed before the follow manager it
    // points to.
    ContentCacheManager cache;
    cache.initialize(user.store, nullptr, &follows);
    cache.setMaxCacheSize(MiB);
    const QString owner = QStringLiteral("o");
    const auto accessedAt
        = [&user, owner](const QString& pageId, qint64 seconds) { return user.accessedAt(pageId, owner, seconds); };

    // The favourite is the least recently used page; a newer page takes the cache past its
    // limit. The older plain page goes, then the new one itself: never the favourite.
    follows.favoritePage(QStringLiteral("fav"), owner, QStringLiteral("Favourite"));
    QVERIFY(follows.isFavorited(QStringLiteral("fav"), owner));
    cache.cachePage(QStringLiteral("fav"), owner, QStringLiteral("Favourite"), pageOfSize(MiB * 6 / 10));
    QVERIFY(accessedAt(QStringLiteral("fav"), 1000));
    cache.cachePage(QStringLiteral("plain"), owner, QStringLiteral("Plain"), pageOfSize(MiB / 10));
    QVERIFY(accessedAt(QStringLiteral("plain"), 2000));
    QSignalSpy told(&cache, &ContentCacheManager::favoritesExceedLimit);
    // The cache holds 629145 + 104857 bytes, and this page of 629145 makes 1363147. Without plain
    // it is still 1258290, over 1048576; the favourite, though oldest, is passed over, and
    // removing video leaves 629145.
    cache.cachePage(QStringLiteral("video"), owner, QStringLiteral("Video"), pageOfSize(MiB * 6 / 10));
    QVERIFY(cache.hasCachedPage(QStringLiteral("fav"), owner));
    QVERIFY(!cache.hasCachedPage(QStringLiteral("plain"), owner));
    QVERIFY(!cache.hasCachedPage(QStringLiteral("video"), owner));
    QCOMPARE(told.size(), 0);

    // Favourites alone past the limit: all kept, and the user is told once, not at every check.
    follows.favoritePage(QStringLiteral("fav2"), owner, QStringLiteral("Second"));
    // Two favourites of 629145 bytes come to 1258290, and there is no other page left to remove.
    cache.cachePage(QStringLiteral("fav2"), owner, QStringLiteral("Second"), pageOfSize(MiB * 6 / 10));
    QVERIFY(cache.hasCachedPage(QStringLiteral("fav"), owner));
    QVERIFY(cache.hasCachedPage(QStringLiteral("fav2"), owner));
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().at(0).toLongLong(), cache.currentCacheSize());
    QCOMPARE(told.first().at(1).toLongLong(), MiB);
    cache.performMaintenance();
    QCOMPARE(told.size(), 1);
    // Back within the limit and past it again: told again.
    cache.setMaxCacheSize(2 * MiB);
    // Raising the limit ended the excess and so allowed a new report. Lowering it starts the
    // excess again at once, without another page being cached.
    cache.setMaxCacheSize(MiB);
    QCOMPARE(told.size(), 2);
}

void TestContentCacheManager::askEachTimeFetchesFilesOnlyAfterConsent()
{
    RecordedTransfers node;
    RecordingPageTransport& transport = node.transport;
    PageAttachmentManager& files = node.files;
    AttachmentTransferManager& transfers = node.transfers;
    QTemporaryDir& directory = node.directory;
    PageResponseReceiver receiver(&transport);
    m_cache->setAttachmentTransferManager(&transfers);
    m_cache->setPageReceiver(&receiver);
    m_cache->setDownloadPolicy(ContentCacheManager::AskEachTime);
    QSignalSpy asked(m_cache.get(), &ContentCacheManager::askUserPermission);
    QSignalSpy waiting(&transfers, &AttachmentTransferManager::downloadsAwaitConsent);

    const QByteArray video(1000, 'v');
    // 1000 bytes fit in one chunk, so the digest of the whole file is also the digest of its only
    // chunk.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(video, QCryptographicHash::Sha256).toHex());
    const QJsonArray announced { QJsonObject { { QStringLiteral("fileId"), QStringLiteral("clip") },
        { QStringLiteral("fileName"), QStringLiteral("clip.mp4") }, { QStringLiteral("mimeType"), QStringLiteral("video/mp4") },
        { QStringLiteral("sizeBytes"), video.size() }, { QStringLiteral("type"), QStringLiteral("video") },
        { QStringLiteral("sha256"), digest }, { QStringLiteral("chunkSha256"), QJsonArray { digest } } } };
    const QString alice = QStringLiteral("alice");
    // Counts requests for whatever page, so the total of 1 at the end also shows that the refused
    // page was never fetched.
    const auto chunkRequests = [&transport] {
        return std::count_if(transport.sent.cbegin(), transport.sent.cend(), [](const auto& sent) {
            return sent.second.value(QStringLiteral("type")).toString() == QLatin1String("attachment_chunk_request");
        });
    };
    // The user opens a page with a video; its viewer asks for the files as it shows the page.
    const auto open = [&](const QString& pageId) { openPage(receiver, transfers, alice, pageId, announced); };

    // Asked first; nothing is fetched while the question waits.
    open(QStringLiteral("p1"));
    // The signals may come from the event loop, so they are waited for; the absence of requests
    // means something only once the question is known to have been put.
    QTRY_COMPARE(asked.size(), 1);
    QTRY_COMPARE(waiting.size(), 1);
    QCOMPARE(chunkRequests(), 0);
    QVERIFY(!transfers.isDownloading(QStringLiteral("p1"), QStringLiteral("clip")));

    // "No" leaves nothing of the page, not even a file that an earlier run fetched for it.
    const QString leftOver = directory.filePath(QStringLiteral("clip.mp4"));
    QFile source(leftOver);
    QVERIFY(source.open(QIODevice::WriteOnly) && source.write(video) == video.size());
    source.close();
    const QString key = AttachmentTransferManager::remoteStoreKey(alice, QStringLiteral("p1"));
    // Filed under the key of the page about to be refused. No download of this run knows of the
    // copy, so it has to be found and removed through the page.
    QVERIFY(!files.addAttachment(key, leftOver).isEmpty());
    m_cache->refusePendingCache(QStringLiteral("p1"), alice);
    QVERIFY(files.getAttachments(key).isEmpty());
    QVERIFY(!m_cache->hasCachedPage(QStringLiteral("p1"), alice));
    QCOMPARE(chunkRequests(), 0);

    // "Yes" keeps the page, and then its files are fetched.
    open(QStringLiteral("p2"));
    QTRY_COMPARE(asked.size(), 2);
    QCOMPARE(chunkRequests(), 0);
    // Consent releases the download that startDownloads left waiting; the test does not ask for
    // the files a second time.
    QVERIFY(m_cache->acceptPendingCache(QStringLiteral("p2"), alice));
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("p2"), alice));
    QCOMPARE(chunkRequests(), 1);
    QVERIFY(transfers.isDownloading(QStringLiteral("p2"), QStringLiteral("clip")));
    // m_cache outlives node, so it must let go of the transfer manager before that is destroyed.
    m_cache->setAttachmentTransferManager(nullptr);
}

void TestContentCacheManager::pagesThatCannotFitBesideFavouritesAreNotKept_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<qint64>("fileBytes");
    QTest::addColumn<bool>("favouriteFileComing");
    QTest::addColumn<bool>("asked");
    // The state expected at the end, where None goes with a page that is kept. Enum values travel
    // as int so that they need no registration as a Qt type.
    QTest::addColumn<int>("notice");

    // The favourite and its file take 600 KiB of the 1 MiB cache.
    QTest::newRow("ask: fits, asked and kept")
        << int(ContentCacheManager::AskEachTime) << 300 * 1024LL << false << true << int(PageFilesNotice::None);
    QTest::newRow("ask: does not fit, told before anything is fetched")
        << int(ContentCacheManager::AskEachTime) << 600 * 1024LL << false << false << int(PageFilesNotice::DoesNotFit);
    // Only the favourite's 8 bytes of text are stored here. Counted that way, the page of 614408
    // bytes would fit, so the result depends on including the announced size of the file to come.
    QTest::newRow("ask: the favourite's file still coming counts")
        << int(ContentCacheManager::AskEachTime) << 600 * 1024LL << true << false << int(PageFilesNotice::DoesNotFit);
    QTest::newRow("always: fits and kept")
        << int(ContentCacheManager::AlwaysDownload) << 300 * 1024LL << false << false << int(PageFilesNotice::None);
    QTest::newRow("always: shown, not kept")
        << int(ContentCacheManager::AlwaysDownload) << 600 * 1024LL << false << false
        << int(PageFilesNotice::ShownNotKept);
}

void TestContentCacheManager::pagesThatCannotFitBesideFavouritesAreNotKept()
{
    QFETCH(int, policy);
    QFETCH(qint64, fileBytes);
    QFETCH(bool, favouriteFileComing);
    QFETCH(bool, asked);
    QFETCH(int, notice);

    FavouritingUser user(*m_ledgers);
    QVERIFY(user.store && user.stored);
    RecordedTransfers node;
    PageResponseReceiver receiver(&node.transport);
    ContentCacheManager cache;
    cache.initialize(user.store, nullptr, &user.follows);
    cache.setAttachmentTransferManager(&node.transfers);
    cache.setPageReceiver(&receiver);
    cache.setMaxCacheSize(MiB);
    const QString alice = QStringLiteral("alice");

    // A favourite with a 600 KiB video: on disk, or still coming.
    const QByteArray favouriteVideo(600 * 1024, 'f');
    user.follows.favoritePage(QStringLiteral("fav"), alice, QStringLiteral("Favourite"));
    QVERIFY(cache.isFavorite(QStringLiteral("fav"), alice));
    cache.cachePage(QStringLiteral("fav"), alice, QStringLiteral("Favourite"), QStringLiteral("<p>f</p>"));
    if (favouriteFileComing) {
        node.transfers.startDownloads(alice, QStringLiteral("fav"),
            RemoteAttachmentInfo::listFromJson({ announcement(QStringLiteral("favclip"), favouriteVideo) }), alice);
        QVERIFY(node.transfers.isDownloading(QStringLiteral("fav"), QStringLiteral("favclip")));
    } else {
        QFile source(node.directory.filePath(QStringLiteral("favclip.mp4")));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(favouriteVideo) == favouriteVideo.size());
        source.close();
        QVERIFY(!node.files.addAttachment(AttachmentTransferManager::remoteStoreKey(alice, QStringLiteral("fav")),
            source.fileName()).isEmpty());
    }
    // 8 is the length of the page's text with its tags, here and in openPage alike.
    const qint64 favouriteBytes = 8 + favouriteVideo.size();

    // The user opens another page with a video and, asked, answers Yes.
    cache.setDownloadPolicy(ContentCacheManager::DownloadPolicy(policy));
    QSignalSpy question(&cache, &ContentCacheManager::askUserPermission);
    const QByteArray video(int(fileBytes), 'v');
    openPage(receiver, node.transfers, alice, QStringLiteral("film"), { announcement(QStringLiteral("clip"), video) });
    // Runs the queued signals once. A row that expects no question has no event to wait for, so a
    // waiting check would not help.
    QCoreApplication::processEvents();
    QCOMPARE(question.size(), asked ? 1 : 0);
    if (asked) {
        // While the question is open, a window can learn from this notice why the files are
        // missing.
        QCOMPARE(node.transfers.filesNotice(QStringLiteral("film")).kind, PageFilesNotice::AwaitingConsent);
        QVERIFY(cache.acceptPendingCache(QStringLiteral("film"), alice));
    }

    const PageFilesNotice told = node.transfers.filesNotice(QStringLiteral("film"));
    QCOMPARE(int(told.kind), notice);
    const bool kept = notice == PageFilesNotice::None;
    QCOMPARE(cache.hasCachedPage(QStringLiteral("film"), alice), kept);
    if (!kept) {
        // Told what the page takes beside what the favourites take, and the limit.
        QCOMPARE(told.pageBytes, 8 + fileBytes);
        QCOMPARE(told.favoriteBytes, favouriteBytes);
        QCOMPARE(told.limitBytes, MiB);
    }
    // Nothing is fetched for a page the user was told cannot be kept; a page that is only
    // shown is fetched for its window.
    QCOMPARE(chunkRequestsFor(node.transport, QStringLiteral("clip")) > 0, notice != PageFilesNotice::DoesNotFit);
    if (notice != PageFilesNotice::DoesNotFit) {
        // Whole, the video stays where it was put: a kept page is not evicted the moment it
        // arrives, and the favourite is never touched.
        answerChunks(node, alice, QStringLiteral("clip"), video);
        const QString key = AttachmentTransferManager::remoteStoreKey(alice, QStringLiteral("film"));
        QVERIFY(node.files.attachmentExists(key, QStringLiteral("clip")));
        QCOMPARE(cache.hasCachedPage(QStringLiteral("film"), alice), kept);
    }
    QVERIFY(cache.hasCachedPage(QStringLiteral("fav"), alice));
    // In the row that only shows the page, both videos are stored, 1228800 bytes together. The
    // limit still holds because a file whose page is not cached does not count towards the cache.
    QVERIFY(cache.currentCacheSize() <= cache.maxCacheSize());
    cache.setAttachmentTransferManager(nullptr);
}

void TestContentCacheManager::aKeptPageIsNotEvictedWhenItsFileArrives()
{
    RecordedTransfers node;
    PageResponseReceiver receiver(&node.transport);
    m_cache->setAttachmentTransferManager(&node.transfers);
    m_cache->setPageReceiver(&receiver);
    m_cache->setMaxCacheSize(MiB);
    const QString alice = QStringLiteral("alice");
    const QString bob = QStringLiteral("bob");

    // A page with a 500 KiB video is kept; while the video comes, the user reads two other
    // cached pages, which are then more recently used than it.
    const QByteArray video(500 * 1024, 'v');
    // With the default policy the page is kept at once and its video requested. The requests stay
    // unanswered until answerChunks below, which stands for the time the video takes.
    openPage(receiver, node.transfers, alice, QStringLiteral("film"), { announcement(QStringLiteral("clip"), video) });
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("film"), alice));
    // Makes film the oldest of the three pages, the one that eviction by last use alone would take
    // first.
    setLastAccessed(QStringLiteral("film"), alice, 1000);
    m_cache->cachePage(QStringLiteral("older"), bob, QStringLiteral("Older"), pageOfSize(300 * 1024));
    setLastAccessed(QStringLiteral("older"), bob, 2000);
    m_cache->cachePage(QStringLiteral("newer"), bob, QStringLiteral("Newer"), pageOfSize(300 * 1024));
    setLastAccessed(QStringLiteral("newer"), bob, 3000);

    // The video's arrival takes the cache past its limit: the page it belongs to is the one in
    // use, so the least recently used other page goes, and a window showing that one is told.
    answerChunks(node, alice, QStringLiteral("clip"), video);
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("film"), alice));
    QVERIFY(node.files.attachmentExists(
        AttachmentTransferManager::remoteStoreKey(alice, QStringLiteral("film")), QStringLiteral("clip")));
    QVERIFY(!m_cache->hasCachedPage(QStringLiteral("older"), bob));
    QVERIFY(m_cache->hasCachedPage(QStringLiteral("newer"), bob));
    // This page has no files at all, yet its window learns from the same kind of notice that the
    // page is gone.
    QCOMPARE(node.transfers.filesNotice(QStringLiteral("older")).kind, PageFilesNotice::Evicted);
    QCOMPARE(node.transfers.filesNotice(QStringLiteral("older")).limitBytes, MiB);
    QCOMPARE(node.transfers.filesNotice(QStringLiteral("film")).kind, PageFilesNotice::None);
    m_cache->setAttachmentTransferManager(nullptr);
}
