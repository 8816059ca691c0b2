/*
 * Drives a pages window in this process against two other nodes of a network lab, and checks what
 * it shows, stores or refuses when a share code is opened. One set of content, attachment,
 * transfer, transport and message objects is built at the start and shared by the tests, while the
 * window and its scripted prompts are renewed around each test. A test usually has Alice store a
 * page by command, opens a code made with her id, and then waits for a dialog or a prompt. Stored
 * pages and files outlive a test, so the tests use different page ids.
 */
#include "ui/pages/pageswindow.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentmanager.h"
#include "content/networkpagetransport.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "content/pagesharehelper.h"
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "loopbacknode.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "scriptedpageprompts.h"
#include "testclip.h"
#include "ui/content/attachmentdownloadwidget.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/content/videoplayerwidget.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using ZirovaTest::fixtureUserId;

// The pages window of this process, as Bob's node inside a lab of network namespaces, against
// Alice and Carol as real node processes: Bob opens Alice's share links over the real peer
// sessions, and the page and its files arrive in the window's dialog.
class TestPagesWindowNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sharedPageArrivesWithItsFiles();
    void sharedVideoPlaysOnTheReceivingNode();
    void privatePageTimesOut();
    void anotherNodesAnswerIsIgnored();
    void refusingSafetyProfileBlocksThePage();

private:
    // The indexes follow the order of the names passed to start() in initTestCase: "alice" is 0
    // and "carol" is 1. Reordering that list would swap the two nodes here.
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& carol() { return m_network->node(1); }
    // The owner in the code is Alice in every case, whichever page is named. The title travels in
    // the code itself, which is how privatePageTimesOut can expect 'Diary' and Alice in the prompt
    // for a page that never arrives.
    QString codeFor(const QString& pageId, const QString& title) const
    {
        return PageShareHelper::generatePageShareCode(pageId, title, m_aliceId, QStringLiteral("Alice"));
    }

    std::unique_ptr<HarnessNetwork> m_network;
    QString m_aliceId;
    QString m_carolId;

    // Bob's node, composed as the main window composes it.
    std::unique_ptr<LoopbackNode> m_bob;
    // Holds the pages, the transfers and the generated clip. cleanupTestCase leaves it alone, so
    // the directory goes with the test object, after the managers that write into it.
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<ContentManager> m_content;
    std::unique_ptr<PageAttachmentManager> m_attachments;
    std::unique_ptr<AttachmentTransferManager> m_transfers;
    std::unique_ptr<NetworkPageTransport> m_transport;
    std::unique_ptr<PageMessages> m_messages;

    std::unique_ptr<PagesWindow> m_window;
    // The window keeps the address of this member, so init assigns a new value to it instead of
    // making a new object. Members are destroyed in reverse order, which would take the prompts
    // before the window, had cleanup not dropped the window already.
    ScriptedPagePrompts m_prompts;
};

// Builds the lab from the bottom up: node processes, Bob's node, verified sessions, then the
// objects above them. Each layer gets pointers to the ones before it, so the steps can't be
// reordered freely.
void TestPagesWindowNetwork::initTestCase()
{
    // The page's videos play through Qt's FFmpeg media backend.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QString reason;
    // A skip here keeps the test functions from running, but Qt still calls cleanupTestCase, with
    // the pointers still empty.
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "alice", "carol" }, &error), qPrintable(error));
    m_aliceId = fixtureUserId("alice");
    m_carolId = fixtureUserId("carol");
    // Alice's ledger knows Bob, so his session is verified and he is answered as himself.
    QVERIFY(alice().command("register", { { "account", "bob" } }).value("ok").toBool());

    // This process becomes one more host of the lab, and Bob's node listens there.
    QString address;
    QVERIFY2(m_network->joinAsHost(&address, &error), qPrintable(error));
    m_bob = std::make_unique<LoopbackNode>(QStringLiteral("bob"));
    // These calls only start the connections; the waits below tell whether they came about. Both
    // links are needed, as Carol must be able to send to Bob in anotherNodesAnswerIsIgnored.
    m_bob->manager().connectToPeer(alice().address(), HarnessNetwork::DefaultPort, m_aliceId);
    m_bob->manager().connectToPeer(carol().address(), HarnessNetwork::DefaultPort, m_carolId);
    QVERIFY(m_bob->waitForPeer(m_aliceId, true, 15000));
    QVERIFY(m_bob->waitForPeer(m_carolId, true, 15000));
    // Bob seeing Alice as connected says nothing about her view of him. This waits on her side
    // too, since she decides there whether to answer his page requests.
    QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice(), "bob"), qPrintable(alice().diagnostics()));

    m_home = std::make_unique<QTemporaryDir>();
    m_content = std::make_unique<ContentManager>();
    // Must come before getSaveLocation() is read for the attachments below, so that pages and
    // their files share one directory inside the temporary home and stay out of the user's own
    // data.
    m_content->setSaveLocation(m_home->filePath(QStringLiteral("pages")));
    m_content->setCurrentUserId(m_bob->userId());
    m_attachments = std::make_unique<PageAttachmentManager>();
    m_attachments->setDataDirectory(m_content->getSaveLocation());
    m_transfers = std::make_unique<AttachmentTransferManager>();
    m_transfers->setNetworkManager(&m_bob->manager());
    m_transfers->setAttachmentManager(m_attachments.get());
    m_transfers->setTransferDirectory(m_home->filePath(QStringLiteral("transfers")));
    m_transport = std::make_unique<NetworkPageTransport>(&m_bob->manager());
    m_messages = std::make_unique<PageMessages>(m_transport.get(), m_content.get(), nullptr, m_transfers.get());
    // Needs the finished PageMessages object, because from here on page messages that reach Bob's
    // manager are handed to it.
    NetworkPageTransport::registerHandlers(&m_bob->manager(), m_messages.get());
}

void TestPagesWindowNetwork::cleanupTestCase()
{
    // The objects go in the reverse order of their building. The window comes first because it was
    // given pointers to nearly everything below; the network goes last, after Bob's node has left
    // it. Resetting an empty pointer does nothing, so this also works after a skipped start.
    m_window.reset();
    m_messages.reset();
    m_transport.reset();
    m_transfers.reset();
    m_attachments.reset();
    m_content.reset();
    m_bob.reset();
    m_network.reset();
}

void TestPagesWindowNetwork::init()
{
    // Clears what the previous test recorded, so that m_prompts.last() can't match an old prompt.
    // It has to happen before the new window is given the address.
    m_prompts = ScriptedPagePrompts();
    m_window = std::make_unique<PagesWindow>(m_content.get());
    m_window->setPrompts(&m_prompts);
    m_window->setNetworkManager(&m_bob->manager());
    m_window->setPageMessages(m_messages.get(), m_transport.get());
    m_window->setAttachmentManager(m_attachments.get());
    m_window->setAttachmentTransferManager(m_transfers.get());
    // Lets every page through this hook, whatever its three strings are. The one refusal tested
    // here comes from the EnhancedContentManager set in refusingSafetyProfileBlocksThePage.
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    // Has to stay below the 10000 ms the tests wait for a request to end, or the timeout tests
    // would fail first. It also has to be long enough for Alice's answers, and for Carol's forged
    // answer and note to arrive while the request is still pending.
    m_window->setSharedPageTimeoutMs(4000);
    m_window->show();
}

void TestPagesWindowNetwork::cleanup()
{
    // Dropping the window also ends its dialogs and any request left open, while the shared
    // managers stay for the next test.
    m_window.reset();
}

void TestPagesWindowNetwork::sharedPageArrivesWithItsFiles()
{
    // Alice's page: a clip of a few chunks, one of exactly one chunk, and an empty file.
    QList<QJsonObject> files;
    // With chunks of 262144 bytes, the clip has 786439 bytes: three full chunks and a fourth of 7
    // bytes. Together the sizes cover a short last chunk, no remainder, and no data.
    for (const auto& [name, size] : { std::pair { "clip.mp4", 3 * 262144 + 7 }, std::pair { "one.bin", 262144 },
             std::pair { "empty.txt", 0 } }) {
        // files.size() grows with each pass, so the seeds are 3, 4 and 5 and the files don't share
        // one. The reply carries the file id and the hash that are compared later.
        const QJsonObject stored = alice().command("addAttachment",
            { { "pageId", "trip" }, { "name", name }, { "size", size }, { "seed", int(files.size()) + 3 } });
        QVERIFY2(!stored.value("fileId").toString().isEmpty(), qPrintable(alice().diagnostics()));
        files.append(stored);
    }
    // The page text can only be written after this, because Alice's node hands out the id when it
    // stores the file. Only the clip is named in the text; the other two files must reach Bob
    // through the page's attachment list.
    const QString clipId = files.first().value("fileId").toString();
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "trip" }, { "name", "Trip" },
                        { "content", QStringLiteral("<p>We went north.</p><img src=\"zirova-video://%1\">"
                                                    "<p>Then home.</p>")
                                         .arg(clipId) } })
                .value("ok")
                .toBool());

    m_window->openShareCode(codeFor(QStringLiteral("trip"), QStringLiteral("Trip")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->sharedPageDialog(m_aliceId, QStringLiteral("trip")), 10000);
    QDialog* dialog = m_window->sharedPageDialog(m_aliceId, QStringLiteral("trip"));
    auto* viewer = dialog->findChild<PageContentViewer*>();
    auto* panel = dialog->findChild<AttachmentDownloadWidget*>();
    QVERIFY(viewer && panel);
    QVERIFY(viewer->toPlainText().contains(QStringLiteral("We went north.")));
    for (const QJsonObject& file : std::as_const(files)) {
        // Rows must exist as soon as the dialog does, before the files have arrived.
        QVERIFY(panel->row(file.value("fileId").toString()).container);
    }

    // Every file arrives whole, byte for byte as Alice stored it, under her key; the clip's
    // placeholder becomes a player of the stored copy.
    const QString key = AttachmentTransferManager::remoteStoreKey(m_aliceId, QStringLiteral("trip"));
    for (const QJsonObject& file : std::as_const(files)) {
        const QString fileId = file.value("fileId").toString();
        QTRY_VERIFY_WITH_TIMEOUT(m_attachments->attachmentExists(key, fileId), 20000);
        QFile stored(m_attachments->getAttachmentPath(key, fileId));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(stored.readAll(), QCryptographicHash::Sha256).toHex()),
            file.value("sha256").toString());
        // The empty file must reach 100 as well, although 0 of 0 bytes gives no percentage to
        // compute.
        QTRY_COMPARE(panel->row(fileId).progressBar->value(), 100);
    }
    QTRY_COMPARE(viewer->videoPlayers().size(), 1);
    QTRY_COMPARE(viewer->videoPlayers().first()->filePath(), m_attachments->getAttachmentPath(key, clipId));
    // Files from Alice are kept under a key made of her id and the page id. Nothing may land under
    // the bare "trip", where a page of Bob's own with that id would look for its files.
    QVERIFY(m_attachments->getAttachments(QStringLiteral("trip")).isEmpty());
}

void TestPagesWindowNetwork::sharedVideoPlaysOnTheReceivingNode()
{
    if (!TestClip::isAvailable()) {
        QSKIP("ffmpeg is not installed");
    }
    // A real one-second clip on Alice's page, fetched by Bob and played in his viewer.
    QString error;
    const QString clip = TestClip::make(m_home->filePath(QStringLiteral("dawn.mp4")), 1, false, &error);
    QVERIFY2(!clip.isEmpty(), qPrintable(error));
    // Here the file is given by path instead of size and seed, so Alice's process has to see the
    // same file system as this one.
    const QJsonObject stored
        = alice().command("addAttachment", { { "pageId", "dawn" }, { "name", "dawn.mp4" }, { "source", clip } });
    const QString clipId = stored.value("fileId").toString();
    QVERIFY2(!clipId.isEmpty(), qPrintable(alice().diagnostics()));
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "dawn" }, { "name", "Dawn" },
                        { "content", QStringLiteral("<p>Boats at dawn.</p><img src=\"zirova-video://%1\">").arg(clipId) } })
                .value("ok")
                .toBool());

    m_window->openShareCode(codeFor(QStringLiteral("dawn"), QStringLiteral("Dawn")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->sharedPageDialog(m_aliceId, QStringLiteral("dawn")), 10000);
    auto* viewer = m_window->sharedPageDialog(m_aliceId, QStringLiteral("dawn"))->findChild<PageContentViewer*>();
    QVERIFY(viewer);
    const QString key = AttachmentTransferManager::remoteStoreKey(m_aliceId, QStringLiteral("dawn"));
    QTRY_VERIFY_WITH_TIMEOUT(m_attachments->attachmentExists(key, clipId), 20000);
    // The player of the stored copy, once the page is shown again with all its files.
    const QString path = m_attachments->getAttachmentPath(key, clipId);
    // Fetches the players anew on each call, because showing the page again may replace the
    // widgets. The last condition makes sure that player() is not null before the steps below use
    // it.
    const auto shown = [viewer, &path] {
        const QList<VideoPlayerWidget*> players = viewer->videoPlayers();
        return players.size() == 1 && players.first()->filePath() == path && players.first()->isPlayable()
            && players.first()->player();
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown(), 30000);
    VideoPlayerWidget* player = viewer->videoPlayers().first();
    // The clip lasts one second; asking for 900 ms instead of 1000 leaves room for a slightly
    // shorter encoded length.
    QTRY_VERIFY_WITH_TIMEOUT(player->player()->duration() >= 900, 10000);
    player->play();
    // A position above zero shows that playback really moved on, which isPlayable() alone would
    // not.
    QTRY_VERIFY_WITH_TIMEOUT(player->player()->position() > 0, 10000);
    QVERIFY(player->isPlayable());
}

// The page is private with an empty list of allowed users, so Bob is not admitted. He gets no
// refusal to read: the window learns of it only because its 4000 ms run out.
void TestPagesWindowNetwork::privatePageTimesOut()
{
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "diary" }, { "name", "Diary" }, { "content", "<p>mine</p>" },
                        { "visibility", "private" }, { "allowedUsers", QJsonArray() } })
                .value("ok")
                .toBool());
    m_window->openShareCode(codeFor(QStringLiteral("diary"), QStringLiteral("Diary")));
    QVERIFY(m_window->isSharedPageRequestPending());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isSharedPageRequestPending(), 10000);
    // Read without waiting, so the prompt must already be recorded by the time the request stops
    // being pending.
    QCOMPARE(m_prompts.last().title, QStringLiteral("Shared Page Unavailable"));
    QVERIFY(m_prompts.last().text.startsWith(QStringLiteral("The page 'Diary' did not arrive from Alice")));
    QVERIFY(!m_window->sharedPageDialog(m_aliceId, QStringLiteral("diary")));
}

void TestPagesWindowNetwork::anotherNodesAnswerIsIgnored()
{
    // Bob asks Alice for a page she does not have; Carol answers in her name.
    m_window->openShareCode(codeFor(QStringLiteral("ghost"), QStringLiteral("Ghost")));
    QVERIFY(m_window->isSharedPageRequestPending());
    // Each id in the message claims to be Alice's. Only the session it arrives on, Carol's, gives
    // it away, so the window may not go by the fields alone.
    const QJsonObject forged { { "type", "page_content_response" }, { "pageId", "ghost" },
        { "pageName", "Ghost" }, { "content", "<p>forged</p>" }, { "peerId", m_aliceId },
        { "ownerId", m_aliceId }, { "senderId", m_aliceId }, { "attachments", QJsonArray() } };
    // Counted before anything is sent, so that the wait below is for a new note and not for one
    // already received.
    const int notes = int(m_bob->notes.size());
    QVERIFY(carol().command("send", { { "peer", m_bob->userId() }, { "message", forged } }).value("sent").toBool());
    // A note sent after it arrives after it: by then the forged answer has been handled.
    QVERIFY(carol()
                .command("send", { { "peer", m_bob->userId() }, { "message", LoopbackNode::note("after") } })
                .value("sent")
                .toBool());
    QVERIFY(m_bob->waitForNotes(notes + 1, 10000));
    // Looks under both ids: the forged page may be shown neither as Alice's nor as Carol's.
    QVERIFY(!m_window->sharedPageDialog(m_aliceId, QStringLiteral("ghost")));
    QVERIFY(!m_window->sharedPageDialog(m_carolId, QStringLiteral("ghost")));
    // The forged answer must not use up the request either. It stays open for Alice until the
    // usual timeout ends it.
    QVERIFY(m_window->isSharedPageRequestPending());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isSharedPageRequestPending(), 10000);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Shared Page Unavailable"));
}

void TestPagesWindowNetwork::refusingSafetyProfileBlocksThePage()
{
    // Bob's own safety profile admits general content only.
    ContentPermissionManager permissions;
    // Declared after the permissions it points to, so it is destroyed before them at the end of
    // the test.
    EnhancedContentManager safety;
    safety.setSafetyManagers(&permissions, nullptr, nullptr);
    // The profile must carry the id of Bob's node, which is also the current user of the content
    // manager.
    QVERIFY(permissions.createUserProfile(m_bob->userId(), QStringLiteral("bob")));
    m_window->setEnhancedContentManager(&safety);
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "war" }, { "name", "War" },
                        { "content", "<p>The killer stabbed and murdered them; blood, gore and torture "
                                     "everywhere, a brutal massacre with guns and bombs.</p>" } })
                .value("ok")
                .toBool());
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "garden" }, { "name", "Garden" }, { "content", "<p>Tomatoes like sun.</p>" } })
                .value("ok")
                .toBool());

    m_window->openShareCode(codeFor(QStringLiteral("war"), QStringLiteral("War")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isSharedPageRequestPending(), 10000);
    // The title tells the two failures apart: here the page did arrive and was refused, while a
    // timeout would give "Shared Page Unavailable".
    QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
    QVERIFY(!m_window->sharedPageDialog(m_aliceId, QStringLiteral("war")));

    // The same profile lets a harmless page through.
    m_window->openShareCode(codeFor(QStringLiteral("garden"), QStringLiteral("Garden")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->sharedPageDialog(m_aliceId, QStringLiteral("garden")), 10000);
    // The window lives on until cleanup(), longer than the local managers, so the pointer is taken
    // back before they go out of scope.
    m_window->setEnhancedContentManager(nullptr);
}

ZIROVA_TEST_GUI_MAIN(TestPagesWindowNetwork)
#include "tst_pageswindownetwork.moc"
