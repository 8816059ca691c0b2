#include "community/communitypagesync.h"
#include "communitytestnode.h"
#include "content/contentmanager.h"
#include "content/editmetadatacomment.h"
#include "content/htmlsanitizer.h"
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "inmemoryledgerbus.h"
#include "ledgertestfixture.h"
#include "memorypagenetwork.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

QString id(const QString& account)
{
    return CommunityTestNode::userId(account);
}

// What a receiving node's page layer hands on: the body sanitised, the metadata set aside and
// put back after a line feed.
QString asReceived(const QString& stored)
{
    static const QRegularExpression meta(QStringLiteral("<!--ZN_EDIT_META:[A-Za-z0-9+/=]+-->"));
    QString content = stored;
    const QRegularExpressionMatch match = meta.match(content);
    QString comment;
    if (match.hasMatch()) {
        comment = match.captured(0);
        content.remove(match.capturedStart(0), match.capturedLength(0));
    }
    content = HtmlSanitizer::sanitize(content);
    return comment.isEmpty() ? content : content + QLatin1Char('\n') + comment;
}

// A page as the receiver hands it on: content as received, its metadata comment set apart.
PageResponseReceiver::ReceivedPage handedOn(const QString& communityId, const QString& pageId,
    const QString& name, const QString& content)
{
    PageResponseReceiver::ReceivedPage page;
    page.peerId = QStringLiteral("a");
    page.communityId = communityId;
    page.pageId = pageId;
    page.pageName = name;
    page.content = content;
    const EditMetadataComment::Span meta = EditMetadataComment::find(content);
    if (meta.found()) {
        page.editMetadata = content.mid(meta.start, meta.length);
    }
    return page;
}

} // namespace

// Community pages between two nodes: every version is signed by its editor; a peer's version
// is kept only when it verifies, its editor moderates the community by the ledger, and its own
// time is later than the local copy's.
class TestCommunityPageSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void moderatorsVersionsTravelWithTheirOwnTime();
    void untrustedVersionsAreRefused_data();
    void untrustedVersionsAreRefused();
    void onlyEditorsSave();
    void aVerifiedVersionVouchesForNoOther();
    void receivedVersionsAreWrittenInTheirOrder();
    void aPageCountsAsSavedOnlyOnceItsFileIsDurable_data();
    void aPageCountsAsSavedOnlyOnceItsFileIsDurable();
    void aWaitingSaveOvertakenByAPeerIsWrittenFirst();
    void takenVersionsAreConcludedInTheirOrder();
    void onlyFilesThePageShowsAreFetched_data();
    void onlyFilesThePageShowsAreFetched();
    void aWindowOfRequestsKeepsEveryPageOnce();
    void versionsCheckedAheadNeedTheEditorsKeyStill();
    void aReplacedVersionStaysInTheHistoryAndItsAuthorIsTold();

private:
    struct Side
    {
        std::unique_ptr<CommunityTestNode> node;
        QTemporaryDir folder;
        ContentManager content;
        std::unique_ptr<CommunityPageSync> sync;
        ZirovaCrypto::CryptoManager crypto;
    };
    void makeSide(Side& side, const QString& name);
    QString storedContent(Side& side, const QString& pageId)
    {
        return side.content.loadCommunityPageData(m_garden, pageId).value("content").toString();
    }

    // The two sides' page messages over one in-memory network, answers to B held for the test.
    struct PageLink
    {
        PageLink(Side& sideA, Side& sideB);

        const QString a = CommunityTestNode::userId("founder_test");
        const QString b = CommunityTestNode::userId("bob");
        MemoryPageNetwork network;
        MemoryPageTransport transportA { &network, a };
        MemoryPageTransport transportB { &network, b };
        PageMessages messagesA;
        PageMessages messagesB;
        PageResponseReceiver& receiver; // B's
    };

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    Side m_a;
    Side m_b;
    QString m_garden;
};

TestCommunityPageSync::PageLink::PageLink(Side& sideA, Side& sideB)
    : messagesA(&transportA, &sideA.content, nullptr, nullptr)
    , messagesB(&transportB, &sideB.content, nullptr, nullptr)
    , receiver(messagesB.receiver())
{
    network.addNode(a, &messagesA);
    network.addNode(b, &messagesB);
    CommunityTestNode* nodeA = sideA.node.get();
    messagesA.responder().setCommunityAccessCheck([nodeA](const QString& userId, const QString& communityId) {
        return nodeA->permissions().canViewCommunity(userId, communityId);
    });
    sideB.sync->attachReceiver(&receiver);
    network.holdAnswersTo.insert(b);
}

void TestCommunityPageSync::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestCommunityPageSync::makeSide(Side& side, const QString& name)
{
    side.node = std::make_unique<CommunityTestNode>(*m_ledgers, name, m_bus->addNode(name));
    side.content.setSaveLocation(side.folder.path());
    side.sync = std::make_unique<CommunityPageSync>(&side.content, &side.node->communities(),
        &side.node->permissions(), &side.node->identity().manager(), side.node->store(), &side.crypto);
}

void TestCommunityPageSync::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    makeSide(m_a, "a");
    makeSide(m_b, "b");
    m_bus->connectNodes("a", "b");
    QVERIFY(m_a.node->isReady() && m_b.node->isReady());
    QVERIFY(m_a.node->signIn("founder_test"));
    QVERIFY(m_b.node->signIn("bob"));
    m_a.node->communities().createCommunity("Garden", "", CommunityType::Public, id("founder_test"), "",
        false, true,
        [this](bool ok, const QString& created, const QString&) { m_garden = ok ? created : QString(); });
    QVERIFY(!m_garden.isEmpty());
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(m_b.node->communities().state().hasCommunity(m_garden));
}

void TestCommunityPageSync::cleanup()
{
    m_a.sync.reset();
    m_b.sync.reset();
    m_a.node.reset();
    m_b.node.reset();
    m_bus.reset();
    m_ledgers.reset();
}

void TestCommunityPageSync::moderatorsVersionsTravelWithTheirOwnTime()
{
    const QList<PageBlockAuthor> authors { { id("founder_test"), 100 } };
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>prune in <b>March</b></p>", authors),
        CommunityPageSync::Outcome::Saved);
    const QJsonObject stored = m_a.content.loadCommunityPageData(m_garden, "roses");
    QVERIFY(stored.value("lastModified").toString().endsWith(QLatin1Char('Z')));

    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    QCOMPARE(m_b.sync->acceptPeerVersion(
                 "a", m_garden, "Roses", "roses", asReceived(stored.value("content").toString())),
        CommunityPageSync::Outcome::Saved);
    QCOMPARE(saved.count(), 1);
    const QJsonObject copy = m_b.content.loadCommunityPageData(m_garden, "roses");
    // The editor's time, not the moment node B saved it.
    QCOMPARE(copy.value("lastModified").toString(), stored.value("lastModified").toString());
    QList<PageBlockAuthor> copied;
    PageEditMetadata::strip(copy.value("content").toString(), &copied);
    QCOMPARE(copied, authors);
    // The same version again, from anyone, is not newer; neither is it from node B back to A.
    QCOMPARE(m_b.sync->acceptPeerVersion(
                 "c", m_garden, "Roses", "roses", asReceived(stored.value("content").toString())),
        CommunityPageSync::Outcome::NotNewer);
    QCOMPARE(m_a.sync->acceptPeerVersion(
                 "b", m_garden, "Roses", "roses", asReceived(copy.value("content").toString())),
        CommunityPageSync::Outcome::NotNewer);

    // A later version replaces it; the earlier one offered afterwards does not come back.
    QTest::qWait(5);
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>prune in April</p>", authors),
        CommunityPageSync::Outcome::Saved);
    const QString later = asReceived(storedContent(m_a, "roses"));
    QCOMPARE(m_b.sync->acceptPeerVersion("a", m_garden, "Roses", "roses", later),
        CommunityPageSync::Outcome::Saved);
    QCOMPARE(m_b.sync->acceptPeerVersion(
                 "c", m_garden, "Roses", "roses", asReceived(stored.value("content").toString())),
        CommunityPageSync::Outcome::NotNewer);
    QVERIFY(storedContent(m_b, "roses").contains("April"));
}

void TestCommunityPageSync::untrustedVersionsAreRefused_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::addColumn<int>("expected");
    QTest::newRow("body changed after signing")
        << "tampered" << int(CommunityPageSync::Outcome::BadSignature);
    QTest::newRow("renamed after signing") << "renamed" << int(CommunityPageSync::Outcome::BadSignature);
    QTest::newRow("authorship rewritten by the serving peer")
        << "authorship" << int(CommunityPageSync::Outcome::BadSignature);
    QTest::newRow("signed by a member who does not moderate")
        << "member" << int(CommunityPageSync::Outcome::NotModerator);
    QTest::newRow("no signed version") << "unsigned" << int(CommunityPageSync::Outcome::Unsigned);
    QTest::newRow("a stamp naming another editor")
        << "impostor" << int(CommunityPageSync::Outcome::BadSignature);
}

void TestCommunityPageSync::untrustedVersionsAreRefused()
{
    QFETCH(QString, forgery);
    QFETCH(int, expected);
    const QList<PageBlockAuthor> written { { id("alice"), 1700000000 } };
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>original</p>", written),
        CommunityPageSync::Outcome::Saved);
    const QString honest = asReceived(storedContent(m_a, "roses"));
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    const QString body = PageEditMetadata::strip(honest, &authors, &stamp).trimmed();
    QString content;
    QString name = QStringLiteral("Roses");
    if (forgery == "tampered") {
        content = PageEditMetadata::append(QStringLiteral("<p>defaced</p>"), authors, stamp);
    } else if (forgery == "authorship") {
        QCOMPARE(authors, written);
        content = PageEditMetadata::append(body, { { id("bob"), 1700000000 } }, stamp);
    } else if (forgery == "renamed") {
        content = honest;
        name = QStringLiteral("Thorns");
    } else if (forgery == "unsigned") {
        content = QStringLiteral("<p>defaced</p>");
    } else {
        // bob signs a version of his own on node B, where he is only a member.
        stamp.editorUserId = id(forgery == "member" ? "bob" : "founder_test");
        stamp.modifiedAt = CommunityPageSync::versionTime(QDateTime::currentDateTimeUtc().addSecs(60));
        ZirovaCrypto::CryptoManager crypto;
        stamp.signature = m_b.node->identity().manager().signTransactionPayload(CommunityPageSync::signedText(
            m_garden, "roses", name, stamp.modifiedAt, crypto.sha256Hash(QStringLiteral("<p>defaced</p>")),
            crypto.sha256Hash(PageEditMetadata::authorshipText(authors))));
        content = PageEditMetadata::append(QStringLiteral("<p>defaced</p>"), authors, stamp);
    }
    QCOMPARE(m_b.sync->acceptPeerVersion("b", m_garden, "Roses", "roses", honest),
        CommunityPageSync::Outcome::Saved);
    const QJsonObject before = m_b.content.loadCommunityPageData(m_garden, "roses");
    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    QCOMPARE(int(m_b.sync->acceptPeerVersion("a", m_garden, name, "roses", asReceived(content))), expected);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(m_b.content.loadCommunityPageData(m_garden, "roses"), before);
}

void TestCommunityPageSync::onlyEditorsSave()
{
    // bob is a member on node B, no moderator: his save is refused before anything is written.
    QVERIFY(
        m_b.node->run(
                    [&](auto done) { m_b.node->communities().requestMembership(m_garden, id("bob"), done); })
            .first);
    QCOMPARE(m_b.sync->saveLocalVersion(m_garden, "mine", "Mine", "<p>x</p>", {}),
        CommunityPageSync::Outcome::NotModerator);
    QVERIFY(m_b.content.loadCommunityPageData(m_garden, "mine").isEmpty());
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "../escape", "Escape", "<p>x</p>", {}),
        CommunityPageSync::Outcome::Refused);
    QVERIFY(m_b.sync->localSaveRefusal(CommunityPageSync::Outcome::NotModerator).contains("moderators"));

    // Signed out, nothing can be signed: the user is told that and how to go on, not that only
    // moderators may edit.
    m_a.node->identity().manager().logout();
    const CommunityPageSync::Outcome signedOut
        = m_a.sync->saveLocalVersion(m_garden, "late", "Late", "<p>x</p>", {});
    QCOMPARE(signedOut, CommunityPageSync::Outcome::Unsigned);
    QCOMPARE(
        m_a.sync->localSaveRefusal(signedOut), m_a.node->identity().manager().signingUnavailableReason());
    QVERIFY(m_a.content.loadCommunityPageData(m_garden, "late").isEmpty());
}

void TestCommunityPageSync::receivedVersionsAreWrittenInTheirOrder()
{
    // Versions from peers are written on worker threads: pageSaved follows each write, and of
    // two versions of one page the later one stays, however the writes interleave.
    QStringList versions;
    for (const char* text : { "<p>first</p>", "<p>second</p>", "<p>third</p>" }) {
        QTest::qWait(5);
        QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", text, {}), CommunityPageSync::Outcome::Saved);
        versions.append(asReceived(storedContent(m_a, "roses")));
    }
    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    QCOMPARE(m_b.sync->receivePeerVersion("a", m_garden, "Roses", "roses", versions.at(0)),
        CommunityPageSync::Outcome::Saved);
    QCOMPARE(m_b.sync->receivePeerVersion("a", m_garden, "Roses", "roses", versions.at(2)),
        CommunityPageSync::Outcome::Saved);
    // Older than the version on its way to the disk, though perhaps nothing is there yet.
    QCOMPARE(m_b.sync->receivePeerVersion("a", m_garden, "Roses", "roses", versions.at(1)),
        CommunityPageSync::Outcome::NotNewer);
    QTRY_COMPARE(saved.count(), 2);
    QVERIFY(storedContent(m_b, "roses").contains("third"));

    // A whole sync's pages arrive together; every one is written whole.
    QStringList pages;
    for (int page = 0; page < 24; ++page) {
        const QString pageId = QStringLiteral("page%1").arg(page);
        QCOMPARE(m_a.sync->saveLocalVersion(m_garden, pageId, pageId, QStringLiteral("<p>%1</p>").arg(pageId), {}),
            CommunityPageSync::Outcome::Saved);
        pages.append(asReceived(storedContent(m_a, pageId)));
    }
    saved.clear();
    for (int page = 0; page < pages.size(); ++page) {
        const QString pageId = QStringLiteral("page%1").arg(page);
        QCOMPARE(m_b.sync->receivePeerVersion("a", m_garden, pageId, pageId, pages.at(page)),
            CommunityPageSync::Outcome::Saved);
    }
    m_b.sync->waitForWrites();
    QCOMPARE(saved.count(), pages.size());
    for (int page = 0; page < pages.size(); ++page) {
        const QString pageId = QStringLiteral("page%1").arg(page);
        QVERIFY(storedContent(m_b, pageId).contains(QStringLiteral("<p>%1</p>").arg(pageId)));
    }
}

void TestCommunityPageSync::aPageCountsAsSavedOnlyOnceItsFileIsDurable_data()
{
    QTest::addColumn<int>("failingStep"); // a DurableFileBatch::Step, or -1 when none fails
    QTest::newRow("no failure") << -1;
    QTest::newRow("failure between the write and the rename") << int(DurableFileBatch::Step::Rename);
    QTest::newRow("failure of the flush") << int(DurableFileBatch::Step::Flush);
    QTest::newRow("failure of the folder's flush") << int(DurableFileBatch::Step::FlushFolder);
}

void TestCommunityPageSync::aPageCountsAsSavedOnlyOnceItsFileIsDurable()
{
    // B holds an old version of "roses"; a sync brings newer versions of it and of two more
    // pages, and one step of their batch fails for "roses" (or for their folder).
    QFETCH(int, failingStep);
    const QStringList pageIds { "roses", "tulips", "lilies" };
    QStringList versions;
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>old roses</p>", {}),
        CommunityPageSync::Outcome::Saved);
    const QString oldRoses = asReceived(storedContent(m_a, "roses"));
    QCOMPARE(m_b.sync->acceptPeerVersion("a", m_garden, "Roses", "roses", oldRoses), CommunityPageSync::Outcome::Saved);
    const QString oldStored = storedContent(m_b, "roses");
    QTest::qWait(5);
    for (const QString& pageId : pageIds) {
        QCOMPARE(m_a.sync->saveLocalVersion(m_garden, pageId, pageId, "<p>new " + pageId + "</p>", {}),
            CommunityPageSync::Outcome::Saved);
        versions.append(asReceived(storedContent(m_a, pageId)));
    }

    // What happens, in order: the steps of the writes (from the writers' threads) and the pages
    // reported saved (here).
    QMutex mutex;
    QStringList events;
    const QString rosesPath = m_b.content.getCommunityPageFilePath(m_garden, "roses");
    const QString folder = QFileInfo(rosesPath).absolutePath();
    m_b.sync->setWriteCheck([&](DurableFileBatch::Step step, const QString& path) {
        QMutexLocker lock(&mutex);
        events.append(QStringLiteral("%1 %2").arg(int(step)).arg(path));
        const bool failing = int(step) == failingStep
            && (path == rosesPath || step == DurableFileBatch::Step::FlushFolder);
        return !failing;
    });
    connect(m_b.sync.get(), &CommunityPageSync::pageSaved, this,
        [&](const QString&, const QString& pageId) {
            QMutexLocker lock(&mutex);
            events.append("saved " + pageId);
        });
    for (int index = 0; index < pageIds.size(); ++index) {
        QCOMPARE(m_b.sync->receivePeerVersion("a", m_garden, pageIds.at(index), pageIds.at(index), versions.at(index)),
            CommunityPageSync::Outcome::Saved);
    }
    m_b.sync->waitForWrites();
    disconnect(m_b.sync.get(), &CommunityPageSync::pageSaved, this, nullptr);

    const bool folderFails = failingStep == int(DurableFileBatch::Step::FlushFolder);
    for (const QString& pageId : pageIds) {
        const QString path = m_b.content.getCommunityPageFilePath(m_garden, pageId);
        const bool rosesFails = pageId == "roses" && failingStep >= 0 && !folderFails;
        const qsizetype saved = events.indexOf("saved " + pageId);
        if (rosesFails || folderFails) {
            QVERIFY2(saved < 0, qPrintable(pageId));
        } else {
            // Reported only after its file was put in place and the folder flushed after it.
            const qsizetype renamed = events.indexOf(QStringLiteral("%1 %2").arg(int(DurableFileBatch::Step::Rename)).arg(path));
            const qsizetype flushed = events.indexOf(
                QStringLiteral("%1 %2").arg(int(DurableFileBatch::Step::FlushFolder)).arg(folder), renamed);
            QVERIFY2(renamed >= 0 && flushed > renamed && saved > flushed, qPrintable(events.join('\n')));
        }
        // Every file is whole: the old version where the new one never got in place.
        const QString stored = storedContent(m_b, pageId);
        if (rosesFails) {
            QCOMPARE(stored, oldStored);
        } else {
            QVERIFY2(stored.contains("<p>new " + pageId + "</p>"), qPrintable(pageId));
        }
    }
    // The page is not held as written: the same version is taken again when offered again.
    m_b.sync->setWriteCheck({});
    if (failingStep >= 0 && !folderFails) {
        QCOMPARE(m_b.sync->acceptPeerVersion("a", m_garden, "roses", "roses", versions.at(0)),
            CommunityPageSync::Outcome::Saved);
        QVERIFY(storedContent(m_b, "roses").contains("<p>new roses</p>"));
    }
}

void TestCommunityPageSync::aWaitingSaveOvertakenByAPeerIsWrittenFirst()
{
    // The user's save of "roses" waits for the batch on its way to the disk; meanwhile the same
    // moderator's later version arrives from another device. The user's save is still written
    // and reported as the user's, then the peer's version replaces it: a window waiting for its
    // save never takes the peer's write for it.
    QVERIFY(m_b.node->signIn("founder_test"));
    QSemaphore release;
    std::atomic<bool> holding { false };
    m_a.sync->setWriteCheck([&](DurableFileBatch::Step, const QString&) {
        if (!holding.exchange(true)) {
            release.tryAcquire(1, 10000);
        }
        return true;
    });
    // Whatever fails below, the writer is let go before the semaphore is gone.
    const auto releaseOnExit = qScopeGuard([&] {
        release.release();
        m_a.sync->setWriteCheck({});
    });
    QList<QPair<QString, bool>> reports;
    QObject context; // the connection ends with the list it fills
    connect(m_a.sync.get(), &CommunityPageSync::pageSaved, &context,
        [&](const QString&, const QString& pageId, const QString&, bool localVersion) {
            reports.append({ pageId, localVersion });
        });
    QCOMPARE(m_a.sync->saveLocalVersionInBackground(m_garden, "tulips", "Tulips", "<p>tulips</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QTRY_VERIFY(holding);
    QCOMPARE(m_a.sync->saveLocalVersionInBackground(m_garden, "roses", "Roses", "<p>mine</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QVERIFY(m_a.sync->isSavingLocalVersion(m_garden, "roses"));
    QTest::qWait(5);
    QCOMPARE(m_b.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>theirs</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QCOMPARE(m_a.sync->receivePeerVersion("b", m_garden, "Roses", "roses", asReceived(storedContent(m_b, "roses"))),
        CommunityPageSync::Outcome::Saved);
    release.release();
    m_a.sync->waitForWrites();

    const QList<QPair<QString, bool>> expected { { "tulips", true }, { "roses", true }, { "roses", false } };
    QCOMPARE(reports, expected);
    QVERIFY(storedContent(m_a, "roses").contains("theirs"));
    QVERIFY(!m_a.sync->isWriting(m_garden, "roses"));
}

void TestCommunityPageSync::takenVersionsAreConcludedInTheirOrder()
{
    // Versions the receiver hands on are verified on workers, then judged here in the order
    // they came: a version older than one taken before it is not newer, whichever worker
    // finished first, and a forgery among them changes nothing.
    QStringList roses;
    for (const char* text : { "<p>first</p>", "<p>second</p>", "<p>third</p>" }) {
        QTest::qWait(5);
        QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", text, {}), CommunityPageSync::Outcome::Saved);
        roses.append(asReceived(storedContent(m_a, "roses")));
    }
    QList<PageResponseReceiver::ReceivedPage> taken { handedOn(m_garden, "roses", "Roses", roses.at(0)) };
    for (int page = 0; page < 8; ++page) {
        const QString pageId = QStringLiteral("page%1").arg(page);
        // Long and short pages, so that the workers finish out of order.
        const QString html = QStringLiteral("<p>%1</p>").arg(pageId) + QStringLiteral("<p>moss</p>").repeated(page % 2 ? 4000 : 1);
        QCOMPARE(m_a.sync->saveLocalVersion(m_garden, pageId, pageId, html, {}), CommunityPageSync::Outcome::Saved);
        taken.append(handedOn(m_garden, pageId, pageId, asReceived(storedContent(m_a, pageId))));
        if (page == 3) {
            taken.append(handedOn(m_garden, "roses", "Roses", roses.at(2)));
        }
    }
    // The second version after the third; a body swapped under an honest stamp; a comment set
    // apart that is not the one the content carries.
    taken.append(handedOn(m_garden, "roses", "Roses", roses.at(1)));
    PageResponseReceiver::ReceivedPage tampered = taken.at(1);
    tampered.content.replace(QStringLiteral("<p>page0</p>"), QStringLiteral("<p>defaced</p>"));
    tampered.pageId = tampered.pageName = QStringLiteral("defaced");
    taken.append(tampered);
    PageResponseReceiver::ReceivedPage swapped = taken.at(2);
    swapped.editMetadata = taken.at(4).editMetadata; // page3's later stamp, for page1's content
    taken.append(swapped);

    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    QSignalSpy refused(m_b.sync.get(), &CommunityPageSync::peerVersionRefused);
    for (const PageResponseReceiver::ReceivedPage& page : taken) {
        m_b.sync->takePeerVersion(page);
    }
    m_b.sync->waitForWrites();
    QCOMPARE(refused.size(), 3);
    const QList<QPair<QString, int>> expected { { "Roses", int(CommunityPageSync::Outcome::NotNewer) },
        { "defaced", int(CommunityPageSync::Outcome::BadSignature) },
        { "page1", int(CommunityPageSync::Outcome::BadSignature) } };
    for (int index = 0; index < expected.size(); ++index) {
        QCOMPARE(refused.at(index).at(1).toString(), expected.at(index).first);
        QCOMPARE(refused.at(index).at(2).value<CommunityPageSync::Outcome>(), CommunityPageSync::Outcome(expected.at(index).second));
    }
    QCOMPARE(saved.size(), 10);
    QVERIFY(storedContent(m_b, "roses").contains("third"));
    for (int page = 0; page < 8; ++page) {
        QVERIFY(storedContent(m_b, QStringLiteral("page%1").arg(page)).startsWith(QStringLiteral("<p>page%1</p>").arg(page)));
    }
    QVERIFY(m_b.content.loadCommunityPageData(m_garden, "defaced").isEmpty());
}

void TestCommunityPageSync::aVerifiedVersionVouchesForNoOther()
{
    // Node B verifies and keeps a version, loses its copy, and is then offered the same stamp
    // and signature over another body or name: the remembered verification covers neither.
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>original</p>", {}),
        CommunityPageSync::Outcome::Saved);
    const QString honest = asReceived(storedContent(m_a, "roses"));
    QCOMPARE(m_b.sync->acceptPeerVersion("a", m_garden, "Roses", "roses", honest), CommunityPageSync::Outcome::Saved);
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    PageEditMetadata::strip(honest, &authors, &stamp);
    const QString tampered = PageEditMetadata::append(QStringLiteral("<p>defaced</p>"), authors, stamp);
    for (int round = 0; round < 2; ++round) {
        QVERIFY(m_b.content.deleteAllCommunityPages(m_garden));
        QCOMPARE(m_b.sync->acceptPeerVersion("c", m_garden, "Roses", "roses", tampered),
            CommunityPageSync::Outcome::BadSignature);
        QCOMPARE(m_b.sync->acceptPeerVersion("c", m_garden, "Thorns", "roses", honest),
            CommunityPageSync::Outcome::BadSignature);
        // The honest version itself is still kept again.
        QCOMPARE(m_b.sync->acceptPeerVersion("a", m_garden, "Roses", "roses", honest),
            CommunityPageSync::Outcome::Saved);
    }
}

void TestCommunityPageSync::onlyFilesThePageShowsAreFetched_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("fetched");
    QTest::newRow("an image and a video") << "<p><img src=\"zirova-image://img1\"/><img src='zirova-video://vid1'/></p>"
                                          << QStringList { "img1", "vid1" };
    QTest::newRow("no reference") << "<p>text only</p>" << QStringList();
    QTest::newRow("a name in the text is no reference") << "<p>img1 vid1</p>" << QStringList();
    QTest::newRow("unannounced references") << "<img src=\"zirova-image://other\"/>" << QStringList();
    QTest::newRow("scheme in capitals") << "<img src=\"ZIROVA-IMAGE://img1\"/>" << QStringList { "img1" };
}

void TestCommunityPageSync::onlyFilesThePageShowsAreFetched()
{
    QFETCH(QString, content);
    QFETCH(QStringList, fetched);
    QList<RemoteAttachmentInfo> announced;
    for (const char* id : { "img1", "vid1", "extra" }) {
        RemoteAttachmentInfo info;
        info.fileId = QString::fromLatin1(id);
        announced.append(info);
    }
    QStringList ids;
    for (const RemoteAttachmentInfo& file : CommunityPageSync::referencedFiles(content, announced)) {
        ids.append(file.fileId);
    }
    QCOMPARE(ids, fetched);
}

void TestCommunityPageSync::aWindowOfRequestsKeepsEveryPageOnce()
{
    // Node B pulls node A's pages through the page messages, three requests at a time. A's
    // answers come back in any order, one of them twice; later A drops out halfway through a
    // sync. Every page is kept once, whole, as A's editor signed it.
    PageLink link(m_a, m_b);
    const QString a = link.a;
    MemoryPageNetwork& network = link.network;
    PageResponseReceiver& receiver = link.receiver;
    receiver.setContentRequestWindow(3);

    constexpr int Pages = 10;
    const auto save = [this](int page, const QString& text) {
        // Quotes, backslashes and characters beyond ASCII and the BMP travel as they are; every
        // other page is long enough to be checked on the receiver's workers.
        const QString html = QStringLiteral("<p>%1 \"%2\" back\\slash \u00fcber \U0001F339</p>").arg(page).arg(text)
            + QStringLiteral("<p>moss</p>").repeated(page % 2 ? 3000 : 1);
        return m_a.sync->saveLocalVersion(m_garden, QStringLiteral("p%1").arg(page), QStringLiteral("Page %1").arg(page), html, {})
            == CommunityPageSync::Outcome::Saved;
    };
    for (int page = 0; page < Pages; ++page) {
        QVERIFY(save(page, QStringLiteral("first")));
    }
    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    // Delivers the held answers, picking each with next, until none is left; never more than
    // the window waits.
    const auto deliver = [&](const std::function<int()>& next) {
        while (!network.held.isEmpty()) {
            QVERIFY(receiver.outstandingRequestCount() <= receiver.contentRequestWindow());
            network.deliverHeld(network.held.takeAt(next()));
            receiver.waitForPages();
        }
        m_b.sync->waitForWrites();
    };
    const auto keptOnce = [&](const QStringList& pageIds) {
        QStringList keptIds;
        for (const QList<QVariant>& signal : std::as_const(saved)) {
            keptIds.append(signal.at(1).toString());
        }
        keptIds.sort();
        QStringList expected = pageIds;
        expected.sort();
        QCOMPARE(keptIds, expected);
        for (const QString& pageId : pageIds) {
            QCOMPARE(storedContent(m_b, pageId), storedContent(m_a, pageId));
        }
        saved.clear();
    };
    QStringList all;
    for (int page = 0; page < Pages; ++page) {
        all.append(QStringLiteral("p%1").arg(page));
    }

    // Newest answer first, and the first answer delivered arrives a second time right after.
    QCOMPARE(m_b.sync->requestSync(m_garden, { a }), 1);
    network.deliverHeld(network.held.takeFirst()); // the list
    QCOMPARE(network.held.size(), 3);
    QCOMPARE(receiver.queuedContentRequestCount(a), Pages - 3);
    network.held.insert(2, network.held.last());
    deliver([&] { return int(network.held.size()) - 1; });
    keptOnce(all);
    QCOMPARE(receiver.outstandingRequestCount(), 0);

    // Newer versions of every page; A stops answering after four of them. Its requests under
    // way expire, the ones still queued are dropped, and what B kept is each page whole.
    QTest::qWait(5);
    for (int page = 0; page < Pages; ++page) {
        QVERIFY(save(page, QStringLiteral("second")));
    }
    receiver.setRequestLifetimeMs(1000);
    QCOMPARE(m_b.sync->requestSync(m_garden, { a }), 1);
    network.deliverHeld(network.held.takeFirst());
    QStringList keptBeforeFailure;
    for (int answer = 0; answer < 4; ++answer) {
        const QJsonObject message = network.held.first().message;
        keptBeforeFailure.append(message.value("pageId").toString());
        network.deliverHeld(network.held.takeFirst());
        receiver.waitForPages();
    }
    network.down.insert(a);
    network.held.clear();
    // Once a request under way expires, the first one that cannot be sent takes the queue
    // with it: none waits for a peer that is gone, and none is tried again.
    QVERIFY(receiver.queuedContentRequestCount(a) > 1);
    const auto waiting = [&] {
        receiver.expireRequests();
        return receiver.outstandingRequestCount() + receiver.queuedContentRequestCount(a);
    };
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 10000);
    QCOMPARE(network.undelivered, 1);
    m_b.sync->waitForWrites();
    keptOnce(keptBeforeFailure);
    for (const QString& pageId : all) {
        if (!keptBeforeFailure.contains(pageId)) {
            QVERIFY(storedContent(m_b, pageId).contains(QLatin1String("first")));
        }
    }

    // Back again: only the pages B missed are asked for, answered from both ends inwards.
    network.down.remove(a);
    receiver.setRequestLifetimeMs(PageResponseReceiver::RequestLifetimeMs);
    QCOMPARE(m_b.sync->requestSync(m_garden, { a }), 1);
    network.deliverHeld(network.held.takeFirst());
    bool fromTheEnd = false;
    deliver([&] {
        fromTheEnd = !fromTheEnd;
        return fromTheEnd ? int(network.held.size()) - 1 : 0;
    });
    QStringList missed = all;
    missed.removeIf([&](const QString& pageId) { return keptBeforeFailure.contains(pageId); });
    keptOnce(missed);
}

void TestCommunityPageSync::versionsCheckedAheadNeedTheEditorsKeyStill()
{
    // Long pages are checked on the receiver's workers with the editor's key as node B last
    // saw it. Once B's ledger no longer holds that editor, a version checked that way is
    // refused all the same: what counts is the ledger's key when the version is judged.
    // alice joins the garden and is made a moderator, so that her versions are kept.
    const QString orchard = m_garden;
    CommunityManager& communities = m_a.node->communities();
    QVERIFY(m_a.node->signIn("alice"));
    QVERIFY(m_a.node->run([&](auto done) { communities.requestMembership(orchard, id("alice"), done); }).first);
    QVERIFY(m_a.node->signIn("founder_test"));
    QVERIFY(m_a.node->run([&](auto done) { communities.assignModerator(orchard, id("alice"), id("founder_test"), done); })
                .first);
    QVERIFY(m_bus->waitUntilIdle());
    QTRY_VERIFY(m_b.node->communities().isModeratorOf(id("alice"), orchard));
    QVERIFY(m_a.node->signIn("alice"));
    PageLink link(m_a, m_b);
    QSignalSpy saved(m_b.sync.get(), &CommunityPageSync::pageSaved);
    QSignalSpy refused(m_b.sync.get(), &CommunityPageSync::peerVersionRefused);
    const auto sync = [&](const QString& text) {
        for (int page = 0; page < 4; ++page) {
            const QString html = QStringLiteral("<p>%1</p>").arg(text) + QStringLiteral("<p>apple</p>").repeated(3000);
            QCOMPARE(m_a.sync->saveLocalVersion(
                         orchard, QStringLiteral("tree%1").arg(page), QStringLiteral("Tree %1").arg(page), html, {}),
                CommunityPageSync::Outcome::Saved);
        }
        QCOMPARE(m_b.sync->requestSync(orchard, { link.a }), 1);
        while (!link.network.held.isEmpty()) {
            link.network.deliverHeld(link.network.held.takeFirst());
            link.receiver.waitForPages();
        }
        m_b.sync->waitForWrites();
    };
    sync(QStringLiteral("blossom"));
    QCOMPARE(saved.size(), 4);
    QCOMPARE(refused.size(), 0);

    QTest::qWait(5);
    QVERIFY(m_b.node->signIn("founder_test"));
    QVERIFY(m_b.node->store()->deleteIdentity(id("alice"), id("founder_test"), "gone"));
    saved.clear();
    sync(QStringLiteral("fruit"));
    QCOMPARE(saved.size(), 0);
    QCOMPARE(refused.size(), 4);
    for (const QList<QVariant>& signal : std::as_const(refused)) {
        QCOMPARE(signal.at(2).value<CommunityPageSync::Outcome>(), CommunityPageSync::Outcome::BadSignature);
    }
    QVERIFY(m_b.content.loadCommunityPageData(orchard, "tree0").value("content").toString().contains("blossom"));
}

void TestCommunityPageSync::aReplacedVersionStaysInTheHistoryAndItsAuthorIsTold()
{
    // bob moderates the garden too.
    QVERIFY(m_b.node->run([&](auto done) { m_b.node->communities().requestMembership(m_garden, id("bob"), done); })
                .first);
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(m_a.node->run([&](auto done) {
        m_a.node->communities().assignModerator(m_garden, id("bob"), id("founder_test"), done);
    }).first);
    QVERIFY(m_bus->waitUntilIdle());
    QTRY_VERIFY(m_a.node->communities().isModeratorOf(id("bob"), m_garden));
    QTRY_VERIFY(m_b.node->communities().isModeratorOf(id("bob"), m_garden));

    // The founder's own newer versions replace each other: no history of them.
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>first</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QTest::qWait(5);
    QCOMPARE(m_a.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>the founder's words</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QVERIFY(m_a.sync->history(m_garden, "roses").isEmpty());

    // On the other side of a partition bob writes the same page, later: his version wins.
    QTest::qWait(5);
    QCOMPARE(m_b.sync->saveLocalVersion(m_garden, "roses", "Roses", "<p>bob's words</p>", {}),
        CommunityPageSync::Outcome::Saved);
    QSignalSpy told(m_a.sync.get(), &CommunityPageSync::ownVersionReplaced);
    QCOMPARE(m_a.sync->acceptPeerVersion("b", m_garden, "Roses", "roses", asReceived(storedContent(m_b, "roses"))),
        CommunityPageSync::Outcome::Saved);
    QVERIFY(storedContent(m_a, "roses").contains("bob's words"));

    // The founder's version is readable in the page's history, and the founder is told.
    const QList<CommunityPageHistory::Version> history = m_a.sync->history(m_garden, "roses");
    QCOMPARE(history.size(), 1);
    QVERIFY(history.first().content.contains("the founder's words"));
    QCOMPARE(history.first().editorUserId, id("founder_test"));
    QCOMPARE(history.first().reason, CommunityPageHistory::Reason::Replaced);
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().at(1).toString(), QStringLiteral("roses"));
    QCOMPARE(told.first().at(3).toString(), id("bob"));

    // Text set aside in an editor is kept too, newest first; a deleted page takes its history along.
    QVERIFY(m_a.sync->keepUnsavedText(m_garden, "roses", "Roses", "<p>typed, not saved</p>"));
    QCOMPARE(m_a.sync->history(m_garden, "roses").first().reason, CommunityPageHistory::Reason::Unsaved);
    QVERIFY(m_a.content.deleteCommunityPage(m_garden, "roses"));
    QVERIFY(m_a.sync->history(m_garden, "roses").isEmpty());
}

QTEST_MAIN(TestCommunityPageSync)
#include "tst_communitypagesync.moc"
