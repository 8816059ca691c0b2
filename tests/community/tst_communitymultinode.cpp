/*
 * Sends JSON commands to three node processes and compares the states they report. The network is
 * started once and its ledgers carry over, so the tests depend on their order: the first creates
 * the communities that the next two use, and the last turns the founder's node into the one that
 * cuts blocks. op() performs an operation on one node, and agree() then polls until all three hold
 * the same state, which the next node's operation often relies on. Once blocks are cut,
 * cutEverything() waits for the chain to catch up and everyLedgerReplaysAlike() compares what the
 * managers hold with a replay of each ledger.
 */
#include "community/proposal.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>
#include <memory>

namespace {

// One compact line, since it is used for failure messages and warnings that print several states
// together.
QString text(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Communities between three real nodes, each a process in a network namespace of its own: the
// founder (a network administrator), alice and bob run every operation; every node holds the
// same state at once, and the same again when it replays its ledger, whatever order the
// transactions reached it in. Forgeries sent by a real node change nothing anywhere.
class TestCommunityMultiNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void everyOperationAgreesOnEveryNode();
    void replayAgreesWhateverTheOrder();
    void forgeriesChangeNothingAnywhere();
    void backdatedActsAreRefusedEverywhere();

private:
    // The numbers are positions in the account list given to start() in initTestCase(); the two
    // have to stay in step.
    HarnessNode& founder() { return m_network->node(0); }
    HarnessNode& alice() { return m_network->node(1); }
    HarnessNode& bob() { return m_network->node(2); }
    QList<HarnessNode*> nodes() { return { &founder(), &alice(), &bob() }; }

    // The arguments are taken by value because the operation's name is added to them, so a caller
    // can use the same object, such as "garden", for several calls.
    QJsonObject op(HarnessNode& node, const QString& name, QJsonObject arguments = QJsonObject())
    {
        arguments.insert("op", name);
        return node.command("community", arguments);
    }
    // How many of these transactions the node's ledger holds, of any kind.
    static int held(HarnessNode& node, const QStringList& ids)
    {
        // Joining with quote, comma, quote inside the quoted placeholder gives a full list: ids x
        // and y become IN ('x','y'). The ids go into the statement as they are, so this is meant
        // for transaction ids, which contain no quotes. The count is read as text from the first
        // cell and then converted.
        const QJsonObject rows = node.command("ledgerSql",
            { { "sql", QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id IN ('%1')").arg(ids.join("','")) } });
        return rows.value("rows").toArray().at(0).toArray().at(0).toString().toInt();
    }
    // The same reader serves three commands: "communityDump" for what the manager holds now,
    // "communityReplay" for a fresh replay of the ledger, and "communityRebuild" for the manager's
    // state after it has reloaded from the ledger.
    static QJsonObject dump(HarnessNode& node, const char* command = "communityDump")
    {
        return node.command(command).value("state").toObject();
    }
    // Waits until every node's state equals the founder's; the founder's state then.
    bool agree(QJsonObject* state);
    // The founder's node cuts blocks until its pool is empty; the followers then hold its chain.
    bool cutEverything(const QList<HarnessNode*>& followers);
    // Every node's manager rebuilt from its ledger, equal to a fresh replay of that ledger and
    // to the other nodes', for communities and governance; the founder's community state.
    bool everyLedgerReplaysAlike(QJsonObject* state);

    std::unique_ptr<HarnessNetwork> m_network;
    // Filled by everyOperationAgreesOnEveryNode(). The tests that need them check first that they
    // are not empty, so a failure there shows up as such and not as a puzzling mismatch.
    QString m_garden;
    QString m_quiet;
};

void TestCommunityMultiNode::initTestCase()
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        // Skipping inside initTestCase() skips every test of the class. m_network is then never
        // created, and the reset in cleanupTestCase() has nothing to do.
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "founder_test", "alice", "bob" }, &error), qPrintable(error));
    for (HarnessNode* node : nodes()) {
        // carol has no node of her own, but operations name her as a target, so each node has to
        // know the account.
        QVERIFY(node->command("register", { { "account", "carol" } }).value("ok").toBool());
    }
    // Three links make a full triangle, so alice's node reaches both others directly, which the
    // forgery tests rely on.
    QVERIFY2(HarnessNetwork::connect(alice(), "alice", founder(), "founder_test"),
        qPrintable(alice().diagnostics()));
    QVERIFY2(
        HarnessNetwork::connect(bob(), "bob", founder(), "founder_test"), qPrintable(bob().diagnostics()));
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    const QStringList accounts { "founder_test", "alice", "bob" };
    for (int index = 0; index < 3; ++index) {
        // Started once the links are up, each node under its own account.
        const QJsonObject started
            = m_network->node(index).command("communityStart", { { "account", accounts.at(index) } });
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
    }
}

void TestCommunityMultiNode::cleanupTestCase()
{
    m_network.reset();
}

// True once one round of reads finds three equal states. The state is written only then; on a
// timeout the caller's object keeps its old content.
bool TestCommunityMultiNode::agree(QJsonObject* state)
{
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const QJsonObject reference = dump(founder());
        // The nodes are asked one after another, so a change that arrives between two reads can
        // make them differ for a moment. That only costs another round.
        if (dump(alice()) == reference && dump(bob()) == reference) {
            *state = reference;
            return true;
        }
        QTest::qWait(100);
    }
    // The states are read again for the message, so after a late arrival they may no longer show
    // the difference that was last seen.
    qWarning().noquote() << "founder:" << text(dump(founder())) << "\nalice:" << text(dump(alice()))
                         << "\nbob:" << text(dump(bob()));
    return false;
}

// Both conditions must hold in the same round: nothing pending on the founder's node, and every
// listed follower at its tip. Only the listed followers are waited for, so bob can be left out
// while his node is disconnected; with him in the list the call would run into its deadline.
bool TestCommunityMultiNode::cutEverything(const QList<HarnessNode*>& followers)
{
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        founder().command("cutBlock");
        const QJsonObject tip = founder().command("tip");
        // A transaction that reaches the pool after the cut keeps this above zero, and the next
        // round cuts again.
        if (tip.value("pending").toInt() == 0) {
            bool synced = true;
            for (HarnessNode* node : followers) {
                synced = synced && node->command("tip").value("hash") == tip.value("hash");
            }
            if (synced) {
                return true;
            }
        }
        QTest::qWait(200);
    }
    qWarning().noquote() << "founder:" << text(founder().command("tip")) << "alice:" << text(alice().command("tip"))
                         << "bob:" << text(bob().command("tip"));
    return false;
}

bool TestCommunityMultiNode::everyLedgerReplaysAlike(QJsonObject* state)
{
    QJsonObject communities;
    QJsonObject governance;
    for (HarnessNode* node : nodes()) {
        // The rebuild comes first, so the comparison is between the manager reloaded from the
        // ledger and an independent replay. Governance is not rebuilt here: the state its manager
        // already holds is compared with the replay.
        const QJsonObject rebuilt = dump(*node, "communityRebuild");
        const QJsonObject replayed = dump(*node, "communityReplay");
        const QJsonObject governed = node->command("govState").value("state").toObject();
        const QJsonObject governanceReplayed = node->command("govReplay").value("state").toObject();
        // Empty states would equal one another on every node, so an empty one counts as a failure.
        if (rebuilt != replayed || governed != governanceReplayed || rebuilt.isEmpty()) {
            qWarning().noquote() << "rebuilt:" << text(rebuilt) << "\nreplayed:" << text(replayed)
                                 << "\ngovernance:" << text(governed) << "\nreplayed:" << text(governanceReplayed);
            return false;
        }
        // The founder comes first in nodes() and has nothing to be compared with yet; the values
        // stored below then serve as the reference for alice and bob. A later node gets that far
        // only if it matched, so storing them again changes nothing.
        if (node != &founder() && (rebuilt != communities || governed != governance)) {
            qWarning().noquote() << "founder:" << text(communities) << text(governance) << "\nanother node:"
                                 << text(rebuilt) << text(governed);
            return false;
        }
        communities = rebuilt;
        governance = governed;
    }
    *state = communities;
    return true;
}

void TestCommunityMultiNode::everyOperationAgreesOnEveryNode()
{
    QJsonObject reply = op(founder(), "create", { { "name", "Garden" }, { "type", "Public" } });
    QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
    m_garden = reply.value("communityId").toString();
    // Approval is required here, so joins stay pending until the founder decides. Garden has no
    // such condition and takes members at once.
    reply = op(
        founder(), "create", { { "name", "Quiet" }, { "type", "Private" }, { "requireApproval", true } });
    QVERIFY(reply.value("ok").toBool());
    m_quiet = reply.value("communityId").toString();
    reply = op(founder(), "create", { { "name", "Doomed" }, { "type", "Public" } });
    const QString doomed = reply.value("communityId").toString();
    QJsonObject state;
    // alice and bob can only join a community that their own nodes have heard of.
    QVERIFY(agree(&state));

    const QJsonObject garden { { "communityId", m_garden } };
    // Like op(), but reduced to success or failure, with the reply logged on failure. The one
    // refusal expected below is logged as well.
    const auto step = [&](HarnessNode& node, const QString& name, QJsonObject arguments) {
        const QJsonObject outcome = op(node, name, arguments);
        if (!outcome.value("ok").toBool()) {
            qWarning().noquote() << name << text(outcome);
        }
        return outcome.value("ok").toBool();
    };
    QVERIFY(step(alice(), "join", garden));
    QVERIFY(step(bob(), "join", garden));
    // Each operation is judged against the state of the node that performs it. Without this wait
    // the founder's node might not yet know that alice is a member when it is asked to promote
    // her.
    QVERIFY(agree(&state));
    QVERIFY(step(founder(), "promote", { { "communityId", m_garden }, { "user", "alice" } }));
    QVERIFY(agree(&state));
    QVERIFY(step(alice(), "ban", { { "communityId", m_garden }, { "user", "bob" }, { "reason", "spam" } }));
    QVERIFY(agree(&state));
    // The ban has reached bob's own node, which refuses the join on its own state.
    QVERIFY(!step(bob(), "join", garden));
    QVERIFY(step(alice(), "unban", { { "communityId", m_garden }, { "user", "bob" } }));
    QVERIFY(agree(&state));
    QVERIFY(step(bob(), "join", garden));
    QVERIFY(step(alice(), "invite", { { "communityId", m_garden }, { "user", "carol" } }));
    QVERIFY(agree(&state));
    // Done after alice has used her role for the ban, the unban and the invitation, so those acts
    // must stay valid when the ledger is replayed with the demotion in it.
    QVERIFY(step(founder(), "demote", { { "communityId", m_garden }, { "user", "alice" } }));
    QVERIFY(agree(&state));
    QVERIFY(step(alice(), "leave", garden));
    QVERIFY(agree(&state));

    // Requests that wait for a moderator travel from the requester's own connection.
    QVERIFY(step(bob(), "join", { { "communityId", m_quiet } }));
    QVERIFY(step(alice(), "join", { { "communityId", m_quiet } }));
    // The founder can only decide requests that have arrived at his node.
    QVERIFY(agree(&state));
    QVERIFY(step(founder(), "approve", { { "communityId", m_quiet }, { "user", "bob" } }));
    QVERIFY(
        step(founder(), "reject", { { "communityId", m_quiet }, { "user", "alice" }, { "reason", "full" } }));
    QVERIFY(step(founder(), "archive", { { "communityId", m_garden }, { "reason", "winter" } }));
    QVERIFY(step(founder(), "unarchive", garden));
    QVERIFY(step(founder(), "archive", { { "communityId", m_garden }, { "reason", "for good" } }));
    QVERIFY(step(founder(), "delete", { { "communityId", doomed } }));
    QVERIFY(agree(&state));

    const QJsonObject gardenState = state.value(m_garden).toObject();
    QVERIFY(gardenState.value("isArchived").toBool());
    // Founder, alice and bob make three; the ban takes bob out and his second join brings him
    // back; alice's leave makes it two. carol is invited but not counted.
    QCOMPARE(gardenState.value("memberCount").toInt(), 2);
    QVERIFY(!state.contains(doomed));
    const QJsonArray quietMembers = state.value(m_quiet).toObject().value("memberships").toArray();
    QStringList statuses;
    for (const QJsonValue& entry : quietMembers) {
        statuses.append(entry.toObject().value("status").toString());
    }
    // Sorted because the order of the entries is not what is being tested. The two approved are
    // the founder and bob, the rejected one is alice.
    statuses.sort();
    QCOMPARE(statuses, QStringList({ "Approved", "Approved", "Rejected" }));
    // The ledger of every node replays to that state.
    for (HarnessNode* node : nodes()) {
        // Replay reads the ledger on the side, while rebuild replaces what the manager holds; both
        // must arrive at the state that the live messages produced.
        QCOMPARE(dump(*node, "communityReplay"), state);
        QCOMPARE(dump(*node, "communityRebuild"), state);
    }
}

void TestCommunityMultiNode::replayAgreesWhateverTheOrder()
{
    QVERIFY(!m_garden.isEmpty());
    QJsonObject state;
    QVERIFY(agree(&state));
    // Every node's community transactions, handed to every other node in another order.
    QJsonArray all;
    // The nodes hold much the same transactions, so the collected list has repeats and the import
    // is tested with duplicates too.
    for (HarnessNode* node : nodes()) {
        for (const QJsonValue& transaction :
            node->command("communityTransactions").value("transactions").toArray()) {
            all.append(transaction);
        }
    }
    // A lower bound, so that a nearly empty reply cannot make the shuffling below meaningless.
    QVERIFY(all.size() > 20);
    for (HarnessNode* node : nodes()) {
        QList<QJsonValue> shuffled(all.begin(), all.end());
        // Each node gets its own order, and another one on every run, so a failure here need not
        // return on the next run.
        std::shuffle(shuffled.begin(), shuffled.end(), *QRandomGenerator::global());
        QJsonArray order;
        for (const QJsonValue& transaction : shuffled) {
            order.append(transaction);
        }
        QVERIFY(node->command("communityImport", { { "transactions", order } }).value("ok").toBool());
        // The state agreed on before the import is still the right one: the transactions are known
        // and only their order and number of arrivals changed.
        QCOMPARE(dump(*node, "communityReplay"), state);
        QCOMPARE(dump(*node, "communityRebuild"), state);
    }
}

void TestCommunityMultiNode::forgeriesChangeNothingAnywhere()
{
    QVERIFY(!m_quiet.isEmpty());
    QJsonObject before;
    QVERIFY(agree(&before));
    const QString aliceId = HarnessNetwork::userIdOf("alice");
    const QString bobId = HarnessNetwork::userIdOf("bob");
    // alice signs a promotion of herself in Quiet (which rejected her) and its deletion, and
    // claims to be bob asking to join; each node she reaches must refuse all of it.
    const QJsonObject promotion
        = alice()
              .command("communitySign",
                  { { "kind", 11 }, { "from", "alice" }, { "to", aliceId },
                      { "data",
                          QJsonObject { { "communityId", m_quiet }, { "userId", aliceId },
                              { "assigningUserId", aliceId }, { "role", 2 }, { "isCreator", false } } } })
              .value("transaction")
              .toObject();
    const QJsonObject deletion
        = alice()
              .command("communitySign",
                  { { "kind", 16 }, { "from", "alice" }, { "to", "" },
                      { "data", QJsonObject { { "communityId", m_quiet }, { "deletingUserId", aliceId } } } })
              .value("transaction")
              .toObject();
    // An empty object would be refused for being empty and would say nothing about rights.
    QVERIFY(!promotion.isEmpty());
    QVERIFY(!deletion.isEmpty());
    const QJsonObject pendingForBob { { "communityId", m_garden }, { "userId", bobId }, { "role", "Member" },
        { "status", "Pending" } };
    // The two signed transactions travel by two routes each: inside the community message that
    // fits them, and bare as a "transaction" message. The other two carry no transaction at all, a
    // ban and a request in bob's name sent over alice's connection.
    const QList<QJsonObject> forgeries {
        { { "type", "moderator_assigned" }, { "communityId", m_quiet }, { "userId", aliceId },
            { "transaction", promotion } },
        { { "type", "community_delete" }, { "communityId", m_quiet }, { "transaction", deletion } },
        { { "type", "user_banned" }, { "communityId", m_quiet }, { "userId", bobId } },
        { { "type", "membership_request" }, { "membership", pendingForBob } },
        { { "type", "transaction" }, { "transaction", promotion } },
        { { "type", "transaction" }, { "transaction", deletion } },
    };
    for (const QJsonObject& forgery : forgeries) {
        // Broadcast as raw messages, so alice's own manager has no say in them.
        alice().command("broadcast", { { "message", forgery } });
    }
    alice().command("broadcast", { { "message", HarnessNetwork::note("forgeries sent") } });
    founder().command("listen", { { "type", "test_note" } });
    bob().command("listen", { { "type", "test_note" } });
    // Sent after the forgeries over the same connections: once this note has arrived, the test
    // takes the forgeries to have arrived too. There is no event to wait for when nothing is
    // supposed to happen.
    alice().command("broadcast", { { "message", HarnessNetwork::note("after forgeries") } });
    QVERIFY(founder().waitForEvent(HarnessNetwork::noteWithText("after forgeries")));
    QVERIFY(bob().waitForEvent(HarnessNetwork::noteWithText("after forgeries")));
    QTest::qWait(700); // past a rebuild the forgeries might have asked for
    // Neither node cuts blocks; neither keeps them in its ledger.
    const QStringList forgedIds { promotion.value("transactionId").toString(), deletion.value("transactionId").toString() };
    // Only the receivers are asked. State, replay and ledger are checked separately, because a
    // forgery could be kept out of the state and still sit in the ledger, to come back with the
    // next rebuild.
    for (HarnessNode* node : { &founder(), &bob() }) {
        QCOMPARE(dump(*node), before);
        QCOMPARE(dump(*node, "communityReplay"), before);
        QCOMPARE(held(*node, forgedIds), 0);
    }
}

// The rule behind all the stages is that a right is judged at the transaction's place in the
// chain, not at the date written in it. First alice's backdated acts are refused as gossip and on
// import; then they are forced into blocks and must still have no effect; finally a backdated join
// must not give her a vote.
void TestCommunityMultiNode::backdatedActsAreRefusedEverywhere()
{
    // From here on the founder's node cuts blocks, and every node runs governance too.
    const QString founderId = HarnessNetwork::userIdOf("founder_test");
    const QStringList accounts { "founder_test", "alice", "bob" };
    for (int index = 0; index < 3; ++index) {
        // All three nodes need the same validator entry before the first block arrives, while only
        // the founder's node goes on to act as validator.
        HarnessNode& node = m_network->node(index);
        const QJsonObject added
            = node.command("addValidator", { { "account", "founder_test" }, { "userId", founderId } });
        QVERIFY2(!added.value("validatorId").toString().isEmpty(), qPrintable(text(added)));
        const QJsonObject started = node.command("govStart", { { "account", accounts.at(index) } });
        QVERIFY2(!started.value("userId").toString().isEmpty(), qPrintable(text(started)));
    }
    QVERIFY(founder().command("actAsValidator", { { "account", "founder_test" } }).value("ok").toBool());
    founder().command("poolStored");

    // Orchard, where alice moderates for a while.
    QJsonObject reply = op(founder(), "create", { { "name", "Orchard" }, { "type", "Public" } });
    QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
    const QString orchard = reply.value("communityId").toString();
    QJsonObject state;
    QVERIFY(agree(&state));
    QVERIFY(op(alice(), "join", { { "communityId", orchard } }).value("ok").toBool());
    QVERIFY(op(bob(), "join", { { "communityId", orchard } }).value("ok").toBool());
    QVERIFY(agree(&state));
    QVERIFY(op(founder(), "promote", { { "communityId", orchard }, { "user", "alice" } }).value("ok").toBool());
    QVERIFY(agree(&state));
    // Read after every node has seen the promotion and before the demotion is made, so it falls
    // within the time alice really moderated.
    const qint64 whileModerating = QDateTime::currentMSecsSinceEpoch();
    // More than a second, so the two moments differ even in whole seconds: a promotion time of
    // 5000900 ms is second 5000, and a demotion 1100 ms later falls in second 5002.
    QTest::qWait(1100);
    QVERIFY(op(founder(), "demote", { { "communityId", orchard }, { "user", "alice" } }).value("ok").toBool());
    QVERIFY(agree(&state));
    // Puts the demotion into a block on every node, so whatever is pooled from here on has its
    // place after it.
    QVERIFY(cutEverything({ &alice(), &bob() }));
    QJsonObject before;
    QVERIFY(everyLedgerReplaysAlike(&before));
    const QJsonObject orchardBefore = before.value(orchard).toObject();
    // Only the founder is left as moderator, which confirms that the demotion counts in the replay
    // as well.
    QCOMPARE(orchardBefore.value("moderatorCount").toInt(), 1);

    // Her direct appointment of bob is refused; then she signs the same, a ban, an invitation,
    // an edit and a rules proposal, each dated to when she still moderated.
    reply = op(alice(), "promote", { { "communityId", orchard }, { "user", "bob" } });
    // Asked honestly, with the present date, her own node already refuses. The signed acts below
    // go round that check.
    QVERIFY(!reply.value("ok").toBool());
    const QString aliceId = HarnessNetwork::userIdOf("alice");
    const QString bobId = HarnessNetwork::userIdOf("bob");
    const QString carolId = HarnessNetwork::userIdOf("carol");
    QJsonObject edited = orchardBefore;
    // The dump lists the memberships along with the community's own fields; an edit carries only
    // the latter.
    edited.remove("memberships");
    edited.insert("name", "Taken");
    ZirovaGovernance::Proposal proposal;
    proposal.proposalId = ZirovaGovernance::newUuid();
    proposal.scope = ZirovaGovernance::Scope::Community;
    proposal.communityId = orchard;
    proposal.title = QStringLiteral("Mine");
    proposal.proposedRules = QStringLiteral("Mine");
    proposal.electionPublicKey = ZirovaTest::fixturePublicKey("alice");
    // Proposals count in seconds, the timestamp is in milliseconds. The closing time lies one day,
    // 86400 seconds, after the start.
    proposal.createdAt = whileModerating / 1000;
    proposal.closesAt = proposal.createdAt + 86400;
    const QList<QJsonObject> unsignedActs {
        { { "kind", 11 }, { "to", bobId },
            { "data",
                QJsonObject { { "communityId", orchard }, { "userId", bobId }, { "assigningUserId", aliceId },
                    { "role", 2 }, { "isCreator", false } } } },
        { { "kind", 13 }, { "to", bobId },
            { "data", QJsonObject { { "communityId", orchard }, { "userId", bobId }, { "reason", "mine" } } } },
        { { "kind", 19 }, { "to", carolId }, { "data", QJsonObject { { "communityId", orchard }, { "userId", carolId } } } },
        { { "kind", 10 }, { "to", orchard }, { "data", edited } },
        { { "kind", 23 }, { "to", "community:" + orchard }, { "data", proposal.toJson() } },
    };
    QJsonArray backdated;
    QStringList backdatedIds;
    for (QJsonObject act : unsignedActs) {
        act.insert("from", "alice");
        // JSON numbers are doubles. Milliseconds since the epoch are far below 2^53, so the value
        // comes through exactly.
        act.insert("timestampMs", double(whileModerating));
        const QJsonObject transaction = alice().command("communitySign", act).value("transaction").toObject();
        QVERIFY(!transaction.isEmpty());
        // The order is kept, because the acts are later put into blocks by their index; the ids
        // gathered alongside are for held().
        backdated.append(transaction);
        backdatedIds.append(transaction.value("transactionId").toString());
        alice().command("broadcast", { { "message", QJsonObject { { "type", "transaction" }, { "transaction", transaction } } } });
    }
    founder().command("listen", { { "type", "test_note" } });
    bob().command("listen", { { "type", "test_note" } });
    alice().command("broadcast", { { "message", HarnessNetwork::note("after backdated acts") } });
    QVERIFY(founder().waitForEvent(HarnessNetwork::noteWithText("after backdated acts")));
    QVERIFY(bob().waitForEvent(HarnessNetwork::noteWithText("after backdated acts")));
    // Every node refuses them, gossiped or stored through its validate-only path.
    for (HarnessNode* node : nodes()) {
        // The count of stored transactions must be 0 of 5 on each node, alice's own included.
        QCOMPARE(node->command("communityImport", { { "transactions", backdated } }).value("stored").toInt(), 0);
        QCOMPARE(held(*node, backdatedIds), 0);
        QCOMPARE(dump(*node), before);
    }

    // bob's node leaves the network for a while.
    for (HarnessNode* node : { &founder(), &alice() }) {
        // Each link is cut from both ends. The one between the founder and alice stays, so their
        // chain goes on growing while bob's stands still.
        node->command("disconnect", { { "peer", bobId } });
        bob().command("disconnect", { { "peer", HarnessNetwork::userIdOf(node == &founder() ? "founder_test" : "alice") } });
    }
    QDeadlineTimer alone(10000);
    while (!bob().command("peers").value("peers").toArray().isEmpty() && !alone.hasExpired()) {
        QTest::qWait(100);
    }
    // The loop above also ends when its time runs out, so the empty list is checked once more.
    QVERIFY(bob().command("peers").value("peers").toArray().isEmpty());
    // The height at which bob's chain stops; the blocks he misses start one above it.
    const int bobHeight = bob().command("tip").value("height").toInt();

    // A validator that judged no rights puts them in two blocks after her demotion: the chain
    // holds them, and every node's replay still refuses each one at its place. bob's node gets
    // the two blocks the other way round.
    QCOMPARE(founder().command("poolUnchecked", { { "transactions", QJsonArray { backdated.at(0), backdated.at(1) } } })
                 .value("pooled")
                 .toInt(),
        2);
    // Waits for alice alone, since bob cannot follow. Calling it once for each batch is what puts
    // the acts into two separate blocks.
    QVERIFY(cutEverything({ &alice() }));
    QCOMPARE(founder()
                 .command("poolUnchecked",
                     { { "transactions", QJsonArray { backdated.at(2), backdated.at(3), backdated.at(4) } } })
                 .value("pooled")
                 .toInt(),
        3);
    QVERIFY(cutEverything({ &alice() }));
    // Shows that no block slipped through to bob, so what he gets below is really new to him.
    QCOMPARE(bob().command("tip").value("height").toInt(), bobHeight);
    QJsonArray missed = founder().command("blocksFrom", { { "from", bobHeight + 1 } }).value("blocks").toArray();
    QCOMPARE(missed.size(), 2);
    // The later block is handed over first, and both must still be stored.
    QCOMPARE(bob().command("storeBlocks", { { "blocks", QJsonArray { missed.at(1), missed.at(0) } } }).value("stored").toInt(),
        2);
    for (HarnessNode* node : nodes()) {
        // The contrast to the zero found earlier: now all five acts sit in every ledger, so from
        // here on it is the replay, not the storing, that has to turn them down.
        QCOMPARE(held(*node, backdatedIds), int(backdatedIds.size()));
    }
    QJsonObject after;
    QVERIFY(everyLedgerReplaysAlike(&after));
    QCOMPARE(after.value(orchard).toObject(), orchardBefore);
    const QJsonArray proposals = founder().command("govReplay").value("state").toObject().value("proposals").toArray();
    // The proposal is looked for separately because governance keeps it, and the Orchard
    // comparison covers only the community state.
    for (const QJsonValue& entry : proposals) {
        QVERIFY(entry.toObject().value("proposalId").toString() != proposal.proposalId);
    }

    // A rules vote in a new community, everything two days ago so that it has closed by now.
    // alice joins after the proposal's place, her join dated to before the proposal: she may
    // not vote, and a ballot she signs anyway counts on no node.
    constexpr qint64 Day = 86400;
    reply = op(founder(), "create", { { "name", "Grove" }, { "type", "Public" } });
    QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
    const QString grove = reply.value("communityId").toString();
    QVERIFY(cutEverything({ &alice() }));
    for (HarnessNode* node : { &founder(), &alice() }) {
        // The offset is in seconds, here -172800. A proposal made now for one day is thus dated
        // two days back and closed one day ago by real time. bob's node is offline and keeps its
        // clock.
        node->command("govClock", { { "offset", -2 * Day } });
    }
    founder().command("govState");
    reply = founder().command("govPropose",
        { { "scope", "community" }, { "communityId", grove }, { "title", "Grove rules" }, { "rules", "Share the shade." },
            { "days", 1 } });
    QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
    QVERIFY(cutEverything({ &alice() }));
    // Finds the proposal by its title, or gives an empty object. Chained value() calls on that
    // yield empty strings and arrays, so callers must check for content.
    const auto groveProposal = [](HarnessNode& node) {
        const QJsonArray all = node.command("govState").value("state").toObject().value("proposals").toArray();
        for (const QJsonValue& entry : all) {
            if (entry.toObject().value("title").toString() == QLatin1String("Grove rules")) {
                return entry.toObject();
            }
        }
        return QJsonObject();
    };
    // Read from alice's node, which proves that the proposal reached her and that her refusal
    // below is not for an unknown vote.
    const QString rulesVote = groveProposal(alice()).value("proposalId").toString();
    QVERIFY(!rulesVote.isEmpty());
    // One minute before the shifted present, in milliseconds. With a present of 1000000 s this is
    // 1000000 - 172800 - 60 = 827140 s, or 827140000 ms.
    const qint64 beforeProposal = (QDateTime::currentSecsSinceEpoch() - 2 * Day - 60) * 1000;
    const QJsonObject join = alice()
                                 .command("communitySign",
                                     { { "kind", 11 }, { "from", "alice" }, { "to", aliceId },
                                         { "timestampMs", double(beforeProposal) },
                                         { "data",
                                             QJsonObject { { "communityId", grove }, { "userId", aliceId },
                                                 { "assigningUserId", aliceId }, { "role", 1 },
                                                 { "isCreator", false } } } })
                                 .value("transaction")
                                 .toObject();
    QCOMPARE(founder().command("poolUnchecked", { { "transactions", QJsonArray { join } } }).value("pooled").toInt(), 1);
    // The join now stands in a later block than the proposal, although its date is the earlier of
    // the two.
    QVERIFY(cutEverything({ &alice() }));
    alice().command("govState");
    reply = alice().command("govVote", { { "proposalId", rulesVote }, { "choice", "yay" }, { "statement", "Mine." } });
    QVERIFY2(!reply.value("ok").toBool(), qPrintable(text(reply)));
    // The exact text matters: alice is a member by now, so the refusal has to come from
    // eligibility for this vote.
    QCOMPARE(reply.value("error").toString(), QStringLiteral("You are not eligible to vote in this scope"));
    // Cast at the shifted present, which lies within the voting period, so lateness cannot be the
    // reason for turning it down.
    const QJsonObject ballot { { "proposalId", rulesVote }, { "privacy", "public" }, { "choice", "yay" },
        { "statement", "Mine." }, { "representative", false }, { "weight", 1 },
        { "castAt", QDateTime::currentSecsSinceEpoch() - 2 * Day } };
    // Her own ledger refuses the ballot written past her manager: the proposal's block fixes
    // who may vote. Pooled unchecked elsewhere, it reaches a block and every replay leaves it out.
    reply = alice().command("govSubmit", { { "type", 24 }, { "to", rulesVote }, { "data", ballot } });
    QVERIFY2(!reply.value("ok").toBool(), qPrintable(text(reply)));
    const QJsonObject signedBallot
        = alice()
              .command("communitySign",
                  { { "kind", 24 }, { "from", "alice" }, { "to", rulesVote },
                      { "timestampMs", double(ballot.value("castAt").toInteger() * 1000) }, { "data", ballot } })
              .value("transaction")
              .toObject();
    QCOMPARE(founder().command("poolUnchecked", { { "transactions", QJsonArray { signedBallot } } }).value("pooled").toInt(),
        1);
    QVERIFY(cutEverything({ &alice() }));
    // The ballot is listed with the proposal, so it did arrive. That it counts for nothing shows
    // only in the result below.
    QCOMPARE(groveProposal(founder()).value("ballots").toArray().size(), 1);

    // The author counts now; every node, bob's handed the blocks it missed, agrees.
    for (HarnessNode* node : { &founder(), &alice() }) {
        // Back to real time, where the vote has been closed for a day and can be counted.
        node->command("govClock", { { "offset", 0 } });
    }
    reply = founder().command("govFinalize", { { "proposalId", rulesVote } });
    QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
    QVERIFY(cutEverything({ &alice() }));
    // Read again, since bob's chain grew by the two blocks handed to him earlier. This time the
    // blocks arrive in order, and every one must be stored.
    const int bobTip = bob().command("tip").value("height").toInt();
    missed = founder().command("blocksFrom", { { "from", bobTip + 1 } }).value("blocks").toArray();
    QCOMPARE(bob().command("storeBlocks", { { "blocks", missed } }).value("stored").toInt(), int(missed.size()));
    QVERIFY(everyLedgerReplaysAlike(&after));
    const QJsonObject result = groveProposal(bob()).value("result").toObject();
    // The default of -1 keeps a missing result from passing as zero. alice's ballot, had it
    // counted, would have made the yay weight 1.
    QCOMPARE(result.value("yayWeight").toInt(-1), 0);
    QCOMPARE(result.value("nayWeight").toInt(-1), 0);
    // bob's node received all of Grove's history as blocks and none of it as live messages, and it
    // still has no objection to the founder's count.
    QVERIFY(bob().command("govState").value("state").toObject().value("refusedResults").toArray().isEmpty());
}

QTEST_MAIN(TestCommunityMultiNode)
#include "tst_communitymultinode.moc"
