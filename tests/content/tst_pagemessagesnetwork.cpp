/*
 * Connects page nodes over loopback and checks which pages a requester is given and which incoming
 * answers its receiver accepts. Before each test, init() gives Alice a public page and one
 * restricted to Bob, then lets Bob and Carol dial her. Requests go out through a node's receiver,
 * or as hand-written JSON through its network manager when the message has to lie. Results are
 * read from the receiver's signals and from the raw answers list, which tells a message that was
 * dropped from one that never arrived.
 */
#include "content/contentmanager.h"
#include "content/networkpagetransport.h"
#include "content/pagemessages.h"

#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "pagelistanswers.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

// A logged-in node on loopback with its own page store, its page messages plugged into its
// network manager, and a record of every page answer that reaches it, asked for or not.
struct PageNode
{
    PageNode(const QString& account, const QString& root)
        : network(account)
        , transport(&network.manager())
    {
        // The store gets its directory and user before PageMessages is built on top of it.
        content.setSaveLocation(root);
        content.setCurrentUserId(network.userId());
        messages = std::make_unique<PageMessages>(&transport, &content, nullptr, nullptr);
        NetworkPageTransport::registerHandlers(&network.manager(), messages.get());
        // These handlers capture this, so a node must stay at its address once built; the fixture
        // therefore holds its nodes through unique_ptr.
        for (const char* type : { "page_list_response", "page_content_response" }) {
            network.manager().registerMessageHandler(QString::fromLatin1(type), &network,
                [this](const PeerMessage& message) { answers.append(message.body); });
        }
    }

    // Declaration order matters here: transport is built from network's manager, and messages
    // holds pointers to transport and content. Being declared after them, messages is destroyed
    // before them.
    LoopbackNode network;
    ContentManager content;
    NetworkPageTransport transport;
    std::unique_ptr<PageMessages> messages;
    // Bodies in order of arrival. Nothing clears the list, so counts such as "exactly one answer"
    // rely on the fresh nodes init() makes.
    QList<QJsonObject> answers;
};

// Polls in 10 ms slices with QTest::qWait, which keeps the event loop running so that messages can
// be delivered meanwhile. The condition is called repeatedly and must have no side effects.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) {
        QTest::qWait(10);
    }
    // Asked once more, so a condition that came true during the last slice still counts after the
    // deadline.
    return condition();
}

} // namespace

// The page messages between real network managers over loopback: the sender of a request is
// the account its session proved, whatever the message claims.
class TestPageMessagesNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void privatePagesReachOnlyTheirViewers();
    void claimingAnotherAccountGetsPublicPagesOnly();
    void unaskedAnswersAreDropped();
    void answersOfUnprovenPeersReachTheirRequests();
    void longCommunityPagesAreServedWhole();

private:
    // Holds the page stores of the nodes, so it has to outlive them.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<PageNode> m_alice;
    std::unique_ptr<PageNode> m_bob;
    std::unique_ptr<PageNode> m_carol;
};

void TestPageMessagesNetwork::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_alice
        = std::make_unique<PageNode>(QStringLiteral("alice"), m_directory->path() + QStringLiteral("/alice"));
    m_bob = std::make_unique<PageNode>(QStringLiteral("bob"), m_directory->path() + QStringLiteral("/bob"));
    m_carol
        = std::make_unique<PageNode>(QStringLiteral("carol"), m_directory->path() + QStringLiteral("/carol"));
    // Ids and names differ on purpose: the page with id "priv" is listed as "For Bob", and the
    // tests use both.
    QVERIFY(m_alice->content.saveUserPage(QStringLiteral("pub"), QStringLiteral("Public page"),
        QStringLiteral("<p>hello</p>"), QStringLiteral("html"), QJsonArray()));
    QVERIFY(m_alice->content.saveUserPage(QStringLiteral("priv"), QStringLiteral("For Bob"),
        QStringLiteral("<p>secret</p>"), QStringLiteral("html"), QJsonArray()));
    // Two settings together restrict the page: it becomes private, and Bob's id is its one allowed
    // user. Carol is left out.
    QVERIFY(m_alice->content.setPageVisibility(QStringLiteral("priv"), QStringLiteral("private")));
    QVERIFY(m_alice->content.setPageAllowedUsers(QStringLiteral("priv"), { fixtureUserId("bob") }));
    for (PageNode* visitor : { m_bob.get(), m_carol.get() }) {
        visitor->network.dial(m_alice->network);
        // Each end learns of the session on its own, so both are awaited; otherwise a test could
        // send before the other side is ready.
        QVERIFY(m_alice->network.waitForPeer(visitor->network.userId(), true));
        QVERIFY(visitor->network.waitForPeer(fixtureUserId("alice"), true));
    }
}

// Nodes go first and the directory last, so no store loses its files while its node still exists.
void TestPageMessagesNetwork::cleanup()
{
    m_carol.reset();
    m_bob.reset();
    m_alice.reset();
    m_directory.reset();
}

void TestPageMessagesNetwork::privatePagesReachOnlyTheirViewers()
{
    const QString alice = fixtureUserId("alice");
    for (PageNode* visitor : { m_bob.get(), m_carol.get() }) {
        // The spy exists before the request is sent, so the answer cannot slip past it.
        QSignalSpy lists(&visitor->messages->receiver(), &PageResponseReceiver::peerPageListReceived);
        visitor->messages->receiver().requestPeerPageList(alice);
        QVERIFY(waitFor([&lists] { return lists.size() == 1; }));
        // The comparison includes the order: "For Bob" has to come before "Public page".
        const QStringList expected = visitor == m_bob.get() ? QStringList { "For Bob", "Public page" }
                                                            : QStringList { "Public page" };
        QCOMPARE(lists.first().at(1).toStringList(), expected);
    }

    QSignalSpy bobPages(&m_bob->messages->receiver(), &PageResponseReceiver::peerPageContentReceived);
    m_bob->messages->receiver().requestPeerPageContent(alice, QStringLiteral("For Bob"));
    QVERIFY(waitFor([&bobPages] { return bobPages.size() == 1; }));
    QCOMPARE(bobPages.first().at(2).toString(), QStringLiteral("<p>secret</p>"));

    m_carol->messages->receiver().requestPeerPageContent(alice, QStringLiteral("priv"));
    // A refusal shows only as nothing arriving, so there is no signal to wait for and a fixed
    // pause takes its place.
    QTest::qWait(300);
    QVERIFY(m_carol->answers.isEmpty() || m_carol->answers.last().value("type") != "page_content_response");
}

// Carol writes the messages by hand to put Bob's id into peerId. Alice must go by the session
// instead: the list request yields what Carol may see, and the request for "For Bob" yields no
// page.
void TestPageMessagesNetwork::claimingAnotherAccountGetsPublicPagesOnly()
{
    const QString alice = fixtureUserId("alice");
    const QString bob = fixtureUserId("bob");
    QVERIFY(m_carol->network.manager().sendMessageToPeer(
        alice, QJsonObject { { "type", "page_list_request" }, { "peerId", bob }, { "targetPeer", alice } }));
    QVERIFY(m_carol->network.manager().sendMessageToPeer(alice,
        QJsonObject { { "type", "page_content_request" }, { "peerId", bob }, { "targetPeer", alice },
            { "pageName", "For Bob" }, { "pageId", "priv" } }));
    QVERIFY(waitFor([this] { return !m_carol->answers.isEmpty(); }));
    // The first answer ends the wait above; this pause gives a wrongly sent second one time to
    // arrive. Two requests and one recorded answer then mean that the content request brought no
    // page.
    QTest::qWait(300);
    QCOMPARE(m_carol->answers.size(), 1);
    QCOMPARE(listedPageNames(m_carol->answers), QStringList { "Public page" });
}

void TestPageMessagesNetwork::unaskedAnswersAreDropped()
{
    QSignalSpy pages(&m_alice->messages->receiver(), &PageResponseReceiver::pageReceived);
    QVERIFY(m_carol->network.manager().sendMessageToPeer(fixtureUserId("alice"),
        QJsonObject { { "type", "page_content_response" }, { "peerId", fixtureUserId("bob") },
            { "pageName", "x" }, { "pageId", "x" }, { "content", "<p>pushed</p>" } }));
    // Alice's raw record shows that the message did arrive, so the zero below means it was dropped
    // and not merely late.
    QVERIFY(waitFor([this] { return !m_alice->answers.isEmpty(); }));
    QCOMPARE(pages.size(), 0);
}

// A peer that has proved no account still serves its public pages. Its answer is matched to
// the request it answers, whether that request named the peer by its user id or by its key.
void TestPageMessagesNetwork::answersOfUnprovenPeersReachTheirRequests()
{
    // An empty account name makes the node that proves no account; it still has a user id. As a
    // local, it is destroyed before cleanup() removes the directory.
    PageNode unproven(QString(), m_directory->path() + QStringLiteral("/unproven"));
    QVERIFY(unproven.content.saveUserPage(QStringLiteral("open"), QStringLiteral("Open page"),
        QStringLiteral("<p>open</p>"), QStringLiteral("html"), QJsonArray()));
    const QString userId = unproven.network.userId();
    m_bob->network.dial(unproven.network);
    QVERIFY(m_bob->network.waitForPeer(userId, false));
    QVERIFY(unproven.network.waitForPeer(fixtureUserId("bob"), false));
    const QString key = m_bob->network.manager().resolvePeerKey(userId);
    QVERIFY2(key != userId, "the peer is known under a key of its user id and device");
    // Confirms the precondition: with a verified id here, the loop below would test an ordinary
    // peer.
    QVERIFY(m_bob->network.manager().verifiedUserId(key).isEmpty());

    for (const QString& named : { userId, key }) {
        // A new spy for each round starts the count at zero, so the answer to the first request
        // cannot satisfy the second.
        QSignalSpy pages(&m_bob->messages->receiver(), &PageResponseReceiver::peerPageContentReceived);
        m_bob->messages->receiver().requestPeerPageContentById(named, QStringLiteral("open"), QStringLiteral("Open page"));
        QVERIFY2(waitFor([&pages] { return pages.size() == 1; }), qPrintable(named));
        QCOMPARE(pages.first().at(1).toString(), QStringLiteral("Open page"));
        QCOMPARE(pages.first().at(2).toString(), QStringLiteral("<p>open</p>"));
    }
}

void TestPageMessagesNetwork::longCommunityPagesAreServedWhole()
{
    // Long pages are read on workers and answered later, short ones at once: a member gets
    // every page whole, and somebody the community does not admit gets none.
    const QString alice = fixtureUserId("alice");
    const QString bob = fixtureUserId("bob");
    // Admits one pair, Bob and "club". The lambda copies bob, since the responder keeps it beyond
    // this statement.
    m_alice->messages->responder().setCommunityAccessCheck(
        [bob](const QString& userId, const QString& communityId) { return userId == bob && communityId == "club"; });
    QMap<QString, QString> pages;
    for (int page = 0; page < 8; ++page) {
        const QString id = QStringLiteral("club_page_%1").arg(page);
        // Even pages repeat the 27-character fragment 2000 + page times, so page 0 has 54,000
        // characters after its heading and page 6 has 54,162; odd pages have it once. The quotes
        // and the ü would reveal faulty escaping or encoding.
        const QString html = QStringLiteral("<p>%1 \"quoted\" \u00fcber</p>").arg(id)
            + QStringLiteral("<p>moss and <b>fern</b></p>").repeated(page % 2 ? 1 : 2000 + page);
        QVERIFY(m_alice->content.saveCommunityPage("club", id, QStringLiteral("Page \"%1\"").arg(page), html, "html"));
        pages.insert(id, html);
    }
    QSignalSpy received(&m_bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    // The requests go out without waiting in between, so long and short answers are under way
    // together and may arrive in another order than asked.
    for (const QString& id : pages.keys()) {
        m_bob->messages->receiver().requestCommunityPageContent(alice, "club", id);
    }
    QVERIFY(waitFor([&] { return received.size() == pages.size(); }));
    // Keyed by id because the order of arrival is open. Had one page come twice and another not at
    // all, the count of eight would still be met, but this map would differ from pages.
    QMap<QString, QString> arrived;
    for (const QList<QVariant>& signal : received) {
        const auto page = signal.first().value<PageResponseReceiver::ReceivedPage>();
        arrived.insert(page.pageId, page.content);
        // The page's own name and time travel with it, however its answer was written.
        const QJsonObject stored = m_alice->content.loadCommunityPageData("club", page.pageId);
        QCOMPARE(page.pageName, stored.value("name").toString());
        QCOMPARE(page.lastModified, stored.value("lastModified").toString());
        QCOMPARE(page.communityId, QStringLiteral("club"));
    }
    QCOMPARE(arrived, pages);

    m_carol->messages->receiver().requestCommunityPageContent(alice, "club", "club_page_0");
    QTest::qWait(300);
    // Carol's node is new and has asked for nothing else, so the whole record can be searched.
    for (const QJsonObject& answer : m_carol->answers) {
        QVERIFY(answer.value("type") != "page_content_response");
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestPageMessagesNetwork)
#include "tst_pagemessagesnetwork.moc"
