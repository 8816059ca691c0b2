/*
 * Runs page messages between four nodes in one process to check who gets to see a page, how it is
 * served, cleaned and handed on, and which answers are accepted. init() builds a ledger fixture, a
 * Node for each user and two pages for Alice. Tests either pass a message to handle() of a node
 * and inspect the answers, or ask through a node's receiver(), whose request crosses m_network and
 * comes back as signals. Short exchanges are finished when the request call returns, while long
 * pages pass through workers and need the event loop. The sets down, silent and unverified in
 * m_network change how a user's node appears to the others.
 */
#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "platform/filestamp.h"

#include "ledgertestfixture.h"
#include "memorypagenetwork.h"
#include "pagelistanswers.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

namespace {

// Each string serves as user id, peer id, user name and folder name of its node, so one value is
// enough to address it.
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Carol = QStringLiteral("carol");
const QString Mallory = QStringLiteral("mallory");

// A node with its own page store, ledger-backed cache and attachment store.
struct Node
{
    QString userId;
    // The order matters. PageMessages and the transfer manager are given plain pointers to the
    // members above them, and members are destroyed from the last to the first, so the users go
    // before what they use.
    std::unique_ptr<ContentManager> content;
    std::unique_ptr<ContentCacheManager> cache;
    std::unique_ptr<PageAttachmentManager> attachments;
    std::unique_ptr<AttachmentTransferManager> transfers;
    std::unique_ptr<MemoryPageTransport> transport;
    std::unique_ptr<PageMessages> messages;
};

} // namespace

class TestPageMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void listsHoldWhatTheVerifiedAskerMaySee_data();
    void listsHoldWhatTheVerifiedAskerMaySee();
    void pagesReachOnlyAllowedViewers();
    void communityListsNeedTheRight();
    void storedCommunityPagesAreServedAsStored_data();
    void storedCommunityPagesAreServedAsStored();
    void communityListsFollowPageChanges_data();
    void communityListsFollowPageChanges();
    void publicCopiesAreRehostedWhileTheOwnerIsAway();
    void hostilePagesArriveSanitised();
    void theCommentComesBackAsItWasLaidOut();
    void longPagesAreHandedOnInTheirOrder();
    void answersAreTakenOnlyForOutstandingRequests();
    void namesAreRememberedPerSourceAndCommunity();
    void onlyImagesOfTheImagesFolderBecomeAttachments();

private:
    // The returned pointer does not own the node; it stays good until cleanup() empties m_nodes.
    Node* addNode(const QString& userId);
    QJsonObject request(const QString& type, const QString& from, const QJsonObject& members) const;

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Owns the nodes. Each sits behind its own unique_ptr, so its address stays the same when the
    // vector grows, which the pointers in m_nodesByUser depend on.
    std::vector<std::unique_ptr<Node>> m_nodes;
    // Every transport keeps the address of this object. It is therefore reset by assigning a new
    // value to it and not by being replaced.
    MemoryPageNetwork m_network;
    QMap<QString, Node*> m_nodesByUser;
};

void TestPageMessages::initTestCase()
{
    // Done once for the whole run, before init() builds the first LedgerTestFixture.
    LedgerTestFixture::installFixtureFounder();
}

void TestPageMessages::init()
{
    // Stored settings outlive a test and even the process, so they are cleared to keep one test's
    // values from reaching the next.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet")).clear();
    m_directory = std::make_unique<QTemporaryDir>();
    m_ledgers = std::make_unique<LedgerTestFixture>();
    // Drops the nodes and the down, silent and unverified marks that the previous test set.
    m_network = MemoryPageNetwork();
    m_nodesByUser.clear();
    for (const QString& user : { Alice, Bob, Carol, Mallory }) {
        addNode(user);
    }
    // Alice's pages: one public, one for Bob only.
    ContentManager* alice = m_nodesByUser.value(Alice)->content.get();
    // No visibility is set for this page: many tests below rely on a newly saved page being
    // public.
    QVERIFY(alice->saveUserPage(QStringLiteral("pub"), QStringLiteral("Public page"),
        QStringLiteral("<p>hello</p>"), QStringLiteral("html"), QJsonArray()));
    QVERIFY(alice->saveUserPage(QStringLiteral("priv"), QStringLiteral("For Bob"),
        QStringLiteral("<p>secret</p>"), QStringLiteral("html"), QJsonArray()));
    // Being private keeps everyone out, and the list of allowed users set next lets Bob back in.
    // Both calls are needed for the page to be Bob's alone.
    QVERIFY(alice->setPageVisibility(QStringLiteral("priv"), QStringLiteral("private")));
    QVERIFY(alice->setPageAllowedUsers(QStringLiteral("priv"), { Bob }));
}

void TestPageMessages::cleanup()
{
    // The nodes go first, while the ledgers and the folder they work on still exist. Nothing may
    // be sent before the next line, because the network still knows the handlers of the nodes just
    // destroyed.
    m_nodes.clear();
    m_network = MemoryPageNetwork();
    m_nodesByUser.clear();
    m_ledgers.reset();
    m_directory.reset();
}

// Builds a node from its stores up to its message handling and makes it known to the network. Each
// step passes on a pointer or a path that an earlier one has set up.
Node* TestPageMessages::addNode(const QString& userId)
{
    auto node = std::make_unique<Node>();
    node->userId = userId;
    node->content = std::make_unique<ContentManager>();
    node->content->setSaveLocation(m_directory->path() + QLatin1Char('/') + userId);
    node->content->setCurrentUserId(userId);
    node->cache = std::make_unique<ContentCacheManager>();
    node->cache->initialize(m_ledgers->createInitializedStore(userId), nullptr, nullptr);
    node->attachments = std::make_unique<PageAttachmentManager>();
    // The attachments share the folder of the pages, so the save location has to be set before it
    // is read here.
    node->attachments->setDataDirectory(node->content->getSaveLocation());
    node->transfers = std::make_unique<AttachmentTransferManager>();
    node->transfers->setAttachmentManager(node->attachments.get());
    node->transport = std::make_unique<MemoryPageTransport>(&m_network, userId);
    node->messages = std::make_unique<PageMessages>(
        node->transport.get(), node->content.get(), node->cache.get(), node->transfers.get());
    // Only this folder may supply images for attachments.
    // onlyImagesOfTheImagesFolderBecomeAttachments() builds the same path for Alice, so both must
    // change together.
    node->messages->responder().setImagesFolder(m_directory->path() + QStringLiteral("/images-") + userId);
    m_network.addNode(userId, node->messages.get());
    // The raw pointer is taken before the node is moved into m_nodes. Moving a unique_ptr leaves
    // the Node itself where it is, so the pointer holds.
    m_nodesByUser.insert(userId, node.get());
    m_nodes.push_back(std::move(node));
    return m_nodes.back().get();
}

QJsonObject TestPageMessages::request(
    const QString& type, const QString& from, const QJsonObject& members) const
{
    // The fixed members are inserted after the caller's, so they win over members of the same
    // name. The sender written here is only a claim; who is really asking is told to handle()
    // apart from the message, as a PageMessagePeer.
    QJsonObject message = members;
    message.insert(QStringLiteral("type"), type);
    message.insert(QStringLiteral("peerId"), from);
    message.insert(QStringLiteral("username"), from);
    return message;
}

void TestPageMessages::listsHoldWhatTheVerifiedAskerMaySee_data()
{
    // The asker is the peer the connection belongs to, claimedId the sender written in the
    // message. Rows where the two differ, or where the asker is not verified, show which of them
    // decides.
    QTest::addColumn<QString>("asker");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("claimedId");
    QTest::addColumn<QStringList>("names");
    // The names are compared along with their order: "For Bob" comes first although it was saved
    // after "Public page".
    QTest::newRow("allowed user") << Bob << true << Bob << QStringList { "For Bob", "Public page" };
    QTest::newRow("stranger") << Carol << true << Carol << QStringList { "Public page" };
    // Naming Bob in the message gains Carol nothing, as rights follow the verified id.
    QTest::newRow("stranger naming the allowed user")
        << Carol << true << Bob << QStringList { "Public page" };
    // The peer id alone is not enough either. Without a verified user the asker is treated like a
    // stranger and gets the public page only.
    QTest::newRow("unverified peer claiming the allowed user")
        << Bob << false << Bob << QStringList { "Public page" };
}

void TestPageMessages::listsHoldWhatTheVerifiedAskerMaySee()
{
    QFETCH(QString, asker);
    QFETCH(bool, verified);
    QFETCH(QString, claimedId);
    QFETCH(QStringList, names);
    // An empty second member stands for a peer whose user has not been verified.
    const PageMessagePeer peer { asker, verified ? asker : QString() };
    const QList<QJsonObject> answers = m_nodesByUser.value(Alice)->messages->handle(
        peer, request(QStringLiteral("page_list_request"), claimedId, { { "targetPeer", Alice } }));
    QCOMPARE(answers.size(), 1);
    // The answer repeats the id from the request, even where it is a false claim. It says whom the
    // answer is addressed to and grants nothing.
    QCOMPARE(answers.first().value("requesterId").toString(), claimedId);
    QCOMPARE(listedPageNames(answers), names);
    // Asking for the content directly has to follow the same rule as the list, or a page could be
    // fetched by anyone who knows its id. A refusal is an empty result, with no message to tell
    // that the page exists.
    const QList<QJsonObject> contents = m_nodesByUser.value(Alice)->messages->handle(peer,
        request(QStringLiteral("page_content_request"), claimedId,
            { { "targetPeer", Alice }, { "pageName", "For Bob" }, { "pageId", "priv" } }));
    QCOMPARE(contents.size(), names.contains(QStringLiteral("For Bob")) ? 1 : 0);

    // Through the asking side as well: the names arrive and are remembered.
    if (verified && asker == claimedId) {
        // Only rows with an honest, verified asker can go this way, since a receiver sends
        // requests in its own node's name.
        Node* node = m_nodesByUser.value(asker);
        QSignalSpy received(&node->messages->receiver(), &PageResponseReceiver::peerPageListReceived);
        node->messages->receiver().requestPeerPageList(Alice);
        QCOMPARE(received.size(), 1);
        // The second argument of the signal holds the names; the ids that belong to them are asked
        // for separately with peerPageIds().
        QCOMPARE(received.first().at(1).toStringList(), names);
        QCOMPARE(node->messages->receiver().peerPageIds(Alice).value(QStringLiteral("Public page")),
            QStringLiteral("pub"));
    }
}

void TestPageMessages::pagesReachOnlyAllowedViewers()
{
    Node* bob = m_nodesByUser.value(Bob);
    Node* carol = m_nodesByUser.value(Carol);
    QSignalSpy bobPages(&bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    QSignalSpy carolPages(&carol->messages->receiver(), &PageResponseReceiver::pageReceived);
    // The list has to come first: it teaches the receiver that the name "For Bob" belongs to the
    // id "priv", and the next request uses the name.
    bob->messages->receiver().requestPeerPageList(Alice);
    bob->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("For Bob"));
    QCOMPARE(bobPages.size(), 1);
    // The first argument of the first signal, which the spy keeps as a QVariant.
    const auto page = bobPages.first().first().value<PageResponseReceiver::ReceivedPage>();
    QCOMPARE(page.pageId, QStringLiteral("priv"));
    QCOMPARE(page.content, QStringLiteral("<p>secret</p>"));
    QCOMPARE(page.visibility, QStringLiteral("private"));
    QCOMPARE(page.ownerId, Alice);
    QCOMPARE(page.peerId, Alice);

    // Carol has fetched no list and asks by id. The request for "priv" gets no answer, so the one
    // page that arrives is the public one, which the checks below confirm by its id.
    carol->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("priv"));
    carol->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("pub"));
    QCOMPARE(carolPages.size(), 1);
    const auto publicPage = carolPages.first().first().value<PageResponseReceiver::ReceivedPage>();
    QCOMPARE(publicPage.pageId, QStringLiteral("pub"));
    QCOMPARE(publicPage.visibility, QStringLiteral("public"));

    // Ids that are no safe page ids are not looked up at all.
    QVERIFY(m_nodesByUser.value(Alice)
                ->messages
                ->handle(m_network.peer(Carol),
                    request(QStringLiteral("page_content_request"), Carol,
                        { { "pageName", "x" }, { "pageId", "../alice/pages/priv" } }))
                .isEmpty());
}

// Goes through a community request with no access check set, with a member, with a stranger posing
// as the member, and with the member unverified. Only the verified member gets an answer.
void TestPageMessages::communityListsNeedTheRight()
{
    Node* alice = m_nodesByUser.value(Alice);
    QVERIFY(alice->content->saveCommunityPage(QStringLiteral("club"), QStringLiteral("cp"),
        QStringLiteral("Club page"), QStringLiteral("<p>club</p>"), QStringLiteral("html")));
    const QJsonObject listRequest { { "targetPeer", Alice }, { "communityId", "club" } };
    const QJsonObject contentRequest { { "targetPeer", Alice }, { "communityId", "club" },
        { "pageName", "Club page" }, { "pageId", "cp" } };

    // Without a way to ask about membership nobody gets a community's pages.
    QVERIFY(alice->messages->handle(m_network.peer(Bob), request("page_list_request", Bob, listRequest))
                .isEmpty());
    // The responder hands the check the user and the community and goes by its verdict. It lets in
    // Bob, and only for "club".
    alice->messages->responder().setCommunityAccessCheck(
        [](const QString& userId, const QString& communityId) {
            return userId == Bob && communityId == "club";
        });
    const QList<QJsonObject> bobList
        = alice->messages->handle(m_network.peer(Bob), request("page_list_request", Bob, listRequest));
    QCOMPARE(listedPageNames(bobList), QStringList { "Club page" });
    // The community is named in the answer, so that the asker can keep its page names apart from
    // those of Alice's own pages.
    QCOMPARE(bobList.first().value("communityId").toString(), QStringLiteral("club"));
    QCOMPARE(
        alice->messages->handle(m_network.peer(Bob), request("page_content_request", Bob, contentRequest))
            .size(),
        1);
    // The message says Bob, but the connection is Carol's. The check is asked about the verified
    // user, so both the list and the page are refused.
    QVERIFY(alice->messages->handle(m_network.peer(Carol), request("page_list_request", Bob, listRequest))
                .isEmpty());
    QVERIFY(
        alice->messages->handle(m_network.peer(Carol), request("page_content_request", Bob, contentRequest))
            .isEmpty());
    // From here on the network gives Bob's peer no verified id. A public user page would still be
    // listed for him, but a community needs a known user, so the request that worked above now
    // gets nothing.
    m_network.unverified.insert(Bob);
    QVERIFY(alice->messages->handle(m_network.peer(Bob), request("page_list_request", Bob, listRequest))
                .isEmpty());
}

void TestPageMessages::storedCommunityPagesAreServedAsStored_data()
{
    QTest::addColumn<QByteArray>("damage"); // what the marker in the stored file becomes
    QTest::addColumn<bool>("served");
    // Replaces the marker by itself, so the file stays as the store wrote it.
    QTest::newRow("intact") << QByteArray("MARK") << true;
    // Text Qt reads though the store never writes it: read whole, as the store reads it.
    QTest::newRow("escaped control character") << QByteArray("M\\u0001K") << true;
    // A hex escape in C++ takes in every hex digit that follows. K is none, so the escape ends
    // after 01 and the K remains a letter; the same holds for the row below.
    QTest::newRow("raw control character") << QByteArray("M\x01K") << true;
    QTest::newRow("invalid UTF-8 in the HTML") << QByteArray("M\xff\xfeK") << false;
    // An empty value does not delete the marker: it tells the test to cut the file off just before
    // it, which leaves a JSON string without an end.
    QTest::newRow("cut short") << QByteArray() << false;
}

void TestPageMessages::storedCommunityPagesAreServedAsStored()
{
    // Long community pages are answered from their stored text: what is sent is the stored
    // page, and a stored text that is not sound JSON is never sent.
    QFETCH(QByteArray, damage);
    QFETCH(bool, served);
    Node* alice = m_nodesByUser.value(Alice);
    // Lets everyone in, as this test is about the stored text and not about rights.
    alice->messages->responder().setCommunityAccessCheck([](const QString&, const QString&) { return true; });
    // Quotes, a backslash and a line feed need escapes in JSON, and the letter and the plant take
    // two and four bytes in UTF-8. One paragraph has 32 bytes, so the body comes to 32000 before
    // escaping.
    const QString body = QStringLiteral("<p>fern \"moss\" \\ \u00fcber \U0001F33F</p>\n").repeated(1000);
    // This page refers to an image that is not in the images folder. Its content must arrive just
    // as it was saved, with the reference untouched.
    const QString pictured = QStringLiteral("<p>MARK <img src=\"elsewhere.png\"></p>") + body;
    QVERIFY(alice->content->saveCommunityPage("club", "pictured", "Pictured", pictured, "html"));
    QVERIFY(alice->content->saveCommunityPage("club", "damaged", "Damaged", "<p>MARK</p>" + body, "html"));
    // A precondition of the test: a smaller file could be answered by the inline way, and the
    // damaged text would not be tried on the path meant here.
    QVERIFY(FileStamp::of(alice->content->getCommunityPageFilePath("club", "damaged")).size
        > PageRequestResponder::InlineReadBytes);
    const QString path = alice->content->getCommunityPageFilePath("club", "damaged");
    QByteArray stored = ZirovaTest::readFileBytes(path);
    // Without the marker the replacement below would change nothing, and the rows with damage
    // would test an intact file.
    QVERIFY(stored.contains("MARK"));
    // Works on the raw bytes of the file, behind the store's back. In the first escaped row, for
    // example, MARK turns into M, a six-character JSON escape and K.
    stored = damage.isEmpty() ? stored.left(stored.indexOf("MARK")) : stored.replace("MARK", damage);
    QVERIFY(ZirovaTest::writeFileBytes(path, stored));

    QList<QJsonObject> answers;
    // An answer carries either finished JSON text or a message object. The text is parsed here so
    // that both kinds can be checked in the same way.
    const auto later = [&answers](const PageRequestResponder::Answer& answer) {
        answers.append(answer.text.isEmpty() ? answer.message : QJsonDocument::fromJson(answer.text).object());
    };
    // The damaged page is asked for first. When the answer for "pictured" is there, the fate of
    // "damaged" is settled, and a missing answer is known to be missing and not merely late.
    for (const QString& id : QStringList { "damaged", "pictured" }) {
        const QJsonObject request { { "targetPeer", Alice }, { "communityId", "club" }, { "pageId", id },
            { "pageName", id } };
        // Given a callback, handle() returns nothing here and delivers through it. The local
        // object named request hides the member function, hence the this-> in front of the call.
        QVERIFY(alice->messages->handle(m_network.peer(Bob), this->request("page_content_request", Bob, request), later)
                    .isEmpty());
    }
    // Answers go out in the order their requests came: the second one closes the first.
    QTRY_VERIFY(!answers.isEmpty() && answers.last().value("pageId") == "pictured");
    QCOMPARE(answers.last().value("content").toString(), pictured);
    QCOMPARE(answers.last().value("pageName").toString(), QStringLiteral("Pictured"));
    // An unsound text is passed over without any error message, so only the answer for "pictured"
    // remains.
    QCOMPARE(answers.size(), served ? 2 : 1);
    if (served) {
        // The yardstick is what the store itself reads from the altered file, since the sent text
        // has to mean the same to the receiver.
        const QJsonObject page = alice->content->loadCommunityPageData("club", "damaged");
        QVERIFY(page.value("content").toString().startsWith("<p>M"));
        QCOMPARE(answers.first().value("content").toString(), page.value("content").toString());
        QCOMPARE(answers.first().value("lastModified").toString(), page.value("lastModified").toString());
        QCOMPARE(answers.first().value("pageName").toString(), QStringLiteral("Damaged"));
    }
}

void TestPageMessages::communityListsFollowPageChanges_data()
{
    QTest::addColumn<QString>("change");
    // The store rewrites the page with a time of the same length, and the file keeps its old
    // stamp (two writes within one clock tick): only the store's own notice shows the change.
    QTest::newRow("rewritten by the store within one tick") << "store";
    // Another program rewrites the file without telling the store: its stamp shows it.
    QTest::newRow("rewritten behind the store's back") << "outside";
    QTest::newRow("removed") << "removed";
}

void TestPageMessages::communityListsFollowPageChanges()
{
    QFETCH(QString, change);
    Node* alice = m_nodesByUser.value(Alice);
    alice->messages->responder().setCommunityAccessCheck([](const QString&, const QString&) { return true; });
    // Builds a whole page object with a chosen time, so that the listing can be compared with a
    // fixed text and the file's size is under control.
    const auto version = [](const QString& time) {
        return QJsonObject { { "name", "Club page" }, { "content", "<p>club</p>" }, { "format", "html" },
            { "lastModified", time } };
    };
    // Asks as Bob and turns each entry into "name@time", for example "Club
    // page@2026-01-01T10:00:00.000Z", so one comparison covers both fields.
    const auto listed = [&] {
        const QList<QJsonObject> answers = alice->messages->handle(m_network.peer(Bob),
            request("page_list_request", Bob, { { "targetPeer", Alice }, { "communityId", "club" } }));
        QStringList entries;
        for (const QJsonObject& answer : answers) {
            for (const QJsonValue& entry : answer.value("pageList").toArray()) {
                entries.append(entry["name"].toString() + QLatin1Char('@') + entry["lastModified"].toString());
            }
        }
        return entries;
    };
    QVERIFY(alice->content->saveCommunityPage("club", "cp", version("2026-01-01T10:00:00.000Z")));
    // This first listing is part of the setup. The changes below must show although the same list
    // has been answered before.
    QCOMPARE(listed(), QStringList { "Club page@2026-01-01T10:00:00.000Z" });

    const QString path = alice->content->getCommunityPageFilePath("club", "cp");
    struct stat before = {};
    // Keeps the size and times of the first version for the comparison and for setting the times
    // back.
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    if (change == "store") {
        // The new time differs from the old one in a single digit, 09 for 00 seconds, so the file
        // keeps its length.
        QVERIFY(alice->content->saveCommunityPage("club", "cp", version("2026-01-01T10:00:09.000Z")));
        // Puts the old access and modification times back on the rewritten file, down to the
        // nanosecond.
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        // With the size equal and the modification time restored, neither can give the change
        // away, so the next check passes only if the store's notice reached the responder.
        QCOMPARE(after.st_size, before.st_size);
        QCOMPARE(listed(), QStringList { "Club page@2026-01-01T10:00:09.000Z" });
    } else if (change == "outside") {
        // Written directly with QFile, so the store sends no notice. Name, time and length of the
        // text all change.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QJsonObject renamed = version("2026-01-02T08:30:00.000Z");
        renamed.insert("name", "Club rules");
        file.write(QJsonDocument(renamed).toJson());
        file.close();
        QCOMPARE(listed(), QStringList { "Club rules@2026-01-02T08:30:00.000Z" });
    } else {
        QVERIFY(alice->content->deleteCommunityPage("club", "cp"));
        // The community still answers, but the page must be gone from the list.
        QCOMPARE(listed(), QStringList());
    }
}

void TestPageMessages::publicCopiesAreRehostedWhileTheOwnerIsAway()
{
    Node* bob = m_nodesByUser.value(Bob);
    Node* carol = m_nodesByUser.value(Carol);
    // The receiver only announces a page; in this test the cache is filled by this handler. It
    // captures Bob's node by pointer, which is sound because the receiver that calls it belongs to
    // that node and ends with it.
    connect(&bob->messages->receiver(), &PageResponseReceiver::pageReceived, this,
        [bob](const PageResponseReceiver::ReceivedPage& page) {
            bob->cache->cachePage(page.pageId, page.ownerId, page.pageName, page.content, page.visibility);
        });
    // The list gives Bob the ids for the two names he asks for next.
    bob->messages->receiver().requestPeerPageList(Alice);
    bob->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("Public page"));
    bob->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("For Bob"));
    // The private copy is in the cache as well. Later refusals therefore come from its visibility
    // and not from a missing copy.
    QCOMPARE(bob->cache->cachedPageCount(), 2);

    m_network.down.insert(Alice);
    QSignalSpy lists(&carol->messages->receiver(), &PageResponseReceiver::peerPageListReceived);
    QSignalSpy pages(&carol->messages->receiver(), &PageResponseReceiver::pageReceived);
    // Carol asks Bob for what he holds of Alice's pages. Only the public copy may be named to her.
    carol->messages->receiver().requestPageListVia(Bob, Alice);
    QCOMPARE(lists.size(), 1);
    QCOMPARE(lists.first().at(1).toStringList(), QStringList { "Public page" });

    carol->messages->receiver().requestPageContentVia(
        Bob, Alice, QStringLiteral("pub"), QStringLiteral("Public page"));
    // Carol knows the right id and name and still gets no answer, so the count below stays at one.
    carol->messages->receiver().requestPageContentVia(
        Bob, Alice, QStringLiteral("priv"), QStringLiteral("For Bob"));
    QCOMPARE(pages.size(), 1);
    const auto page = pages.first().first().value<PageResponseReceiver::ReceivedPage>();
    // A copy from another node is marked as such. The owner remains Alice while the peer is Bob,
    // so the receiver can tell the author from the node that served the page.
    QVERIFY(page.rehosted);
    QCOMPARE(page.ownerId, Alice);
    QCOMPARE(page.peerId, Bob);
    QCOMPARE(page.content, QStringLiteral("<p>hello</p>"));

    // Not even the owner's own user id gets a private copy back from another node.
    QVERIFY(bob->messages
                ->handle(m_network.peer(Alice),
                    request("page_content_request", Alice,
                        { { "targetPeer", Alice }, { "pageName", "For Bob" }, { "pageId", "priv" } }))
                .isEmpty());
}

void TestPageMessages::hostilePagesArriveSanitised()
{
    Node* bob = m_nodesByUser.value(Bob);
    Node* mallory = m_nodesByUser.value(Mallory);
    // The one kind of comment that has to survive the cleaning; the plain comment appended to the
    // same page must not.
    const QString meta = QStringLiteral("<!--ZN_EDIT_META:eyJhIjoxfQ==-->");
    QVERIFY(mallory->content->saveUserPage(QStringLiteral("evil"), QStringLiteral("Evil"),
        QStringLiteral("<p onclick=\"steal()\">hi</p><script>steal()</script>") + meta
            + QStringLiteral("<!--x-->"),
        QStringLiteral("html"), QJsonArray()));
    // One byte above the limit, and below it a text of exactly the limit. The letter takes one
    // byte in UTF-8, so characters and bytes are the same number.
    const QString huge = QString(PageResponseReceiver::MaximumContentBytes + 1, QLatin1Char('a'));
    const QString exact = QString(PageResponseReceiver::MaximumContentBytes, QLatin1Char('a'));
    QVERIFY(
        mallory->content->saveUserPage(QStringLiteral("huge"), QStringLiteral("Huge"), huge, QString(), {}));
    QVERIFY(mallory->content->saveUserPage(
        QStringLiteral("exact"), QStringLiteral("Exact"), exact, QString(), {}));

    QSignalSpy pages(&bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    QSignalSpy plain(&bob->messages->receiver(), &PageResponseReceiver::peerPageContentReceived);
    // Asked for in this order so that "exact" follows "huge". Pages are handed on in the order of
    // their answers, so once "exact" is there, "huge" has been dropped and is not just slow.
    bob->messages->receiver().requestPeerPageContent(Mallory, QStringLiteral("evil"));
    bob->messages->receiver().requestPeerPageContent(Mallory, QStringLiteral("huge"));
    bob->messages->receiver().requestPeerPageContent(Mallory, QStringLiteral("exact"));
    QTRY_COMPARE(pages.size(), 2);
    // Every accepted page is announced by both signals, so neither may fire for the dropped one.
    QCOMPARE(plain.size(), 2);
    // The handler attribute, the script and the plain comment are gone. The stored page had no
    // line feed before the metadata comment; the one expected here is put in on the way.
    QCOMPARE(pages.at(0).first().value<PageResponseReceiver::ReceivedPage>().content,
        QStringLiteral("<p>hi</p>\n") + meta);
    QCOMPARE(pages.at(1).first().value<PageResponseReceiver::ReceivedPage>().pageId, QStringLiteral("exact"));
}

// A page that ends in its edit metadata comment after a line feed, as its editor's node keeps
// it, is handed on laid out the same: the comment stands aside from the sanitiser with its line
// feed and comes back with it, and nothing is added.
void TestPageMessages::theCommentComesBackAsItWasLaidOut()
{
    Node* bob = m_nodesByUser.value(Bob);
    Node* mallory = m_nodesByUser.value(Mallory);
    // Here the line feed already stands before the comment. The result must be equal to this text,
    // so no second one may be added.
    const QString kept = QStringLiteral("<p>kept</p>\n<!--ZN_EDIT_META:eyJhIjoxfQ==-->");
    QVERIFY(mallory->content->saveUserPage(QStringLiteral("kept"), QStringLiteral("Kept"), kept, QStringLiteral("html"), {}));
    QSignalSpy pages(&bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    bob->messages->receiver().requestPeerPageContent(Mallory, QStringLiteral("kept"));
    QTRY_COMPARE(pages.size(), 1);
    QCOMPARE(pages.first().first().value<PageResponseReceiver::ReceivedPage>().content, kept);
}

void TestPageMessages::longPagesAreHandedOnInTheirOrder()
{
    // Long pages are sanitised on workers, short ones at once while none waits: whichever way,
    // every page is handed on sanitised and in the order its answer came.
    Node* bob = m_nodesByUser.value(Bob);
    Node* mallory = m_nodesByUser.value(Mallory);
    QStringList ids;
    // Pages 2, 5, 8 and 11 stay short. The others get 800 paragraphs of 25 characters for each
    // step of the count: 20000 characters for page 0, 40000 for page 1 and 220000 for page 10.
    for (int page = 0; page < 12; ++page) {
        const QString id = QStringLiteral("p%1").arg(page);
        QString html = QStringLiteral("<p onclick=\"steal()\">%1</p><script>steal()</script>").arg(id);
        if (page % 3 != 2) {
            html += QStringLiteral("<p>rose <b>garden</b></p>").repeated(800 * (page + 1));
        }
        QVERIFY(mallory->content->saveUserPage(id, id, html, QStringLiteral("html"), QJsonArray()));
        ids.append(id);
    }
    QSignalSpy pages(&bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    // All requests go out before the event loop runs again, so short pages arrive while longer
    // ones before them are still being worked on. Page 2, for instance, must wait for pages 0 and
    // 1.
    for (const QString& id : ids) {
        bob->messages->receiver().requestPeerPageContent(Mallory, id);
    }
    // Shows that some pages really went to the workers. Had all of them been handed on at once,
    // the order would hold by itself and the test would prove nothing.
    QVERIFY(pages.size() < ids.size());
    QTRY_COMPARE(pages.size(), ids.size());
    for (int index = 0; index < ids.size(); ++index) {
        const auto page = pages.at(index).first().value<PageResponseReceiver::ReceivedPage>();
        QCOMPARE(page.pageId, ids.at(index));
        // The opening tag comes without its handler, and the id in it ties the content to the
        // right page, not only the id field.
        QVERIFY(page.content.startsWith(QStringLiteral("<p>%1</p>").arg(ids.at(index))));
        QVERIFY(!page.content.contains(QStringLiteral("script")));
        QVERIFY(!page.content.contains(QStringLiteral("onclick")));
    }
}

void TestPageMessages::answersAreTakenOnlyForOutstandingRequests()
{
    Node* bob = m_nodesByUser.value(Bob);
    PageResponseReceiver& receiver = bob->messages->receiver();
    QSignalSpy pages(&receiver, &PageResponseReceiver::pageReceived);
    QSignalSpy lists(&receiver, &PageResponseReceiver::peerPageListReceived);
    // Both messages name Alice as their sender. They are sent below over Mallory's and over
    // Alice's connection, so only the peer that delivers them differs.
    const QJsonObject pushed { { "type", "page_content_response" }, { "peerId", Alice },
        { "pageName", "pub" }, { "pageId", "pub" }, { "content", "<p>pushed</p>" } };
    const QJsonObject pushedList { { "type", "page_list_response" }, { "peerId", Alice },
        { "pageList", QJsonArray { "fake" } } };

    // Nothing has been asked for yet, so both answers are dropped without a signal.
    bob->messages->handle(m_network.peer(Mallory), pushed);
    bob->messages->handle(m_network.peer(Mallory), pushedList);
    QCOMPARE(pages.size() + lists.size(), 0);

    // Asked of Alice: Mallory still cannot answer in her place, and Alice's answer is taken once.
    m_network.silent.insert(Alice);
    // Alice takes the request but is silent, so it stays open and the answers can be delivered by
    // hand.
    receiver.requestPeerPageContent(Alice, QStringLiteral("pub"));
    receiver.requestPeerPageList(Alice);
    QCOMPARE(receiver.outstandingRequestCount(), 2);
    bob->messages->handle(m_network.peer(Mallory), pushed);
    bob->messages->handle(m_network.peer(Mallory), pushedList);
    QCOMPARE(pages.size() + lists.size(), 0);
    bob->messages->handle(m_network.peer(Alice), pushed);
    // The first answer closed the request. The same message once more finds none open and is
    // ignored, which leaves one page in the count.
    bob->messages->handle(m_network.peer(Alice), pushed);
    QCOMPARE(pages.size(), 1);

    // An answer after its request has expired is not taken either.
    receiver.setRequestLifetimeMs(1);
    receiver.requestPeerPageContent(Alice, QStringLiteral("pub"));
    // Ten milliseconds are well beyond the lifetime of one set for this request.
    QTest::qWait(10);
    bob->messages->handle(m_network.peer(Alice), pushed);
    QCOMPARE(pages.size(), 1);
    // The list request was made before the lifetime was shortened and is not ended by it, while
    // the expired page request no longer counts.
    QCOMPARE(receiver.outstandingRequestCount(), 1); // the list request, still waiting
}

void TestPageMessages::namesAreRememberedPerSourceAndCommunity()
{
    Node* alice = m_nodesByUser.value(Alice);
    Node* bob = m_nodesByUser.value(Bob);
    // Has the same name as Alice's public user page but another id, so a memory kept by name alone
    // would mix up "pub" and "cp".
    QVERIFY(alice->content->saveCommunityPage(QStringLiteral("club"), QStringLiteral("cp"),
        QStringLiteral("Public page"), QStringLiteral("x"), QStringLiteral("html")));
    alice->messages->responder().setCommunityAccessCheck([](const QString&, const QString&) { return true; });
    bob->messages->receiver().requestPeerPageList(Alice);
    // Fetched after the user's list: if both went into one memory, this answer would overwrite the
    // id for "Public page", and the check below would find "cp" in place of "pub".
    bob->messages->receiver().requestCommunityPageList(Alice, QStringLiteral("club"));
    QCOMPARE(bob->messages->receiver().peerPageIds(Alice).value(QStringLiteral("Public page")),
        QStringLiteral("pub"));
    QCOMPARE(bob->messages->receiver()
                 .peerPageIds(Alice, QStringLiteral("club"))
                 .value(QStringLiteral("Public page")),
        QStringLiteral("cp"));
    QVERIFY(bob->messages->receiver()
                .peerPageModifiedTimes(Alice)
                .value(QStringLiteral("Public page"))
                .isValid());

    // The content request turns the name into the id its own list gave.
    QSignalSpy pages(&bob->messages->receiver(), &PageResponseReceiver::pageReceived);
    // No community is given, so the name is looked up among Alice's own pages and has to lead to
    // "pub".
    bob->messages->receiver().requestPeerPageContent(Alice, QStringLiteral("Public page"));
    QCOMPARE(pages.size(), 1);
    QCOMPARE(pages.first().first().value<PageResponseReceiver::ReceivedPage>().pageId, QStringLiteral("pub"));
}

void TestPageMessages::onlyImagesOfTheImagesFolderBecomeAttachments()
{
    Node* alice = m_nodesByUser.value(Alice);
    // The path that addNode() sets as Alice's images folder.
    const QString images = m_directory->path() + QStringLiteral("/images-alice");
    const QString elsewhere = m_directory->path() + QStringLiteral("/private");
    QVERIFY(QDir().mkpath(images) && QDir().mkpath(elsewhere));
    // The extension in capitals checks that image files are recognised whatever the case of their
    // ending.
    QVERIFY(ZirovaTest::writeFileBytes(images + QStringLiteral("/cat.PNG"), "png"));
    QVERIFY(ZirovaTest::writeFileBytes(elsewhere + QStringLiteral("/id.png"), "secret"));
    // The link lies in the images folder but leads to a file outside it. Judged by its path alone
    // it would be let through, and the private file would be sent.
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/id.png"), images + QStringLiteral("/link.png")));
    // Four references: an image in the folder, a file outside it in single quotes, the link, and a
    // web address. Both uses of %1 are filled by the first argument.
    const QString html
        = QStringLiteral("<img src=\"%1/cat.PNG\"><img src='%2/id.png'><img src=\"%1/link.png\">"
                         "<img src=\"https://x/y.png\">")
              .arg(images, elsewhere);
    QVERIFY(
        alice->content->saveUserPage(QStringLiteral("pics"), QStringLiteral("Pics"), html, QString(), {}));

    const QJsonObject ask { { "targetPeer", Alice }, { "pageName", "Pics" }, { "pageId", "pics" } };
    // The second round asks for the same page again; the attachment made in the first has to be
    // used again and not be added a second time.
    for (int round = 0; round < 2; ++round) {
        const QList<QJsonObject> answers
            = alice->messages->handle(m_network.peer(Bob), request("page_content_request", Bob, ask));
        QCOMPARE(answers.size(), 1);
        const QJsonArray attachments = answers.first().value("attachments").toArray();
        // Only cat.PNG qualifies. The other three references are left alone and produce no
        // attachment.
        QCOMPARE(attachments.size(), 1);
        const QJsonObject attachment = attachments.first().toObject();
        // The summary carries the checksums a receiver verifies the file by.
        QCOMPARE(attachment.keys(),
            (QStringList { "chunkSha256", "fileId", "fileName", "mimeType", "sha256", "sizeBytes", "type" }));
        const QString content = answers.first().value("content").toString();
        // In the answer the local path is replaced by an address made from the attachment's id, by
        // which the receiver can find the file it fetches.
        QVERIFY(content.contains(
            QStringLiteral("src=\"zirova-image://%1\"").arg(attachment.value("fileId").toString())));
        // References that were refused stay in the text as they were written; only the files
        // behind them are held back.
        QVERIFY(content.contains(elsewhere + QStringLiteral("/id.png")));
        QVERIFY(content.contains(images + QStringLiteral("/link.png")));
    }
    // Still one after two answers.
    QCOMPARE(alice->attachments->getAttachments(QStringLiteral("pics")).size(), 1);
    // The rewritten addresses exist only in the answers. The stored page keeps the paths its owner
    // wrote.
    QCOMPARE(alice->content->loadUserPage(QStringLiteral("pics")), html);
}

ZIROVA_TEST_GUILESS_MAIN(TestPageMessages)
#include "tst_pagemessages.moc"
