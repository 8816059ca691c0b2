/*
 * Drives three node processes by commands and checks, from the events they record, which pages
 * each viewer receives. Setup gives Alice her pages, makes Bob a community member on her node and
 * connects the nodes; the tests then send a request and wait for a matching event, using the small
 * matchers at the top. The nodes live for the whole run, so state carries over: the pages Bob
 * fetches in the first test are the ones he hands on in the last, which also shuts Alice's node
 * down.
 */
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

const QString s_community = QStringLiteral("garden_club");
// A few of the filter-evasion vectors, served unsanitised by a hostile node.
const QString s_hostileHtml = QStringLiteral(
    "<p>welcome</p><script>alert(1)</script><img src=x onerror=alert(2)>"
    "<a href=\"jav&#x09;ascript:alert(3)\">link</a><div style=\"background:url(javascript:alert(4))\">x</div>"
    "<svg onload=alert(5)></svg><iframe src=\"data:text/html,<script>alert(6)</script>\"></iframe>");

// With the default communityId the matcher takes an ordinary list: a missing key reads as an empty
// string and equals the default, while an event carrying garden_club does not.
// communityPagesNeedTheRight relies on this to tell the two lists apart.
HarnessNode::EventMatch pageList(const QString& source, const QString& communityId = QString())
{
    return [source, communityId](const QJsonObject& event) {
        return event.value("event").toString() == "pageList" && event.value("source").toString() == source
            && event.value("communityId").toString() == communityId;
    };
}

HarnessNode::EventMatch pageContent(const QString& pageId)
{
    return [pageId](const QJsonObject& event) {
        return event.value("event").toString() == "pageContent" && event.value("pageId").toString() == pageId;
    };
}

// A raw answer to a page request, as the node's connection received it.
HarnessNode::EventMatch rawAnswer(const QString& type)
{
    return [type](const QJsonObject& event) {
        return event.value("event").toString() == "message" && event.value("type").toString() == type;
    };
}

// Looks at what the node has recorded at this moment and does not wait. A negated result therefore
// means something only once a later answer has been awaited on the same connection.
bool anyEvent(HarnessNode& node, const HarnessNode::EventMatch& match)
{
    const QList<QJsonObject> events = node.events();
    return std::any_of(events.cbegin(), events.cend(), match);
}

// Keeps the order of the event, so the tests compare order too: Bob's list has to read For Bob,
// then Public page.
QStringList namesOf(const QJsonObject& event)
{
    QStringList names;
    for (const QJsonValue& name : event.value("names").toArray()) {
        names.append(name.toString());
    }
    return names;
}

} // namespace

// Pages between real nodes, each a process in a network namespace of its own: Alice owns a
// public page, a page only Bob may see and a community page; Bob may see what Alice lets him,
// Carol is a stranger (and later serves a hostile page). Requests from one peer over one
// connection are answered in order, so a refused request is proved unanswered by the answer
// to the request sent after it.
class TestPagesMultiNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void viewersGetWhatTheyMaySee();
    void claimingAnotherUsersIdGetsPublicPagesOnly();
    void communityPagesNeedTheRight();
    void hostilePageArrivesSanitised();
    // Has to stay last, as Qt Test runs the slots in this order and this one shuts down Alice's
    // node. It also needs the first test, where Bob receives priv and pub.
    void publicCopiesAreRehostedWhileOwnerIsAway();

private:
    // The indexes follow the order of the names given to start() in initTestCase. The references
    // hold while m_network exists, until cleanupTestCase.
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }
    HarnessNode& carol() { return m_network->node(2); }

    std::unique_ptr<HarnessNetwork> m_network;
};

void TestPagesMultiNode::initTestCase()
{
    // Skipping here keeps Qt Test from running the test slots, which would otherwise go through a
    // null m_network.
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "alice", "bob", "carol" }, &error), qPrintable(error));

    // No visibility is given here; viewersGetWhatTheyMaySee expects the page to come back as
    // public.
    QVERIFY(alice()
                .command("savePage",
                    { { "pageId", "pub" }, { "name", "Public page" }, { "content", "<p>hello</p>" } })
                .value("ok")
                .toBool());
    QVERIFY(
        alice()
            .command("savePage",
                { { "pageId", "priv" }, { "name", "For Bob" }, { "content", "<p>secret</p>" },
                    { "visibility", "private" }, { "allowedUsers", QJsonArray { fixtureUserId("bob") } } })
            .value("ok")
            .toBool());
    QVERIFY(alice()
                .command("saveCommunityPage",
                    { { "communityId", s_community }, { "pageId", "roses" }, { "name", "Roses" },
                        { "content", "<p>prune in March</p>" } })
                .value("ok")
                .toBool());
    // Sent to Alice's node, the one that answers for the community page. Carol gets no such
    // command, and that is the difference communityPagesNeedTheRight tests.
    alice().command("joinCommunity", { { "communityId", s_community }, { "userId", fixtureUserId("bob") } });
    // Has to come before the first page request, so that what Bob receives is there when the last
    // test reads cachedPages.
    bob().command("keepReceivedPages");

    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY2(HarnessNetwork::connect(carol(), "carol", alice(), "alice"), qPrintable(carol().diagnostics()));
    // Carol's link to Bob does not depend on Alice: Bob fetches the hostile page over it, and
    // Carol asks him over it for Alice's pages once Alice has gone.
    QVERIFY2(HarnessNetwork::connect(carol(), "carol", bob(), "bob"), qPrintable(carol().diagnostics()));
}

void TestPagesMultiNode::cleanupTestCase()
{
    m_network.reset();
}

void TestPagesMultiNode::viewersGetWhatTheyMaySee()
{
    const QString aliceId = fixtureUserId("alice");
    QJsonObject list;
    bob().command("requestPageList", { { "peer", aliceId } });
    QVERIFY2(bob().waitForEvent(pageList(aliceId), 10000, &list), qPrintable(bob().diagnostics()));
    QCOMPARE(namesOf(list), QStringList({ "For Bob", "Public page" }));
    carol().command("requestPageList", { { "peer", aliceId } });
    QVERIFY(carol().waitForEvent(pageList(aliceId), 10000, &list));
    QCOMPARE(namesOf(list), QStringList({ "Public page" }));

    QJsonObject page;
    // The request gives the page's name, while the event is recognised by its id: For Bob is asked
    // for and priv is awaited.
    bob().command("requestPageContent", { { "peer", aliceId }, { "pageName", "For Bob" } });
    QVERIFY(bob().waitForEvent(pageContent("priv"), 10000, &page));
    QCOMPARE(page.value("content").toString(), QStringLiteral("<p>secret</p>"));
    QCOMPARE(page.value("visibility").toString(), QStringLiteral("private"));
    bob().command("requestPageContent", { { "peer", aliceId }, { "pageName", "Public page" } });
    QVERIFY(bob().waitForEvent(pageContent("pub"), 10000, &page));
    QCOMPARE(page.value("visibility").toString(), QStringLiteral("public"));

    carol().command("requestPageContent", { { "peer", aliceId }, { "pageName", "priv" } });
    carol().command("requestPageContent", { { "peer", aliceId }, { "pageName", "Public page" } });
    QVERIFY(carol().waitForEvent(pageContent("pub"), 10000, &page));
    QCOMPARE(page.value("content").toString(), QStringLiteral("<p>hello</p>"));
    QVERIFY(!anyEvent(carol(), pageContent("priv")));
}

void TestPagesMultiNode::claimingAnotherUsersIdGetsPublicPagesOnly()
{
    const QString aliceId = fixtureUserId("alice");
    const QString bobId = fixtureUserId("bob");
    carol().command("listen", { { "type", "page_list_response" } });
    carol().command("listen", { { "type", "page_content_response" } });
    // Sends a hand-made message as Carol, so that peerId can name Bob. The returned flag makes a
    // message that did not go out fail at once instead of at a later timeout.
    const auto send = [this, &aliceId](const QJsonObject& message) {
        return carol()
            .command("send", { { "peer", aliceId }, { "message", message } })
            .value("sent")
            .toBool();
    };
    QVERIFY(send({ { "type", "page_list_request" }, { "peerId", bobId }, { "username", "bob" },
        { "targetPeer", aliceId } }));
    QJsonObject answer;
    QVERIFY(carol().waitForEvent(rawAnswer("page_list_response"), 10000, &answer));
    QJsonArray listed = answer.value("body").toObject().value("pageList").toArray();
    // Bob's id would admit priv as well, so a list of one shows that the claimed peerId did not
    // decide what was listed.
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().toObject().value("id").toString(), QStringLiteral("pub"));

    // The private page is asked for first. Had it been answered, that answer would come before the
    // one for pub, and the check on pageId would see priv.
    QVERIFY(send({ { "type", "page_content_request" }, { "peerId", bobId }, { "targetPeer", aliceId },
        { "pageName", "For Bob" }, { "pageId", "priv" } }));
    QVERIFY(send({ { "type", "page_content_request" }, { "peerId", bobId }, { "targetPeer", aliceId },
        { "pageName", "Public page" }, { "pageId", "pub" } }));
    QVERIFY(carol().waitForEvent(rawAnswer("page_content_response"), 10000, &answer));
    QCOMPARE(answer.value("body").toObject().value("pageId").toString(), QStringLiteral("pub"));
    // Looks for a second answer after the one taken above; when the test passes, this costs the
    // full 300 ms.
    QVERIFY(!carol().waitForEvent(rawAnswer("page_content_response"), 300));
}

void TestPagesMultiNode::communityPagesNeedTheRight()
{
    const QString aliceId = fixtureUserId("alice");
    QJsonObject list;
    bob().command("requestPageList", { { "peer", aliceId }, { "communityId", s_community } });
    QVERIFY2(
        bob().waitForEvent(pageList(aliceId, s_community), 10000, &list), qPrintable(alice().diagnostics()));
    QCOMPARE(namesOf(list), QStringList({ "Roses" }));
    QJsonObject page;
    bob().command(
        "requestPageContent", { { "peer", aliceId }, { "communityId", s_community }, { "pageId", "roses" } });
    QVERIFY(bob().waitForEvent(pageContent("roses"), 10000, &page));
    QCOMPARE(page.value("communityId").toString(), s_community);
    QCOMPARE(page.value("pageName").toString(), QStringLiteral("Roses"));
    QCOMPARE(page.value("content").toString(), QStringLiteral("<p>prune in March</p>"));

    // Both community requests are to stay unanswered. The ordinary list asked for last is the
    // marker: once it arrives, an answer to the two before it would already be recorded.
    carol().command("requestPageList", { { "peer", aliceId }, { "communityId", s_community } });
    carol().command(
        "requestPageContent", { { "peer", aliceId }, { "communityId", s_community }, { "pageId", "roses" } });
    carol().command("requestPageList", { { "peer", aliceId } });
    QVERIFY(carol().waitForEvent(pageList(aliceId), 10000));
    QVERIFY(!anyEvent(carol(), pageList(aliceId, s_community)));
    QVERIFY(!anyEvent(carol(), pageContent("roses")));
}

void TestPagesMultiNode::hostilePageArrivesSanitised()
{
    const QString carolId = fixtureUserId("carol");
    QVERIFY(carol()
                .command("savePage",
                    { { "pageId", "bait" }, { "name", "Free gifts" }, { "content", s_hostileHtml } })
                .value("ok")
                .toBool());
    bob().command("requestPageList", { { "peer", carolId } });
    QVERIFY(bob().waitForEvent(pageList(carolId)));
    QJsonObject page;
    bob().command("requestPageContent", { { "peer", carolId }, { "pageName", "Free gifts" } });
    QVERIFY(bob().waitForEvent(pageContent("bait"), 10000, &page));
    const QString content = page.value("content").toString().toLower();
    // The harmless text has to survive, or an empty page would pass the checks below.
    QVERIFY2(content.contains(QStringLiteral("welcome")), qPrintable(content));
    // The link's address has a tab entity inside the word javascript, so a search for that word
    // misses it; its alert( is what gives it away.
    for (const char* hostile :
        { "<script", "onerror", "onload", "javascript", "<iframe", "<svg", "url(", "alert(" }) {
        QVERIFY2(!content.contains(QLatin1String(hostile)),
            qPrintable(hostile + QStringLiteral(" in ") + content));
    }
}

void TestPagesMultiNode::publicCopiesAreRehostedWhileOwnerIsAway()
{
    const QString aliceId = fixtureUserId("alice");
    const QString bobId = fixtureUserId("bob");
    // Bob kept both of Alice's pages he saw.
    const QJsonArray cached = bob().command("cachedPages").value("pages").toArray();
    QStringList kept;
    // Bob has also fetched Carol's page, so entries are picked by owner. The exact comparison
    // further requires that roses, fetched in the community test, is not listed under Alice.
    for (const QJsonValue& entry : cached) {
        if (entry.toObject().value("ownerId").toString() == aliceId) {
            kept.append(entry.toObject().value("pageId").toString());
        }
    }
    kept.sort();
    QCOMPARE(kept, QStringList({ "priv", "pub" }));

    QVERIFY(alice().command("quit").value("ok").toBool());
    // Carol must have seen Alice go before she asks Bob, so that the answers below cannot come
    // from Alice herself. The prefix test accepts a peerId with more text after the user id.
    QVERIFY(carol().waitForEvent(
        [&aliceId](const QJsonObject& event) {
            return event.value("event").toString() == "peerDisconnected"
                && event.value("peerId").toString().startsWith(aliceId);
        },
        10000));

    QJsonObject list;
    carol().command("requestPageListVia", { { "via", bobId }, { "owner", aliceId } });
    QVERIFY2(carol().waitForEvent(pageList(bobId), 10000, &list), qPrintable(bob().diagnostics()));
    // The list has Bob as its source although the page is Alice's. Bob holds priv too, so the
    // single name shows that he offers Carol just the public copy.
    QCOMPARE(namesOf(list), QStringList({ "Public page" }));

    QJsonObject page;
    carol().command("requestPageContentVia",
        { { "via", bobId }, { "owner", aliceId }, { "pageId", "priv" }, { "pageName", "For Bob" } });
    carol().command("requestPageContentVia",
        { { "via", bobId }, { "owner", aliceId }, { "pageId", "pub" }, { "pageName", "Public page" } });
    QVERIFY(carol().waitForEvent(
        [](const QJsonObject& event) {
            // Carol already received pub from Alice in the first test, so the id alone would not
            // prove that this copy was rehosted.
            return pageContent("pub")(event) && event.value("rehosted").toBool();
        },
        10000, &page));
    QCOMPARE(page.value("ownerId").toString(), aliceId);
    QCOMPARE(page.value("content").toString(), QStringLiteral("<p>hello</p>"));
    QVERIFY(!anyEvent(carol(), pageContent("priv")));
}

ZIROVA_TEST_GUILESS_MAIN(TestPagesMultiNode)
#include "tst_pagesmultinode.moc"
