/*
 * Runs three nodes in a test network, drives them with JSON commands, and judges attachment
 * transfer by the events they log and the files they report. The setup fills Alice's pages and
 * links the nodes once; the tests then share that network, her files and the growing event logs.
 * Typically Bob fetches a page, passes the attachments it announced to his download command and
 * waits for completion or an error. False or malformed messages are sent by hand through the same
 * commands. As the logs carry over from test to test, checks filter by page or compare counts from
 * before and after.
 */
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

// Has to equal the chunk size the nodes transfer with, as expected counts build on it: a file of 5
// * Chunk + 7 bytes must report six chunks, and chunk 1 of a file of Chunk + 1 bytes must hold a
// single byte.
constexpr qint64 Chunk = 262144;

// An empty fileId matches whichever file the event is about, which page-level events such as
// pageContent and allDownloadsComplete need. The strings are captured by value, so the matcher
// stays valid after the caller's temporaries are gone.
HarnessNode::EventMatch eventFor(const QString& event, const QString& pageId, const QString& fileId = QString())
{
    return [event, pageId, fileId](const QJsonObject& candidate) {
        return candidate.value("event").toString() == event && candidate.value("pageId").toString() == pageId
            && (fileId.isEmpty() || candidate.value("fileId").toString() == fileId);
    };
}

HarnessNode::EventMatch pageContent(const QString& pageId)
{
    return eventFor(QStringLiteral("pageContent"), pageId);
}

HarnessNode::EventMatch rawMessage(const QString& type)
{
    return [type](const QJsonObject& event) {
        return event.value("event").toString() == "message" && event.value("type").toString() == type;
    };
}

// A chunk request for the page as Alice received it (she listens for them).
HarnessNode::EventMatch chunkRequestFor(const QString& pageId)
{
    return [pageId](const QJsonObject& event) {
        return event.value("event").toString() == "message"
            && event.value("type").toString() == "attachment_chunk_request"
            && event.value("body").toObject().value("pageId").toString() == pageId;
    };
}

// Scans the log as it stands, without waiting, so it also returns events from earlier tests and
// those that waitForEvent has already reported. To prove an absence, first wait for something that
// comes later, or the event may only be late.
QList<QJsonObject> eventsOf(HarnessNode& node, const HarnessNode::EventMatch& match)
{
    QList<QJsonObject> found;
    for (const QJsonObject& event : node.events()) {
        if (match(event)) {
            found.append(event);
        }
    }
    return found;
}

// Gives an empty object when the file was not announced. Its fields then read as empty strings, so
// comparing a checksum with the owner's real one fails without a separate check.
QJsonObject announced(const QJsonArray& attachments, const QString& fileId)
{
    for (const QJsonValue& entry : attachments) {
        if (entry.toObject().value("fileId").toString() == fileId) {
            return entry.toObject();
        }
    }
    return {};
}

} // namespace

// Attachments between real nodes, each a process in a network namespace of its own: Alice
// owns a public page with files around the chunk boundaries and a page only Bob may see;
// Bob fetches them, Carol is a stranger who forges and probes.
class TestAttachmentsMultiNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test runs the slots in the order declared here, and the order matters: this test demands
    // that Bob has logged no attachment error for the page pub, while
    // hostileAnnouncementsFetchNothing later provokes errors on that very page.
    void filesArriveByteIdenticalUnderTheOwner();
    void privateFilesOnlyForAllowedViewers();
    void communityFilesOnlyForItsMembers();
    void hostileRequestsAreNotServed();
    void forgedResponsesFromAnotherNodeAreIgnored();
    void damagedChunksEndTheFileUnkept_data();
    void damagedChunksEndTheFileUnkept();
    void hostileAnnouncementsFetchNothing_data();
    void hostileAnnouncementsFetchNothing();

private:
    // The index is the position of the name in the list given to start() in initTestCase.
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }
    HarnessNode& carol() { return m_network->node(2); }
    // Adds a file of pseudo-random bytes to one of Alice's pages; its store entry.
    QJsonObject addFile(const QString& pageId, const QString& name, qint64 size, int seed);
    // Bob asks Alice for the page and returns the attachments it announced.
    QJsonArray bobFetchesPage(const QString& pageName, const QString& pageId);
    QStringList bobsAttachmentFiles();
    // Carol asks Alice for chunks 0 and 1 of a file, in a community's name when one is given.
    bool carolAsks(const QString& pageId, const QString& fileId, const QString& communityId = QString());

    std::unique_ptr<HarnessNetwork> m_network;
    QString m_aliceId;
    // Holds the store entries in the order of the size table in initTestCase, and tests pick by
    // position: first() is the empty file, at(1) the one-byte file, at(4) the file of Chunk + 1
    // bytes, last() the clip. Reordering the table breaks them.
    QList<QJsonObject> m_publicFiles;
    // Chunk + 100 bytes long, so chunks 0 and 1, which Carol's requests name, both exist and a
    // missing answer means refusal.
    QJsonObject m_privateFile;
    QJsonObject m_slowFile;
};

void TestAttachmentsMultiNode::initTestCase()
{
    QString reason;
    // QSKIP in this slot skips the tests of the whole class. The network pointer then stays null,
    // which the reset() in cleanupTestCase accepts.
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "alice", "bob", "carol" }, &error), qPrintable(error));
    m_aliceId = fixtureUserId("alice");

    QVERIFY(alice()
                .command("savePage", { { "pageId", "pub" }, { "name", "Public page" }, { "content", "<p>files</p>" } })
                .value("ok")
                .toBool());
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "priv" }, { "name", "For Bob" }, { "content", "<p>secret</p>" },
                        { "visibility", "private" }, { "allowedUsers", QJsonArray { fixtureUserId("bob") } } })
                .value("ok")
                .toBool());
    QVERIFY(alice()
                .command("savePage", { { "pageId", "slow" }, { "name", "Slow page" }, { "content", "<p>big</p>" } })
                .value("ok")
                .toBool());
    // Covers the chunk count at its edges: 0 bytes need no chunk; 1, Chunk - 1 and Chunk need one;
    // Chunk + 1 needs two, with a single byte in the second; 5 * Chunk + 7 needs six.
    const QList<QPair<QString, qint64>> sizes = { { "empty.txt", 0 }, { "one.bin", 1 },
        { "under.bin", Chunk - 1 }, { "exact.bin", Chunk }, { "over.bin", Chunk + 1 }, { "clip.mp4", 5 * Chunk + 7 } };
    int seed = 1;
    for (const auto& [name, size] : sizes) {
        const QJsonObject entry = addFile("pub", name, size, seed++);
        QVERIFY2(!entry.value("fileId").toString().isEmpty(), qPrintable(alice().diagnostics()));
        m_publicFiles.append(entry);
    }
    m_privateFile = addFile("priv", "secret.bin", Chunk + 100, 99);
    m_slowFile = addFile("slow", "slow.bin", 6 * Chunk, 77);
    QVERIFY(!m_privateFile.value("fileId").toString().isEmpty());

    bob().command("transferSettings", { { "stallMs", 300 } });
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY2(HarnessNetwork::connect(carol(), "carol", alice(), "alice"), qPrintable(carol().diagnostics()));
    // Carol needs this link because forgedResponsesFromAnotherNodeAreIgnored has her send chunks
    // to Bob directly.
    QVERIFY2(HarnessNetwork::connect(carol(), "carol", bob(), "bob"), qPrintable(carol().diagnostics()));
    // The refusal tests count the chunk responses in Carol's log, and other tests read Bob's
    // request id and community id from the requests in Alice's.
    carol().command("listen", { { "type", "attachment_chunk_response" } });
    alice().command("listen", { { "type", "attachment_chunk_request" } });
}

void TestAttachmentsMultiNode::cleanupTestCase()
{
    m_network.reset();
}

QJsonObject TestAttachmentsMultiNode::addFile(const QString& pageId, const QString& name, qint64 size, int seed)
{
    return alice().command(
        "addAttachment", { { "pageId", pageId }, { "name", name }, { "size", size }, { "seed", seed } });
}

// The request goes out by name while the answer is recognised by id; callers pass the same string
// for both. A timeout after ten seconds and a page without attachments both give an empty array,
// so compare the size where that matters.
QJsonArray TestAttachmentsMultiNode::bobFetchesPage(const QString& pageName, const QString& pageId)
{
    bob().command("requestPageContent", { { "peer", m_aliceId }, { "pageName", pageName } });
    QJsonObject page;
    if (!bob().waitForEvent(pageContent(pageId), 10000, &page)) {
        return {};
    }
    return page.value("attachments").toArray();
}

QStringList TestAttachmentsMultiNode::bobsAttachmentFiles()
{
    QStringList files;
    for (const QJsonValue& file : bob().command("dataFiles").value("files").toArray()) {
        files.append(file.toString());
    }
    return files;
}

void TestAttachmentsMultiNode::filesArriveByteIdenticalUnderTheOwner()
{
    const QJsonArray attachments = bobFetchesPage("pub", "pub");
    QCOMPARE(attachments.size(), m_publicFiles.size());
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", "pub" }, { "attachments", attachments } });
    QVERIFY2(bob().waitForEvent(eventFor("allDownloadsComplete", "pub"), 20000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));

    for (const QJsonObject& file : std::as_const(m_publicFiles)) {
        const QString fileId = file.value("fileId").toString();
        // Ties the announcement to Alice's own record. The stored copy is compared with that same
        // record below, and not only with what Bob was told.
        QVERIFY(announced(attachments, fileId).value("sha256").toString() == file.value("sha256").toString());
        const QJsonObject stored = bob().command(
            "storedAttachment", { { "pageId", "pub" }, { "ownerId", m_aliceId }, { "fileId", fileId } });
        QVERIFY2(stored.value("exists").toBool(), qPrintable(file.value("fileName").toString()));
        QCOMPARE(stored.value("size").toInteger(), file.value("sizeBytes").toInteger());
        QCOMPARE(stored.value("sha256").toString(), file.value("sha256").toString());
        QVERIFY(!eventsOf(bob(), eventFor("attachmentComplete", "pub", fileId)).isEmpty());
        // Another user's files never land among the user's own pages.
        QVERIFY(!bob().command("storedAttachment", { { "pageId", "pub" }, { "fileId", fileId } })
                     .value("exists")
                     .toBool());
    }
    QVERIFY(eventsOf(bob(), eventFor("attachmentError", "pub")).isEmpty());

    // The six-chunk clip reports its chunks one by one and becomes playable before the end.
    const QString clipId = m_publicFiles.last().value("fileId").toString();
    const QList<QJsonObject> progress = eventsOf(bob(), eventFor("attachmentProgress", "pub", clipId));
    QCOMPARE(progress.size(), 6);
    // Percent counts chunks and rounds down: 1 of 6 is 16.67 and gives 16. Counted in bytes it
    // would be 262144 of 1310727, which gives 19.
    QCOMPARE(progress.first().value("percent").toInt(), 16);
    QCOMPARE(progress.last().value("percent").toInt(), 100);
    QCOMPARE(progress.last().value("received").toInteger(), 5 * Chunk + 7);
    QJsonObject playable;
    // The download is over by now, so this picks the event out of what was already logged. Its
    // path must lie in the transfer folder, which shows that the file offered for playing is the
    // one still being received and not the stored one.
    QVERIFY(bob().waitForEvent(eventFor("attachmentPlayable", "pub", clipId), 1000, &playable));
    QVERIFY(playable.value("path").toString().startsWith(bob().command("transferFolder").value("path").toString()));
    // The empty file finished without a chunk and nothing is left behind.
    QCOMPARE(eventsOf(bob(), eventFor("attachmentProgress", "pub", m_publicFiles.first().value("fileId").toString()))
                 .size(),
        0);
    QCOMPARE(bob().command("dataFiles").value("transfers").toArray().size(), 0);

    // Asked again, every file is already there: no chunk is requested.
    const int servedBefore = int(eventsOf(alice(), HarnessNode::eventOfType("chunksServed")).size());
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", "pub" }, { "attachments", attachments } });
    // Has to be a second event: the wait above already took the first, and waitForEvent is relied
    // on not to report one twice.
    QVERIFY(bob().waitForEvent(eventFor("allDownloadsComplete", "pub"), 5000));
    QCOMPARE(int(eventsOf(alice(), HarnessNode::eventOfType("chunksServed")).size()), servedBefore);
}

void TestAttachmentsMultiNode::privateFilesOnlyForAllowedViewers()
{
    const QString fileId = m_privateFile.value("fileId").toString();
    const QJsonArray attachments = bobFetchesPage("priv", "priv");
    QCOMPARE(attachments.size(), 1);
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", "priv" }, { "attachments", attachments } });
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "priv", fileId), 10000), qPrintable(alice().diagnostics()));

    // Carol, claiming to be Bob in the message, gets nothing of the private page, while the
    // public file asked for after it is answered (answers come in order).
    const QString bobId = fixtureUserId("bob");
    // Carol's node sends the message while senderId names Bob. Alice has to judge by the peer the
    // message came from; if she went by the field, the private chunks would be sent.
    const auto ask = [&](const QString& pageId, const QString& file) {
        return carol()
            .command("send",
                { { "peer", m_aliceId },
                    { "message",
                        QJsonObject { { "type", "attachment_chunk_request" }, { "pageId", pageId }, { "fileId", file },
                            { "requestId", 7 }, { "chunkIndices", QJsonArray { 0, 1 } }, { "senderId", bobId },
                            { "targetPeerId", m_aliceId } } } })
            .value("sent")
            .toBool();
    };
    // The order is the proof: were the private request answered, its response would arrive first
    // and the page id check below would find priv.
    QVERIFY(ask("priv", fileId));
    QVERIFY(ask("pub", m_publicFiles.at(1).value("fileId").toString()));
    QJsonObject answer;
    QVERIFY2(carol().waitForEvent(rawMessage("attachment_chunk_response"), 10000, &answer),
        qPrintable(alice().diagnostics()));
    QCOMPARE(answer.value("body").toObject().value("pageId").toString(), QStringLiteral("pub"));
    // Chunks 0 and 1 were asked for, but one.bin has one byte and so only chunk 0; a single answer
    // with one byte is right.
    QCOMPARE(QByteArray::fromBase64(answer.value("body").toObject().value("data").toString().toLatin1()).size(), 1);
    QVERIFY(!carol().waitForEvent(rawMessage("attachment_chunk_response"), 300));
}

// Names Carol truthfully as the sender, unlike the lambda in privateFilesOnlyForAllowedViewers, so
// that only her rights are tested. The result says that the message was sent, not that it was
// answered.
bool TestAttachmentsMultiNode::carolAsks(const QString& pageId, const QString& fileId, const QString& communityId)
{
    QJsonObject message { { "type", "attachment_chunk_request" }, { "pageId", pageId }, { "fileId", fileId },
        { "requestId", 11 }, { "chunkIndices", QJsonArray { 0, 1 } }, { "senderId", fixtureUserId("carol") },
        { "targetPeerId", m_aliceId } };
    if (!communityId.isEmpty()) {
        message.insert("communityId", communityId);
    }
    return carol().command("send", { { "peer", m_aliceId }, { "message", message } }).value("sent").toBool();
}

void TestAttachmentsMultiNode::communityFilesOnlyForItsMembers()
{
    // Alice's node holds a page of the garden community with a file; it knows Bob as a
    // member of the garden and Carol as a member of another community only.
    QVERIFY(alice()
                .command("saveCommunityPage",
                    { { "communityId", "garden" }, { "pageId", "beds" }, { "name", "Beds" },
                        { "content", "<p>plan</p>" } })
                .value("ok")
                .toBool());
    // Membership is recorded on Alice's node, the one that answers the requests. Carol gets a
    // community of her own, so that belonging to some community can be told apart from belonging
    // to the right one.
    alice().command("joinCommunity", { { "communityId", "garden" }, { "userId", fixtureUserId("bob") } });
    alice().command("joinCommunity", { { "communityId", "shed" }, { "userId", fixtureUserId("carol") } });
    const QJsonObject file = addFile("beds", "plan.bin", Chunk + 3, 55);
    const QString fileId = file.value("fileId").toString();
    QVERIFY(!fileId.isEmpty());

    // Bob fetches the page as the community's and then its file, kept under the page.
    bob().command("requestPageContent", { { "peer", m_aliceId }, { "communityId", "garden" }, { "pageId", "beds" } });
    QJsonObject page;
    QVERIFY2(bob().waitForEvent(pageContent("beds"), 10000, &page), qPrintable(alice().diagnostics()));
    const QJsonArray attachments = page.value("attachments").toArray();
    QCOMPARE(attachments.size(), 1);
    // The community id goes with the download too, because Bob's node has to repeat it in its
    // chunk requests; this is checked in Alice's log below.
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", "beds" }, { "communityId", "garden" }, { "attachments", attachments } });
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "beds", fileId), 10000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));
    // No ownerId is given: a community page's file is found under the page itself, whereas a file
    // of another user's page has to be looked up with its owner.
    const QJsonObject stored = bob().command("storedAttachment", { { "pageId", "beds" }, { "fileId", fileId } });
    QVERIFY(stored.value("exists").toBool());
    QCOMPARE(stored.value("sha256").toString(), file.value("sha256").toString());
    const QList<QJsonObject> requests = eventsOf(alice(), chunkRequestFor("beds"));
    QVERIFY(!requests.isEmpty());
    QCOMPARE(requests.last().value("body").toObject().value("communityId").toString(), QStringLiteral("garden"));

    // Carol gets nothing of it: not in the garden's name, not in her own community's, not
    // as a user's page; nor a user's private page in her community's name. The public file
    // asked for last is answered (answers come in order), so the others were refused.
    const int before = int(eventsOf(carol(), rawMessage("attachment_chunk_response")).size());
    QVERIFY(carolAsks("beds", fileId, "garden"));
    QVERIFY(carolAsks("beds", fileId, "shed"));
    QVERIFY(carolAsks("beds", fileId));
    QVERIFY(carolAsks("priv", m_privateFile.value("fileId").toString(), "shed"));
    QVERIFY(carolAsks("pub", m_publicFiles.at(1).value("fileId").toString()));
    QJsonObject answer;
    QVERIFY2(carol().waitForEvent(rawMessage("attachment_chunk_response"), 10000, &answer),
        qPrintable(alice().diagnostics()));
    QVERIFY(!carol().waitForEvent(rawMessage("attachment_chunk_response"), 300));
    const QList<QJsonObject> answers = eventsOf(carol(), rawMessage("attachment_chunk_response"));
    QCOMPARE(int(answers.size()), before + 1);
    QCOMPARE(answers.last().value("body").toObject().value("pageId").toString(), QStringLiteral("pub"));
}

void TestAttachmentsMultiNode::hostileRequestsAreNotServed()
{
    // This file has Chunk + 1 bytes: index 0 is a full chunk, index 1 holds one byte and index 2
    // is already out of range.
    const QString publicId = m_publicFiles.at(4).value("fileId").toString();
    const auto ask = [&](const QJsonObject& fields) {
        QJsonObject message { { "type", "attachment_chunk_request" }, { "pageId", "pub" }, { "fileId", publicId },
            { "requestId", 9 }, { "chunkIndices", QJsonArray { 0 } }, { "senderId", fixtureUserId("carol") } };
        // insert() replaces a key that is present, so a call changes just the named field of an
        // otherwise proper request, and a refusal can be put down to that field.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            message.insert(it.key(), it.value());
        }
        carol().command("send", { { "peer", m_aliceId }, { "message", message } });
    };
    const int before = int(eventsOf(carol(), rawMessage("attachment_chunk_response")).size());
    ask({ { "pageId", "../pub" } });
    ask({ { "pageId", "pub/../priv" } });
    ask({ { "fileId", "../../attachments.json" } });
    // The nine indices are all valid for this file, so the length of the list is the only ground
    // for refusal.
    ask({ { "chunkIndices", QJsonArray { 0, 1, 0, 1, 0, 1, 0, 1, 0 } } }); // more than 8
    ask({ { "chunkIndices", QJsonArray { -1, 1e300, 2, "0" } } });           // none in range
    // Then one sound request with a repeated index: exactly one answer per distinct chunk.
    ask({ { "chunkIndices", QJsonArray { 1, 0, 1 } } });
    QJsonObject answer;
    QVERIFY(carol().waitForEvent(rawMessage("attachment_chunk_response"), 10000, &answer));
    QVERIFY(carol().waitForEvent(rawMessage("attachment_chunk_response"), 10000));
    QVERIFY(!carol().waitForEvent(rawMessage("attachment_chunk_response"), 300));
    QCOMPARE(int(eventsOf(carol(), rawMessage("attachment_chunk_response")).size()), before + 2);
    QCOMPARE(answer.value("body").toObject().value("chunkIndex").toInt(), 1);
    QCOMPARE(answer.value("body").toObject().value("size").toInt(), 1);
    QCOMPARE(answer.value("body").toObject().value("targetPeerId").toString(), fixtureUserId("carol"));
}

void TestAttachmentsMultiNode::forgedResponsesFromAnotherNodeAreIgnored()
{
    // Alice serves slowly, so that the download is under way while Carol forges chunks of it
    // with the download's own request id.
    alice().command("transferSettings", { { "serveBurst", 2 }, { "serveRate", 4 } });
    const QString fileId = m_slowFile.value("fileId").toString();
    const QJsonArray attachments = bobFetchesPage("slow", "slow");
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", "slow" }, { "attachments", attachments } });
    QJsonObject request;
    // Bob's request went to Alice and not to Carol, so its id is read from Alice's log. The test
    // passes it on so that a wrong id cannot be the reason why the forged chunks fail.
    QVERIFY(alice().waitForEvent(chunkRequestFor("slow"), 10000, &request));
    const qint64 requestId = request.value("body").toObject().value("requestId").toInteger();
    // Covers the whole file with chunks of full size, the right ids and Alice as senderId. Apart
    // from the bytes, only the node they come from differs from a true answer.
    for (int index = 0; index < 6; ++index) {
        carol().command("send",
            { { "peer", fixtureUserId("bob") },
                { "message",
                    QJsonObject { { "type", "attachment_chunk_response" }, { "pageId", "slow" }, { "fileId", fileId },
                        { "chunkIndex", index }, { "requestId", requestId },
                        { "data", QString::fromLatin1(QByteArray(Chunk, 'x').toBase64()) }, { "size", Chunk },
                        { "senderId", m_aliceId }, { "targetPeerId", fixtureUserId("bob") } } } });
    }
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "slow", fileId), 20000), qPrintable(bob().diagnostics()));
    // The forged chunks have to be dropped silently: taking them for damage from Alice would end
    // the download with an error.
    QVERIFY(eventsOf(bob(), eventFor("attachmentError", "slow")).isEmpty());
    const QJsonObject stored = bob().command(
        "storedAttachment", { { "pageId", "slow" }, { "ownerId", m_aliceId }, { "fileId", fileId } });
    QCOMPARE(stored.value("sha256").toString(), m_slowFile.value("sha256").toString());
    // Without this the following tests would run at the slow rate.
    alice().command("transferSettings", { { "serveBurst", 256 }, { "serveRate", 128 } });
}

void TestAttachmentsMultiNode::damagedChunksEndTheFileUnkept_data()
{
    // The value damage changes Alice's stored file and lets her serve it; the other three choose
    // the data that the test sends from her node by hand.
    QTest::addColumn<QString>("how");
    QTest::newRow("stored copy damaged") << "damage";
    QTest::newRow("owner sends overlong chunks") << "overlong";
    QTest::newRow("owner sends short chunks") << "short";
    QTest::newRow("owner sends text that is not Base64") << "garbage";
}

void TestAttachmentsMultiNode::damagedChunksEndTheFileUnkept()
{
    QFETCH(QString, how);
    // Numbers a page for each row, bad1 to bad4, so that searches by page do not pick up events or
    // files of an earlier row.
    static int round = 0;
    const QString pageId = QStringLiteral("bad%1").arg(++round);
    QVERIFY(alice()
                .command("savePage", { { "pageId", pageId }, { "name", pageId }, { "content", "<p>x</p>" } })
                .value("ok")
                .toBool());
    const QJsonObject file = addFile(pageId, "bad.bin", 4 * Chunk, 300 + round);
    const QString fileId = file.value("fileId").toString();
    if (how == "damage") {
        // Offset Chunk + 5 falls in chunk 1. Bob fetches the page only after this, so the expected
        // error can arise only if Alice still announces the checksums of the undamaged bytes.
        alice().command("damageAttachment", { { "pageId", pageId }, { "fileId", fileId }, { "offset", Chunk + 5 } });
    } else {
        // The owner answers nothing itself; the bad chunks come from it by hand.
        // Alice herself serves about a chunk a second, the bad ones come first.
        alice().command("transferSettings", { { "serveBurst", 1 }, { "serveRate", 1 } });
    }
    const QJsonArray attachments = bobFetchesPage(pageId, pageId);
    QCOMPARE(attachments.size(), 1);
    bob().command("downloadAttachments", { { "peer", m_aliceId }, { "pageId", pageId }, { "attachments", attachments } });
    if (how != "damage") {
        QJsonObject request;
        // Bob's request has to be out first, as its id goes into the bad chunks to make them count
        // as answers.
        QVERIFY(alice().waitForEvent(chunkRequestFor(pageId), 10000, &request));
        const qint64 requestId = request.value("body").toObject().value("requestId").toInteger();
        // One byte too many, or 100 bytes in place of a full chunk, while the size field below
        // claims Chunk either way. For garbage these bytes go unused.
        const QByteArray bytes = how == "overlong" ? QByteArray(Chunk + 1, 'a') : QByteArray(100, 'a');
        const QString data = how == "garbage" ? QStringLiteral("!!not base64!!") : QString::fromLatin1(bytes.toBase64());
        // Goes from chunk 3 back to 1 and leaves out chunk 0, which Alice may already have served
        // correctly herself.
        for (int index = 3; index >= 1; --index) {
            alice().command("send",
                { { "peer", fixtureUserId("bob") },
                    { "message",
                        QJsonObject { { "type", "attachment_chunk_response" }, { "pageId", pageId }, { "fileId", fileId },
                            { "chunkIndex", index }, { "requestId", requestId }, { "data", data },
                            { "size", Chunk }, { "senderId", m_aliceId } } } });
        }
    }
    QJsonObject error;
    QVERIFY2(bob().waitForEvent(eventFor("attachmentError", pageId, fileId), 15000, &error), qPrintable(bob().diagnostics()));
    QVERIFY2(error.value("error").toString().contains("damaged"), qPrintable(error.value("error").toString()));
    // Chunks that arrived whole must not survive either: the file may be found neither in the
    // store, nor by its id in a path, nor among the transfers.
    QVERIFY(!bob().command("storedAttachment", { { "pageId", pageId }, { "ownerId", m_aliceId }, { "fileId", fileId } })
                 .value("exists")
                 .toBool());
    for (const QString& path : bobsAttachmentFiles()) {
        QVERIFY2(!path.contains(fileId), qPrintable(path));
    }
    QCOMPARE(bob().command("dataFiles").value("transfers").toArray().size(), 0);
    QVERIFY(eventsOf(bob(), eventFor("attachmentComplete", pageId)).isEmpty());
    alice().command("transferSettings", { { "serveBurst", 256 }, { "serveRate", 128 } });
}

void TestAttachmentsMultiNode::hostileAnnouncementsFetchNothing_data()
{
    // The hash of no bytes keeps the zero-size row consistent in itself, so its page id is the
    // only thing to complain about.
    const QString emptyHash = QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex());
    const QString someHash = QString(64, QLatin1Char('a'));
    QTest::addColumn<QString>("pageId");
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("file id climbs out") << "pub"
        << QJsonObject { { "fileId", "../../.bashrc" }, { "fileName", "x" }, { "sizeBytes", 1 }, { "sha256", someHash },
               { "chunkSha256", QJsonArray { someHash } } }
        << "not a valid file name";
    QTest::newRow("page id climbs out") << "../pub"
        << QJsonObject { { "fileId", "f1" }, { "fileName", "x" }, { "sizeBytes", 0 }, { "sha256", emptyHash },
               { "chunkSha256", QJsonArray() } }
        << "page's id";
    // 1 << 41 is 2 TiB, which a double holds exactly. The chunk list is empty as well, so the size
    // has to be judged before the checksums to give this complaint.
    QTest::newRow("larger than the limit") << "pub"
        << QJsonObject { { "fileId", "huge" }, { "fileName", "x.bin" }, { "sizeBytes", double(qint64(1) << 41) },
               { "sha256", someHash }, { "chunkSha256", QJsonArray() } }
        << "more than the allowed";
    QTest::newRow("negative size") << "pub"
        << QJsonObject { { "fileId", "neg" }, { "fileName", "x" }, { "sizeBytes", -5 }, { "sha256", someHash } }
        << "size is invalid";
    QTest::newRow("no checksums") << "pub"
        << QJsonObject { { "fileId", "nosum" }, { "fileName", "x" }, { "sizeBytes", 10 } } << "checksums";
    // Chunk + 1 bytes need two chunk checksums and one is given.
    QTest::newRow("checksums for too few chunks") << "pub"
        << QJsonObject { { "fileId", "few" }, { "fileName", "x" }, { "sizeBytes", Chunk + 1 }, { "sha256", someHash },
               { "chunkSha256", QJsonArray { someHash } } }
        << "checksums";
}

// The entry goes straight into Bob's download command in place of an announcement fetched from
// Alice, so the refusal rests on his own checks.
void TestAttachmentsMultiNode::hostileAnnouncementsFetchNothing()
{
    QFETCH(QString, pageId);
    QFETCH(QJsonObject, entry);
    QFETCH(QString, complaint);
    const QStringList filesBefore = bobsAttachmentFiles();
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", pageId }, { "attachments", QJsonArray { entry } } });
    QJsonObject error;
    // The error must carry the page and file ids just as they were given, those that climb out
    // included, or this match would not find it.
    QVERIFY(bob().waitForEvent(eventFor("attachmentError", pageId, entry.value("fileId").toString()), 5000, &error));
    QVERIFY2(error.value("error").toString().contains(complaint), qPrintable(error.value("error").toString()));
    QCOMPARE(bobsAttachmentFiles(), filesBefore);
}

QTEST_GUILESS_MAIN(TestAttachmentsMultiNode)
#include "tst_attachmentsmultinode.moc"
