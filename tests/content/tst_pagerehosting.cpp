/*
 * Drives three harness nodes with JSON commands and judges them by the events and stored data they
 * report. The nodes form a chain, Bob connected to Alice and Carol to Bob, so what Carol gets of
 * Alice's pages comes through Bob. One network serves the whole class and the tests build on each
 * other: the copy of fav0 that Bob keeps in the first test is what Carol reads in the last, after
 * Alice has been killed. They must therefore run in the declared order.
 */
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

// Matches on event name and page id together, so events about other pages are passed over. The
// strings are captured by value because the matcher outlives this call.
HarnessNode::EventMatch eventFor(const QString& event, const QString& pageId)
{
    return [event, pageId](const QJsonObject& candidate) {
        return candidate.value("event").toString() == event && candidate.value("pageId").toString() == pageId;
    };
}

// Asks the node afresh at each call. A reply without a "pages" array gives an empty list.
QStringList cachedIds(HarnessNode& node)
{
    QStringList ids;
    for (const QJsonValue& page : node.command("cachedPages").value("pages").toArray()) {
        ids.append(page.toObject().value("pageId").toString());
    }
    return ids;
}

} // namespace

// Favourite pages kept and passed on: Bob favourites Alice's pages under each download
// policy; Carol reads Bob's copy, files included, while Alice is away.
class TestPageRehosting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void favouritesAreKeptByPolicy_data();
    void favouritesAreKeptByPolicy();
    void unsolicitedPagesAreNotKept();
    void copiesAndTheirFilesAreServedWhileTheOwnerIsAway();

private:
    // The indexes follow the order of names passed to start() in initTestCase().
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }
    HarnessNode& carol() { return m_network->node(2); }

    // Stays null when the network lab is unavailable; the accessors above must not be used then.
    std::unique_ptr<HarnessNetwork> m_network;
    QString m_aliceId;
    QHash<QString, QJsonObject> m_files; // page id -> its attachment
};

void TestPageRehosting::initTestCase()
{
    QString reason;
    // A skip in initTestCase() skips the tests of the whole class.
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "alice", "bob", "carol" }, &error), qPrintable(error));
    m_aliceId = fixtureUserId("alice");
    int seed = 1;
    for (const QString pageId : { "fav0", "fav1", "fav2" }) {
        QVERIFY(alice()
                    .command("savePage", { { "pageId", pageId }, { "name", pageId }, { "content", "<p>kept</p>" } })
                    .value("ok")
                    .toBool());
        // The seed rises with each page: 1 for fav0, 2 for fav1, 3 for fav2. The reply is kept
        // because its fileId and sha256 are what later downloads are checked against.
        m_files.insert(pageId,
            alice().command("addAttachment",
                { { "pageId", pageId }, { "name", "photo.bin" }, { "size", 300000 }, { "seed", seed++ } }));
    }
    bob().command("useCachePolicy");
    carol().command("useCachePolicy");
    // Policy 0 is the "always download" row below, so a strict policy cannot be the reason when
    // Carol later does not keep Bob's copy.
    carol().command("setDownloadPolicy", { { "policy", 0 } });
    bob().command("listen", { { "type", "test_note" } });
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY2(HarnessNetwork::connect(carol(), "carol", bob(), "bob"), qPrintable(carol().diagnostics()));
}

void TestPageRehosting::cleanupTestCase()
{
    m_network.reset();
}

// Each policy has a page of its own, so a copy kept under one row cannot make the next row pass.
void TestPageRehosting::favouritesAreKeptByPolicy_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<QString>("pageId");
    QTest::addColumn<bool>("asks");
    QTest::newRow("always download") << 0 << "fav0" << false;
    QTest::newRow("favourites only") << 1 << "fav1" << false;
    QTest::newRow("ask each time") << 2 << "fav2" << true;
}

void TestPageRehosting::favouritesAreKeptByPolicy()
{
    QFETCH(int, policy);
    QFETCH(QString, pageId);
    QFETCH(bool, asks);
    // The policy has to be in place before the page is favourited, since that command sets off the
    // download.
    bob().command("setDownloadPolicy", { { "policy", policy } });
    bob().command("favouritePage", { { "pageId", pageId }, { "ownerId", m_aliceId }, { "title", pageId } });
    // Under policy 2 the question must come first, with nothing cached yet; accepting it lets the
    // download go on to the checks shared with the other rows.
    if (asks) {
        QVERIFY2(bob().waitForEvent(eventFor("askUserPermission", pageId), 10000), qPrintable(bob().diagnostics()));
        QVERIFY(!cachedIds(bob()).contains(pageId));
        QVERIFY(bob().command("acceptPending", { { "pageId", pageId }, { "ownerId", m_aliceId } }).value("accepted").toBool());
    }
    QVERIFY2(bob().waitForEvent(eventFor("allDownloadsComplete", pageId), 15000), qPrintable(bob().diagnostics()));
    QVERIFY(cachedIds(bob()).contains(pageId));
    const QJsonObject stored = bob().command("storedAttachment",
        { { "pageId", pageId }, { "ownerId", m_aliceId }, { "fileId", m_files.value(pageId).value("fileId").toString() } });
    // Equal hashes show that Bob's stored file matches the one Alice attached.
    QCOMPARE(stored.value("sha256").toString(), m_files.value(pageId).value("sha256").toString());
}

void TestPageRehosting::unsolicitedPagesAreNotKept()
{
    // The previous test leaves Bob on policy 2, its last row. With 0, the missing request remains
    // as the reason for not keeping the page.
    bob().command("setDownloadPolicy", { { "policy", 0 } });
    const QString bobId = fixtureUserId("bob");
    carol().command("send",
        { { "peer", bobId },
            { "message",
                QJsonObject { { "type", "page_content_response" }, { "peerId", fixtureUserId("carol") },
                    { "pageName", "spam" }, { "pageId", "spam" }, { "visibility", "public" },
                    { "content", "<p>buy</p>" }, { "requesterId", bobId } } } });
    // Sent after the spam by the same peer, as a marker: with messages handled in order, Bob has
    // dealt with the spam once the note arrives, so its absence is not just a matter of time.
    carol().command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("after spam") } });
    QVERIFY(bob().waitForEvent(HarnessNetwork::noteWithText("after spam"), 10000));
    QVERIFY(!cachedIds(bob()).contains("spam"));
}

void TestPageRehosting::copiesAndTheirFilesAreServedWhileTheOwnerIsAway()
{
    // Nothing starts Alice again, so a test that needs her has to be declared before this one.
    alice().kill();
    carol().command("requestPageContentVia",
        { { "via", fixtureUserId("bob") }, { "owner", m_aliceId }, { "pageId", "fav0" }, { "pageName", "fav0" } });
    QJsonObject page;
    QVERIFY2(carol().waitForEvent(eventFor("pageContent", "fav0"), 10000, &page), qPrintable(bob().diagnostics()));
    QVERIFY(page.value("rehosted").toBool());
    QCOMPARE(page.value("attachments").toArray().size(), 1);
    // Bob is the source, but ownerId stays Alice's: the files are requested, and looked up below,
    // under the page's owner.
    carol().command("downloadAttachments",
        { { "peer", fixtureUserId("bob") }, { "pageId", "fav0" }, { "ownerId", m_aliceId },
            { "attachments", page.value("attachments") } });
    QVERIFY2(carol().waitForEvent(eventFor("attachmentComplete", "fav0"), 15000), qPrintable(bob().diagnostics()));
    const QJsonObject stored = carol().command("storedAttachment",
        { { "pageId", "fav0" }, { "ownerId", m_aliceId }, { "fileId", m_files.value("fav0").value("fileId").toString() } });
    QCOMPARE(stored.value("sha256").toString(), m_files.value("fav0").value("sha256").toString());
    // Carol keeps what she opens, but not a copy that Bob passed on.
    QVERIFY(!cachedIds(carol()).contains("fav0"));
}

QTEST_GUILESS_MAIN(TestPageRehosting)
#include "tst_pagerehosting.moc"
