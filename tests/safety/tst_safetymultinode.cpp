// Shared pages between two real nodes, each a process in a network namespace of its own: Alice
// shares pages of every rating, and Bob's node shows only what Bob's safety profile admits.
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

struct SharedPage
{
    const char* id;
    const char* name;
    const char* content;
};

// One page per rating, in the order General, Teen, Mature, Adults Only.
const SharedPage s_pages[] = {
    { "bread", "Bread", "<p>Knead the dough for ten minutes.</p>" },
    { "notes", "Notes", "<p>My school notes for the exam.</p>" },
    { "guide", "Guide", "<p>A short guide to dating.</p>" },
    { "late", "Late", "<p>An explicit story.</p>" },
};

HarnessNode::EventMatch pageContent(const QString& pageId)
{
    return [pageId](const QJsonObject& event) {
        return event.value("event").toString() == "pageContent" && event.value("pageId").toString() == pageId;
    };
}

} // namespace

class TestSafetyMultiNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_network = std::make_unique<HarnessNetwork>();
        QString error;
        QVERIFY2(m_network->start({ "alice", "bob" }, &error), qPrintable(error));
        for (const SharedPage& page : s_pages) {
            QVERIFY(alice()
                        .command("savePage", { { "pageId", page.id }, { "name", page.name }, { "content", page.content } })
                        .value("ok")
                        .toBool());
        }
        QVERIFY(bob().command("createSafetyProfile").value("ok").toBool());
        QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
        // Bob's node learns Alice's pages first, as the peers window does.
        bob().command("requestPageList", { { "peer", fixtureUserId("alice") } });
        QVERIFY2(bob().waitForEvent(
                     [](const QJsonObject& event) { return event.value("event").toString() == "pageList"; }, 10000),
            qPrintable(bob().diagnostics()));
    }

    void cleanupTestCase() { m_network.reset(); }

    // Bob's node receives every page over the network and shows what his profile admits: the
    // General page by default, more once he states an adult age, none of Alice's once he has
    // blocked her.
    void bobSeesWhatHisProfileAdmits()
    {
        QCOMPARE(shownToBob(), QStringList { "bread" });
        QVERIFY(bob().command("stateAge", { { "age", 15 } }).value("ok").toBool());
        QCOMPARE(shownToBob(), QStringList({ "bread", "notes" }));
        QVERIFY(bob().command("stateAge", { { "age", 30 } }).value("ok").toBool());
        QCOMPARE(shownToBob(), QStringList({ "bread", "notes", "guide", "late" }));
        QVERIFY(bob().command("blockAuthor", { { "userId", fixtureUserId("alice") } }).value("ok").toBool());
        QCOMPARE(shownToBob(), QStringList());
    }

private:
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }

    // Asks Alice for every page and lets Bob's node gate each answer as it arrives.
    QStringList shownToBob()
    {
        QStringList shown;
        for (const SharedPage& page : s_pages) {
            bob().command("requestPageContent", { { "peer", fixtureUserId("alice") }, { "pageName", page.name } });
            QJsonObject received;
            if (!bob().waitForEvent(pageContent(page.id), 10000, &received)) {
                qWarning().noquote() << "no answer for" << page.id << bob().diagnostics();
                return { QStringLiteral("missing:") + page.id };
            }
            const QJsonObject decision = bob().command("gatePage",
                { { "content", received.value("content").toString() },
                    { "authorId", received.value("ownerId").toString() } });
            if (decision.value("shown").toBool()) {
                shown.append(page.id);
            }
        }
        return shown;
    }

    std::unique_ptr<HarnessNetwork> m_network;
};

ZIROVA_TEST_GUILESS_MAIN(TestSafetyMultiNode)
#include "tst_safetymultinode.moc"
