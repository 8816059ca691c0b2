// The peers window and the debug console on real nodes, each a process in a network namespace
// of its own, showing what their network managers know: Alice keeps a page with a file, Bob and
// Carol look at her.
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

// The limit for one eventually() call, not for a whole test.
constexpr int WaitMs = 15000;

// A missing or non-array value gives an empty list, so callers can pass a field that the reply may
// lack.
QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& entry : value.toArray()) {
        list.append(entry.toString());
    }
    return list;
}

// The user ids of the rows a node's peers window lists.
QStringList rowUsers(const QJsonObject& state)
{
    QStringList users;
    for (const QJsonValue& row : state.value("rows").toArray()) {
        // Keeps only the part of the key before "::", and a key without a device part stays whole.
        // The sorting below makes comparisons independent of the order of the rows.
        users.append(row.toObject().value("key").toString().section("::", 0, 0));
    }
    users.sort();
    return users;
}

// Whether the console's peer list holds an entry of the user.
bool consoleLists(const QJsonObject& console, const QString& userId)
{
    const QStringList entries = strings(console.value("peers"));
    // An entry is display text and not a bare id, so the id is searched for inside it.
    return std::any_of(entries.cbegin(), entries.cend(), [&userId](const QString& entry) { return entry.contains(userId); });
}

// Polls a node's command until the check passes.
bool eventually(HarnessNode& node, const QString& command, const QJsonObject& arguments,
    const std::function<bool(const QJsonObject&)>& check, QJsonObject* last = nullptr)
{
    // The deadline is looked at only between commands, so a node that is slow to reply can hold
    // the call beyond it.
    QDeadlineTimer deadline(WaitMs);
    QJsonObject reply;
    while (!deadline.hasExpired()) {
        reply = node.command(command, arguments);
        if (check(reply)) {
            break;
        }
        QTest::qWait(100);
    }
    if (last) {
        *last = reply;
    }
    // Runs the check once more on the last reply, so the result always fits what the caller finds
    // in last. A passing reply is therefore checked twice, and checks must not change anything.
    return check(reply);
}

} // namespace

// The tests share three running nodes and depend on the order they are declared in. The first one
// connects Bob and Carol to Alice, and later ones use those links, the page and the file without
// setting them up again.
class TestPeersNodes : public QObject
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
        QVERIFY2(m_network->start({ "alice", "bob", "carol" }, &error), qPrintable(error));
        // The markup characters in the name are intended: it has to come through the page list,
        // the selection, the dialog key and the status line unchanged.
        QVERIFY(alice().command("savePage", { { "pageId", "garden" }, { "name", "Garden <notes> & plans" },
                                                 { "content", "<p>Plant the beans.</p>" } })
                    .value("ok")
                    .toBool());
        m_file = alice().command(
            "addAttachment", { { "pageId", "garden" }, { "name", "plan.bin" }, { "size", 300000 }, { "seed", 5 } });
        QVERIFY2(!m_file.value("fileId").toString().isEmpty(), qPrintable(alice().diagnostics()));
        // One pass for each node given to start(). The windows open inside the node processes;
        // this process only asks for their state by command.
        for (int i = 0; i < 3; ++i) {
            const QJsonObject opened = m_network->node(i).command("openPeersWindows");
            QVERIFY2(opened.value("ok").toBool(), qPrintable(opened.value("error").toString()));
        }
    }

    // Also runs after a skipped start, when the pointer is still empty and the reset does nothing.
    void cleanupTestCase() { m_network.reset(); }

    void peersComeAndGoInBothWindows()
    {
        QVERIFY(HarnessNetwork::connect(bob(), "bob", alice(), "alice"));
        QVERIFY(HarnessNetwork::connect(carol(), "carol", alice(), "alice"));
        const QStringList both = QStringList { fixtureUserId("bob"), fixtureUserId("carol") };
        QStringList sortedBoth = both;
        // rowUsers() returns its ids sorted, so the expected list must be sorted the same way
        // before the two are compared.
        sortedBoth.sort();
        QJsonObject state;
        QVERIFY2(eventually(alice(), "peersWindow", {}, [&](const QJsonObject& reply) { return rowUsers(reply) == sortedBoth; }, &state),
            qPrintable(QJsonDocument(state).toJson()));
        QJsonObject console;
        QVERIFY(eventually(alice(), "debugConsole", {}, [&](const QJsonObject& reply) {
            return consoleLists(reply, fixtureUserId("bob")) && consoleLists(reply, fixtureUserId("carol"));
        }, &console));

        // Statistics are the node's own figures, checked while all three stay connected.
        QVERIFY2(eventually(alice(), "debugConsole", {}, [](const QJsonObject& reply) {
            const QString statistics = reply.value("statistics").toString();
            // The line break after the number matters: without it, "Connected Peers: 20" would
            // match too.
            return statistics.contains("Connected Peers: 2\n") && !statistics.contains("Data Received: 0 bytes");
        }, &console), qPrintable(console.value("statistics").toString()));

        // The nodes share one private bridge: Alice reaches Bob on the LAN, whatever Bob's end
        // of the link looks like to Bob.
        QVERIFY(alice().command("peersSelect", { { "peer", fixtureUserId("bob") } }).value("ok").toBool());
        // Details and status describe the selected peer, so this is read only after Bob has been
        // selected.
        state = alice().command("peersWindow");
        QVERIFY2(state.value("details").toString().contains("Connection: LAN\n"),
            qPrintable(state.value("details").toString()));
        QVERIFY(state.value("status").toString().endsWith(" via LAN"));

        // Alice introduced Bob and Carol to each other. Once they are connected, no handshake is
        // under way whose peer list (Bob's, naming Alice) would bring Carol back to Alice after
        // she leaves, as happens on a loaded machine where that handshake ends late.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob(), "carol"), qPrintable(bob().diagnostics()));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(carol(), "bob"), qPrintable(carol().diagnostics()));

        // Carol leaves: both of Alice's windows drop her, and Carol's drop Alice.
        carol().command("disconnect", { { "peer", fixtureUserId("alice") } });
        QVERIFY2(eventually(alice(), "peersWindow", {}, [&](const QJsonObject& reply) {
            return rowUsers(reply) == QStringList { fixtureUserId("bob") };
        }, &state), qPrintable(QJsonDocument(state).toJson()));
        QVERIFY(eventually(alice(), "debugConsole", {}, [&](const QJsonObject& reply) {
            return consoleLists(reply, fixtureUserId("bob")) && !consoleLists(reply, fixtureUserId("carol"));
        }));
        // (Carol stays connected to Bob.)
        QVERIFY2(eventually(carol(), "peersWindow", {}, [](const QJsonObject& reply) {
            return !rowUsers(reply).contains(fixtureUserId("alice"));
        }, &state), qPrintable(QJsonDocument(state).toJson()));
        // Puts the link back, because the follow test expects Carol to hear from Alice.
        QVERIFY(HarnessNetwork::connect(carol(), "carol", alice(), "alice"));
    }

    void aFollowReachesTheOtherNodesOnTheLedger()
    {
        QVERIFY(alice().command("peersSelect", { { "peer", fixtureUserId("bob") } }).value("ok").toBool());
        QJsonObject state = alice().command("peersWindow");
        QCOMPARE(state.value("followText").toString(), QStringLiteral("Follow"));
        QVERIFY(alice().command("peersClick", { { "button", "followButton" } }).value("ok").toBool());
        // Read once, without polling: the button must have changed by the time the click command
        // returns.
        state = alice().command("peersWindow");
        QVERIFY2(state.value("followText").toString() == QStringLiteral("Unfollow"), qPrintable(alice().diagnostics()));
        QVERIFY(alice().command("follows", { { "userId", fixtureUserId("bob") } }).value("following").toBool());
        // Alice is no validator: she hands her pending transactions to her peers.
        alice().command("cutBlock");
        // An initializer list can't hold references, hence the pointers. Each node is asked for
        // its own count, so a follow known only to Alice would fail here. Exactly one follower is
        // expected, so a follow counted twice would fail as well.
        for (HarnessNode* other : { &bob(), &carol() }) {
            QJsonObject follows;
            QVERIFY2(eventually(*other, "follows", { { "userId", fixtureUserId("bob") } },
                         [](const QJsonObject& reply) { return reply.value("followers").toInt() == 1; }, &follows),
                qPrintable(other->name() + QJsonDocument(follows).toJson()));
        }
    }

    void aPageWithItsFileOpensFromAPeer()
    {
        // Bob's safety profile lets him see the page.
        QVERIFY2(!bob().command("createSafetyProfile").value("userId").toString().isEmpty(),
            qPrintable(bob().diagnostics()));
        // Selecting the peer is enough to request her pages; no button is clicked before the list
        // is awaited below.
        QVERIFY(bob().command("peersSelect", { { "peer", fixtureUserId("alice") } }).value("ok").toBool());
        QJsonObject state;
        const QString pageName = QStringLiteral("Garden <notes> & plans");
        QVERIFY2(eventually(bob(), "peersWindow", {}, [&](const QJsonObject& reply) {
            return strings(reply.value("pages")).contains(pageName);
        }, &state), qPrintable(QJsonDocument(state).toJson()));
        QVERIFY(bob().command("peersSelectPage", { { "name", pageName } }).value("ok").toBool());
        QVERIFY(bob().command("peersClick", { { "button", "viewSelectedPageButton" } }).value("ok").toBool());
        // Dialogs are keyed by the owner's id and the page's name, not by the page id "garden".
        const QString key = fixtureUserId("alice") + "|" + pageName;
        QVERIFY2(eventually(bob(), "peersWindow", {}, [&](const QJsonObject& reply) {
            const QJsonArray dialogs = reply.value("dialogs").toArray();
            return std::any_of(dialogs.begin(), dialogs.end(), [&](const QJsonValue& dialog) {
                return dialog.toObject().value("key").toString() == key;
            });
        }, &state), qPrintable(QJsonDocument(state).toJson() + bob().diagnostics()));
        QCOMPARE(state.value("status").toString(), "Loaded page '" + pageName + "'");
        const QString fileId = m_file.value("fileId").toString();
        QJsonObject stored;
        // The file may come after the dialog has opened, so its arrival is polled for separately.
        // It is looked up on Bob's node under Alice as the owner.
        QVERIFY2(eventually(bob(), "storedAttachment",
                     { { "ownerId", fixtureUserId("alice") }, { "pageId", "garden" }, { "fileId", fileId } },
                     [](const QJsonObject& reply) { return reply.value("exists").toBool(); }, &stored),
            qPrintable(bob().diagnostics()));
        // The same question put to Alice's node gives the hash of her own copy to compare with.
        const QJsonObject original = alice().command(
            "storedAttachment", { { "ownerId", fixtureUserId("alice") }, { "pageId", "garden" }, { "fileId", fileId } });
        QCOMPARE(stored.value("sha256").toString(), original.value("sha256").toString());
        // Two replies without a hash would compare as equal, so the fixed size also makes sure
        // that there is a real file of the length Alice stored.
        QCOMPARE(stored.value("size").toInt(), 300000);
    }

    // A page list that another node sends in Alice's name never reaches Bob's window.
    void aReplyFromAnotherPeerIsIgnored()
    {
        // Carol needs a session of her own with Bob to send him anything directly.
        QVERIFY(HarnessNetwork::connect(carol(), "carol", bob(), "bob"));
        QVERIFY(bob().command("peersSelect", { { "peer", fixtureUserId("alice") } }).value("ok").toBool());
        // Opens a new request to Alice, so that the forged list arrives when Bob's window has
        // reason to expect one.
        QVERIFY(bob().command("peersClick", { { "button", "viewPagesButton" } }).value("ok").toBool());
        // Names Alice as the sender and Bob as the one who asked, so its fields look like the
        // answer to his request. It differs in coming over Carol's session.
        const QJsonObject forged { { "type", "page_list_response" }, { "peerId", fixtureUserId("alice") },
            { "username", "alice" }, { "requesterId", fixtureUserId("bob") },
            { "pageList", QJsonArray { "Forged page" } } };
        carol().command("send", { { "peer", fixtureUserId("bob") }, { "message", forged } });
        QJsonObject state;
        QVERIFY(eventually(bob(), "peersWindow", {}, [](const QJsonObject& reply) {
            return strings(reply.value("pages")).contains("Garden <notes> & plans");
        }, &state));
        // Finding the real page doesn't prove that the forged list has been handled yet. The pause
        // gives it time to arrive, and the state is then read afresh.
        QTest::qWait(500);
        state = bob().command("peersWindow");
        QVERIFY2(!strings(state.value("pages")).contains("Forged page"), qPrintable(QJsonDocument(state).toJson()));
    }

    void aSilentPeerGivesTheButtonsBack()
    {
        // Bob gives up after 1500 ms while Carol hangs for 6000, so his timeout comes well before
        // she could answer. The short limit stays set on his node, which does no harm as this is
        // the last test.
        bob().command("peersTimeout", { { "ms", 1500 } });
        // Carol hangs for a while, as a peer that stopped answering would.
        QVERIFY(carol().command("stall", { { "ms", 6000 } }).value("ok").toBool());
        QVERIFY(bob().command("peersSelect", { { "peer", fixtureUserId("carol") } }).value("ok").toBool());
        QJsonObject state = bob().command("peersWindow");
        // Right after the selection a placeholder fills the list and the button is off, so a
        // second request can't be started from it while the first is open.
        QCOMPARE(strings(state.value("pages")), QStringList { "Loading pages..." });
        QVERIFY(!state.value("viewPagesEnabled").toBool());
        QVERIFY2(eventually(bob(), "peersWindow", {}, [](const QJsonObject& reply) {
            return reply.value("viewPagesEnabled").toBool();
        }, &state), qPrintable(QJsonDocument(state).toJson()));
        QVERIFY(state.value("status").toString().contains("did not send its page list"));
        // The placeholder must go as well, or the window would seem to be loading still.
        QVERIFY(strings(state.value("pages")).isEmpty());
    }

private:
    // The indexes match the order of the names given to start(): "alice", "bob", "carol".
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }
    HarnessNode& carol() { return m_network->node(2); }

    std::unique_ptr<HarnessNetwork> m_network;
    // Alice's reply to addAttachment, kept because the file id is only known once she has stored
    // the file.
    QJsonObject m_file;
};

// No GUI application is needed in this process, since the windows belong to the node processes.
ZIROVA_TEST_GUILESS_MAIN(TestPeersNodes)
#include "tst_peersnodes.moc"
