// Delegation to representatives on a real ledger: the choice and its refusals, the waiting
// day, credentials that travel along chains, representatives' ballots and their count.

#include "community/governancepolicy.h"
#include "governancetestnode.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace ZirovaGovernance;

namespace {

// In seconds, the unit both of the clock offsets set below and of the cooldown read back from the
// manager.
constexpr qint64 Day = 86400;
using Outcome = QPair<bool, QString>;
// Comparing with Ok checks both halves of the pair: a step that succeeds but still hands back a
// message does not match.
const Outcome Ok { true, QString() };

// Works for names nobody registered too, which is how a test can name an unknown person.
QString id(const char* name)
{
    return GovernanceTestNode::userId(QString::fromLatin1(name));
}

// Returns what the manager hands to its callback, success flag and message together, so a refusal
// can be compared word for word. The tests settle the node, directly or through as(), before they
// read the new choice back.
Outcome choose(GovernanceTestNode& node, const QString& representative)
{
    return node.run([&](GovernanceManager::Callback done) {
        node.governance().setRepresentative(Scope::Global, {}, representative, done);
    });
}

Outcome clear(GovernanceTestNode& node)
{
    return node.run(
        [&](GovernanceManager::Callback done) { node.governance().clearRepresentative(Scope::Global, {}, done); });
}

// Signs in, lets the node see the ledger as that user, and runs the step.
bool as(GovernanceTestNode& node, const char* name)
{
    // Settling comes after the sign-in because what the governance state shows depends on who is
    // signed in. A failed sign-in skips it and returns false.
    return node.signIn(QString::fromLatin1(name)) && node.settle();
}

// Looks up the signed-in user's latest delegation, so the answer changes with each sign-in. Empty
// when that user has no delegation in the global scope.
QString ownCredential(GovernanceTestNode& node)
{
    const std::optional<Delegation> latest = node.governance().latestDelegation(
        node.governance().currentUserId(), Scope::Global, {});
    return latest ? node.governance().delegationCredential(*latest, true) : QString();
}

} // namespace

// Each test builds a node of its own and plays several people on it by signing in again, so an
// assertion speaks for whoever signed in last.
class TestGovernanceDelegation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choosingRefusesInOrderAndWaitsADay()
    {
        GovernanceTestNode node("choose");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob", "carol" }));
        // Starting two days back leaves room to pass the 24-hour wait later just by returning the
        // offset to 0.
        node.setClockOffset(-2 * Day);
        QVERIFY(as(node, "alice"));
        QCOMPARE(choose(node, id("alice")), Outcome(false, "Choose another eligible person as your representative"));
        QCOMPARE(choose(node, QString()), Outcome(false, "Choose another eligible person as your representative"));
        // dave is not registered in this test, so his id is well formed but belongs to nobody
        // eligible.
        QCOMPARE(choose(node, id("dave")), Outcome(false, "Both people must be eligible in this voting scope"));
        QCOMPARE(clear(node), Outcome(false, "No representative is selected for this scope"));
        // The refused attempts above must not start the waiting day; only a stored choice does.
        QCOMPARE(node.governance().delegationCooldownRemaining(Scope::Global, {}), qint64(0));

        // Created after the refusals, so the single signal counted below can only come from the
        // accepted choice.
        QSignalSpy changed(&node.governance(), &GovernanceManager::representativeChanged);
        QCOMPARE(choose(node, id("bob")), Ok);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().toString(), QStringLiteral("global"));
        QVERIFY(node.settle());
        QCOMPARE(node.governance().selectedRepresentative(Scope::Global, {}), id("bob"));
        const QString credential = ownCredential(node);
        QCOMPARE(credential.size(), 72);
        const qint64 waiting = node.governance().delegationCooldownRemaining(Scope::Global, {});
        // Allows for time passing between the choice and this read: 4 seconds later the value is
        // 86396, still inside the range of 86391 to 86400.
        QVERIFY(waiting > Day - 10 && waiting <= Day);
        QCOMPARE(choose(node, id("carol")), Outcome(false, "A representative can only be changed once every 24 hours"));
        QCOMPARE(clear(node), Outcome(false, "A representative can only be changed once every 24 hours"));

        // A day later: clear, then choose again at once; the credential stays the user's.
        node.setClockOffset(0);
        QVERIFY(node.settle());
        QCOMPARE(clear(node), Ok);
        QVERIFY(node.settle());
        QVERIFY(!node.governance().hasCurrentUserDelegation(Scope::Global, {}));
        QVERIFY(node.governance().selectedRepresentative(Scope::Global, {}).isEmpty());
        QCOMPARE(clear(node), Outcome(false, "No representative is selected for this scope"));
        // Accepted right after the clear, so clearing starts no new wait of its own.
        QCOMPARE(choose(node, id("carol")), Ok);
        QVERIFY(node.settle());
        QCOMPARE(node.governance().selectedRepresentative(Scope::Global, {}), id("carol"));
        // The same credential has now been through bob, a clear and carol: it belongs to the
        // person delegating, not to the choice.
        QCOMPARE(ownCredential(node), credential);
    }

    void aSecondChangeInOneSecondWaitsForTheNext()
    {
        GovernanceTestNode node("seconds");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob" }));
        QVERIFY(as(node, "alice"));
        const QString credential = QString(72, QLatin1Char('c'));
        const auto submit = [&] {
            return node.run([&](GovernanceManager::Callback done) {
                // Calls submitDelegation directly, because setRepresentative would refuse the
                // second change for 24 hours and the two could never fall close together.
                node.governance().submitDelegation(Scope::Global, {}, id("bob"), credential, 0, false, done);
            });
        };
        QCOMPARE(submit(), Ok);
        QVERIFY(node.settle());
        const std::optional<Delegation> first = node.governance().latestDelegation(id("alice"), Scope::Global, {});
        QVERIFY(first);
        QCOMPARE(submit(), Ok);
        QVERIFY(node.settle());
        const std::optional<Delegation> second = node.governance().latestDelegation(id("alice"), Scope::Global, {});
        QVERIFY(second && second->delegationId != first->delegationId);
        // Times are whole seconds, so two quick changes could tie and leave no clear latest one.
        // The comparison is strict: after a first change at second 1000, the second must carry
        // 1001 or later.
        QVERIFY(second->changedAt > first->changedAt);
        // Both still open: the time each seals is its own transaction's second.
        QCOMPARE(node.governance().decryptRepresentative(*first, true), id("bob"));
        QCOMPARE(node.governance().decryptRepresentative(*second, true), id("bob"));
    }

    void votesTravelAlongAChainAndCountOnce()
    {
        GovernanceTestNode node("chain");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob", "carol", "dave", "erin" }));
        // Three days back, so that the proposal opened below can be finalized once the offset
        // returns to 0.
        node.setClockOffset(-3 * Day);
        QVERIFY(as(node, "alice"));
        QCOMPARE(choose(node, id("bob")), Ok);
        QVERIFY(as(node, "bob"));
        QCOMPARE(node.governance().currentUserDelegators(Scope::Global, {}), QStringList({ id("alice") }));
        // bob chooses only after his node has seen alice's delegation, so his own can carry her
        // credential on to carol at once. The republishing test below covers the opposite order.
        QCOMPARE(choose(node, id("carol")), Ok);
        QVERIFY(as(node, "carol"));
        QStringList both { id("alice"), id("bob") };
        // List comparison depends on order, and ids need not sort the way the names do.
        std::sort(both.begin(), both.end());
        QCOMPARE(node.governance().currentUserDelegators(Scope::Global, {}), both);
        // alice already reaches carol through bob, so carol choosing alice would close the loop
        // alice, bob, carol, alice. The check has to follow the whole chain, as alice never chose
        // carol directly.
        QVERIFY(node.governance().wouldCreateDelegationCycle(id("alice"), Scope::Global, {}));
        QCOMPARE(choose(node, id("alice")), Outcome(false, "That representative would create a delegation cycle"));
        // Nobody else sees where the votes went.
        QVERIFY(as(node, "dave"));
        QVERIFY(node.governance().currentUserDelegators(Scope::Global, {}).isEmpty());
        QVERIFY(node.governance().activeCredentialPathsForRepresentative(id("carol"), Scope::Global, {},
            QDateTime::currentSecsSinceEpoch()).isEmpty());

        QVERIFY(as(node, "founder"));
        QCOMPARE(node.run([&](GovernanceManager::Callback done) {
            node.governance().createProposal(Scope::Global, {}, "Chain", "", "Chain rules", 1, 50, done);
        }),
            Ok);
        QVERIFY(node.settle());
        const Proposal proposal = node.governance().proposals().first();
        const auto vote = [&](VoteChoice choice, const QString& statement) {
            return node.run([&](GovernanceManager::Callback done) {
                node.governance().castVote(proposal.proposalId, choice, statement, done);
            });
        };

        QVERIFY(as(node, "alice"));
        QCOMPARE(vote(VoteChoice::Nay, "mine"),
            Outcome(false, "Your vote is delegated; clear the representative before voting directly"));
        QVERIFY(as(node, "carol"));
        // carol's own vote plus the two that reached her, alice's and bob's.
        QCOMPARE(node.governance().currentUserVoteWeight(proposal), 3);
        // A statement of blanks alone counts as no reasoning.
        QCOMPARE(vote(VoteChoice::Yay, "  "), Outcome(false, "Representatives must publish their reasoning"));
        QCOMPARE(vote(VoteChoice::Yay, "For the three of us"), Ok);
        QVERIFY(node.settle());
        const Ballot carried = node.governance().ballotsForProposal(proposal.proposalId).first();
        QVERIFY(carried.representative && carried.isPublic);
        // The tags stand for the carried votes only; carol's own is not among them, hence two tags
        // but a weight of 3.
        QCOMPARE(carried.delegatedVoteTags.size(), 2);
        QCOMPARE(carried.weight, 3);
        QVERIFY(as(node, "alice"));
        QVERIFY(node.governance().isCurrentUserRepresented(proposal));
        // A represented user has nothing left to vote on, so the proposal is not counted as
        // pending for alice.
        QCOMPARE(node.governance().pendingVoteCount(), 0);

        // erin sends carol's ballot again as her own: her own vote counts, the tags do not.
        QVERIFY(as(node, "erin"));
        Ballot copy = carried;
        // The system clock does not know the node's offset, so the three days are taken off by
        // hand. The row's timestamp below is set to the same second.
        copy.castAt = QDateTime::currentDateTimeUtc().addSecs(-3 * Day).toSecsSinceEpoch();
        ZirovaBlockchain::Transaction replay;
        replay.transactionType = ZirovaBlockchain::GovernanceBallot;
        replay.fromUserId = id("erin");
        replay.toUserId = proposal.proposalId;
        replay.data = copy.toJson();
        replay.timestamp = QDateTime::fromSecsSinceEpoch(copy.castAt, Qt::UTC);
        QCOMPARE(node.run([&](GovernanceManager::Callback done) {
            // Stored directly, not through castVote, so the copied tags and weight reach the
            // ledger unchanged. Ok here means only that the row was stored; the count decides what
            // it is worth.
            node.governance().storeTransaction(replay, "cast vote", done);
        }),
            Ok);
        QVERIFY(as(node, "dave"));
        QCOMPARE(vote(VoteChoice::Nay, "Against"), Ok);

        node.setClockOffset(0);
        QVERIFY(as(node, "founder"));
        QCOMPARE(node.run([&](GovernanceManager::Callback done) {
            node.governance().finalizeProposal(proposal.proposalId, done);
        }),
            Ok);
        QVERIFY(node.settle());
        const VoteResult result = node.governance().resultForProposal(proposal.proposalId);
        // carol, alice, bob and erin give 1 each. Had the copied tags counted again, the sum would
        // be 6.
        QCOMPARE(result.yayWeight, 4);
        QCOMPARE(result.nayWeight, 1);
        QVERIFY(node.governance().refusedResults().isEmpty());
        QCOMPARE(node.governance().currentRules(Scope::Global, {}), QStringLiteral("Chain rules"));

        // An independent recount of the ledger file agrees with every weight anyone can check.
        int exitCode = -1;
        const QList<QJsonObject> recounted = node.recount(&exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(recounted.size(), 1);
        const QJsonObject line = recounted.first();
        QCOMPARE(line.value("publicYay").toInt(), 2); // carol's own vote and erin's
        QCOMPARE(line.value("publicNay").toInt(), 1);
        // At most alice's and bob's votes; with the 2 public yays this reaches the 4 in the stored
        // result.
        QCOMPARE(line.value("carriedYayAtMost").toInt(), 2);
        QCOMPARE(line.value("privateOrUncertain").toInt(), 0);
        QVERIFY(line.value("consistent").toBool() && line.value("revisionHashOk").toBool());
        QCOMPARE(line.value("revisionHash").toString(), result.rulesRevisionHash);
        QCOMPARE(line.value("representatives").toArray().first().toObject().value("weightAtMost").toInt(), 3);
    }

    void aRepresentativeRepublishesWhenSomeoneDelegatesToThem()
    {
        GovernanceTestNode node("republish");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob", "carol" }));
        QVERIFY(as(node, "bob"));
        // bob chooses before anyone has delegated to him, so this first delegation carries no
        // credential but his own.
        QCOMPARE(choose(node, id("carol")), Ok);
        QVERIFY(node.settle());
        const std::optional<Delegation> before = node.governance().latestDelegation(id("bob"), Scope::Global, {});
        QVERIFY(before);
        QVERIFY(as(node, "alice"));
        QCOMPARE(choose(node, id("bob")), Ok);
        QVERIFY(as(node, "carol"));
        // alice's vote has reached bob but not carol, because bob's stored delegation is older
        // than hers.
        QCOMPARE(node.governance().currentUserDelegators(Scope::Global, {}), QStringList({ id("bob") }));

        // bob's node sees alice's vote reach him and publishes his delegation again with it.
        QSignalSpy changed(&node.governance(), &GovernanceManager::representativeChanged);
        QVERIFY(as(node, "bob"));
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 5000);
        QVERIFY(node.settle());
        const std::optional<Delegation> after = node.governance().latestDelegation(id("bob"), Scope::Global, {});
        QVERIFY(after && after->delegationId != before->delegationId);
        // Republishing makes a new delegation but keeps the time of the choice. It also goes
        // through although bob chose moments ago, so the 24-hour wait does not hold it back.
        QCOMPARE(after->selectedAt, before->selectedAt);
        QCOMPARE(after->carriedCredentialCommitments.size(), 1);
        QVERIFY(as(node, "carol"));
        QStringList both { id("alice"), id("bob") };
        std::sort(both.begin(), both.end());
        QCOMPARE(node.governance().currentUserDelegators(Scope::Global, {}), both);
        // Once current, a further rebuild writes nothing more.
        QVERIFY(as(node, "bob"));
        // A fresh spy, so the earlier republishing is not counted.
        QSignalSpy quiet(&node.governance(), &GovernanceManager::representativeChanged);
        QVERIFY(node.settle());
        // Gives a late republishing time to show itself; checked at once, the count could be 0
        // merely because nothing had run yet. Without this rule each rebuild could trigger another
        // write.
        QTest::qWait(400);
        QCOMPARE(quiet.count(), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestGovernanceDelegation)
#include "tst_governancedelegation.moc"
