// The governance manager on a real ledger: proposals, ballots, the author's count and
// result, refusals in their order, and proposals nobody finalizes.

#include "community/governancepolicy.h"
#include "core/clock.h"
#include "governancetestnode.h"
#include "identitytestkit.h"
#include "ledger/transactionsigning.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTest>

using namespace ZirovaGovernance;

namespace {

// Runs a GovernanceManager inside a GovernanceTestNode and compares both the state it rebuilds
// from the ledger and the exact text of its refusals. The small helpers wait for a manager
// callback and hand back its success flag and error text, while two builders sign transactions by
// hand so that the ledger's own refusal can be tested without the manager's checks in front. A
// write is only visible in proposals, ballots and rules once a rebuild has read it, so
// node.settle() stands between writing and reading. Who may act depends on the last signIn, and
// what is open or closed depends on the clock offset, so the order of these calls is part of each
// scenario.
constexpr qint64 Day = 86400;

using Outcome = QPair<bool, QString>;

// By default the vote lasts one day and passes at 50 percent. The rules text is built from the
// title, so "Counted" proposes "New rules: Counted", which is the text the adoption tests look for
// later. A successful outcome means the proposal was stored, not that proposals() already lists
// it.
Outcome propose(GovernanceTestNode& node, Scope scope, const QString& communityId, const QString& title,
    int days = 1, int threshold = 50)
{
    return node.run([&](GovernanceManager::Callback done) {
        node.governance().createProposal(scope, communityId, title, QStringLiteral("why"),
            QStringLiteral("New rules: ") + title, days, threshold, done);
    });
}

// The statement decides the kind of ballot: with text in it the choice is published, and with an
// empty or blank one the choice is sealed. The ballot is cast as whoever is signed in.
Outcome vote(GovernanceTestNode& node, const QString& proposalId, VoteChoice choice, const QString& statement)
{
    return node.run([&](GovernanceManager::Callback done) {
        node.governance().castVote(proposalId, choice, statement, done);
    });
}

Outcome finalize(GovernanceTestNode& node, const QString& proposalId)
{
    return node.run([&](GovernanceManager::Callback done) { node.governance().finalizeProposal(proposalId, done); });
}

// Reads the rebuilt state, so settle the node first. With no proposal or with several the id is
// empty, and a caller that goes on with it would be asking about a proposal that does not exist.
QString onlyProposalId(GovernanceTestNode& node)
{
    const QList<Proposal> all = node.governance().proposals();
    return all.size() == 1 ? all.first().proposalId : QString();
}

// A global proposal of the signed-in user, its election key keyAccount's, dated now and signed
// as the manager signs; the manager's checks are not asked.
ZirovaBlockchain::Transaction signedGlobalProposal(
    GovernanceTestNode& node, const QString& keyAccount, const QString& title)
{
    // Only the fields set here are filled in. The previous rules and the base revision hash, which
    // the manager records in a proposal of its own, keep their defaults.
    Proposal proposal;
    proposal.proposalId = newUuid();
    proposal.title = title;
    proposal.proposedRules = title;
    // Private ballots are sealed for this key, so keyAccount has to be the fixture account of the
    // signed-in user: "founder_test" for founder, "alice" for alice.
    proposal.electionPublicKey = ZirovaTest::fixturePublicKey(keyAccount);
    // One reading of the time serves both the proposal and its transaction, so the two cannot fall
    // on different seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    proposal.createdAt = now.toSecsSinceEpoch();
    proposal.closesAt = proposal.createdAt + Day;
    ZirovaBlockchain::Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::GovernanceProposal;
    transaction.fromUserId = node.governance().currentUserId();
    transaction.toUserId = QStringLiteral("global");
    transaction.data = proposal.toJson();
    transaction.timestamp = now;
    // The order matters from here on: the time is bound once data and timestamp are both set, the
    // id is calculated from the result, and the signature comes last. The signature covers the
    // kind, sender, recipient and data, so changing one of these afterwards would invalidate it.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    node.governance().signTransaction(transaction);
    return transaction;
}

// A public yay of the signed-in user on the proposal, dated now and signed as the manager
// signs; the manager's checks are not asked.
ZirovaBlockchain::Transaction signedBallot(GovernanceTestNode& node, const QString& proposalId)
{
    // A public ballot carries its choice in the clear, so nothing has to be encrypted for the
    // author here.
    Ballot ballot;
    ballot.proposalId = proposalId;
    ballot.isPublic = true;
    ballot.choice = VoteChoice::Yay;
    ballot.statement = QStringLiteral("yes");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ballot.castAt = now.toSecsSinceEpoch();
    ZirovaBlockchain::Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::GovernanceBallot;
    transaction.fromUserId = node.governance().currentUserId();
    // A ballot is addressed to its proposal, whereas a global proposal is addressed to the word
    // "global".
    transaction.toUserId = proposalId;
    transaction.data = ballot.toJson();
    transaction.timestamp = now;
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    node.governance().signTransaction(transaction);
    return transaction;
}

} // namespace

// Qt Test runs each private slot as a test of its own, after initTestCase. The class has no
// fields, so nothing passes from one test to the next except process-wide objects such as the
// global thread pool and Clock::system().
class TestGovernanceManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Registering the type lets a Transaction travel as an argument of queued signals and be
    // recorded by a signal spy.
    void initTestCase() { qRegisterMetaType<ZirovaBlockchain::Transaction>(); }

    void membershipChangesReloadTheState()
    {
        GovernanceTestNode node("membership-reload");
        // The node is settled before the spy is attached, so a rebuild left over from starting up
        // is not taken for an answer to the signals below.
        QVERIFY(node.isReady() && node.settle());
        QSignalSpy changed(&node.governance(), &GovernanceManager::stateChanged);
        // The signals are emitted by hand and nothing is written to the ledger, so the
        // stateChanged awaited here has to come from the manager listening to the community side.
        Q_EMIT node.communities().moderatorAssigned(QStringLiteral("c1"), QStringLiteral("someone"));
        QVERIFY(changed.wait(5000));
        Q_EMIT node.communities().membershipChanged(CommunityMembership());
        QVERIFY(changed.wait(5000));
    }

    void reloadsAskedForMeanwhileFoldIntoOne()
    {
        GovernanceTestNode node("folded-reloads");
        QVERIFY(node.isReady() && node.signIn("founder") && node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Folded"), Outcome(true, QString()));
        QThreadPool* pool = QThreadPool::globalInstance();
        // The pool must be empty before the reloads are asked for, because activeThreadCount()
        // counts the work of the whole process and earlier jobs would be added to it.
        QVERIFY(pool->waitForDone(10000));
        QSignalSpy changed(&node.governance(), &GovernanceManager::stateChanged);
        for (int asked = 0; asked < 12; ++asked) {
            node.governance().reload();
        }
        // One rebuild holds a thread of the shared pool, not twelve that wait for the cache in
        // turn while other work waits for the pool.
        QCOMPARE(pool->activeThreadCount(), 1);
        QVERIFY(changed.wait(10000));
        // The proposal was stored without a settle after it, so finding it here shows that folding
        // the requests together did not lose what the ledger held when they were made.
        QCOMPARE(node.governance().proposals().size(), 1);
    }

    void uninitializedManagerRefusesEveryWrite()
    {
        // This manager is never attached to a node. Its callbacks run before each call returns:
        // the outcome is compared on the very next line, with no event loop in between.
        GovernanceManager manager;
        Outcome outcome;
        manager.createProposal(Scope::Global, {}, "t", "", "r", 1, 50,
            [&](bool ok, const QString& error) { outcome = { ok, error }; });
        QCOMPARE(outcome, Outcome(false, "Governance is not initialized"));
        manager.castVote("p", VoteChoice::Yay, {}, [&](bool ok, const QString& error) { outcome = { ok, error }; });
        QCOMPARE(outcome, Outcome(false, "Governance is not initialized"));
        manager.setRepresentative(
            Scope::Global, {}, "x", [&](bool ok, const QString& error) { outcome = { ok, error }; });
        QCOMPARE(outcome, Outcome(false, "Governance is not initialized"));
        // storeTransaction is the lower step and reports the lack of a command handler, not the
        // general message the three calls above give.
        manager.storeTransaction({}, "op", [&](bool ok, const QString& error) { outcome = { ok, error }; });
        QCOMPARE(outcome, Outcome(false, "Blockchain command handler is unavailable"));
    }

    void createProposalRefusesInOrder()
    {
        GovernanceTestNode node("create");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("alice"));
        QVERIFY(node.settle());
        // alice is registered but holds no role, so each scope answers with its own refusal: an
        // admin is needed for global rules, a moderator for those of a community.
        QCOMPARE(propose(node, Scope::Global, {}, "t"),
            Outcome(false, "Only a ZirovaNet Admin can propose global rules"));
        QCOMPARE(propose(node, Scope::Community, "c1", "t"),
            Outcome(false, "Only a community moderator can propose community rules"));

        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        // The founder passes the role check, which lets the checks of the content show. A title
        // made of spaces counts as missing.
        QCOMPARE(propose(node, Scope::Global, {}, "  "), Outcome(false, "A proposal title is required"));
        // 32 days is one above the upper limit of 31, and the threshold of 0 in the next call is
        // one below the lower limit of 1.
        QCOMPARE(propose(node, Scope::Global, {}, "t", 32),
            Outcome(false, "Voting duration must be between 1 and 31 days"));
        QCOMPARE(propose(node, Scope::Global, {}, "t", 1, 0),
            Outcome(false, "Passing threshold must be between 1 and 100 percent"));

        QSignalSpy created(&node.governance(), &GovernanceManager::proposalCreated);
        QCOMPARE(propose(node, Scope::Global, {}, "First"), Outcome(true, QString()));
        QCOMPARE(created.count(), 1);
        // The broadcast follows the store, as the ledger's own transaction message.
        const auto announced = [&node] {
            for (const QJsonObject& update : node.network().updatesOfType("transaction")) {
                const QJsonObject carried = update.value("transaction").toObject();
                // Other transactions may be broadcast too, so the kind is compared first. The
                // full-length id and the signature show that the finished, signed transaction went
                // out and not just the proposal's data.
                if (carried.value("transactionType").toInt() == ZirovaBlockchain::GovernanceProposal
                    && carried.value("transactionId").toString().size() == 64
                    && !carried.value("signature").toString().isEmpty()) {
                    return true;
                }
            }
            return false;
        };
        // The broadcast may come after the callback has reported success, so the check is repeated
        // while the event loop runs.
        QTRY_VERIFY(announced());
        QVERIFY(node.settle());
        const Proposal stored = node.governance().proposal(onlyProposalId(node));
        QCOMPARE(stored.title, QStringLiteral("First"));
        QCOMPARE(stored.closesAt - stored.createdAt, Day);
        // No proposal has been adopted yet, so the rules to be replaced are the initial ones. An
        // open proposal does not move the current revision, which is why the base hash still
        // equals it.
        QCOMPARE(stored.previousRules, Policy::initialGlobalRules());
        QCOMPARE(stored.baseRevisionHash, node.governance().currentRevisionHash(Scope::Global, {}));
        QCOMPARE(propose(node, Scope::Global, {}, "Second"),
            Outcome(false, "This ruleset already has an unresolved proposal"));
    }

    void aProposalJustTakenHoldsItsScope()
    {
        // Before any rebuild has read the first proposal, a second one in its scope is refused:
        // asked for at once, and written past the manager straight to the ledger.
        GovernanceTestNode node("inflight");
        QVERIFY(node.isReady());
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "First"), Outcome(true, QString()));
        QVERIFY(node.governance().proposals().isEmpty()); // not read back yet
        // proposals() is still empty at this point, so the refusal cannot rest on the rebuilt
        // state: the manager has to remember the proposal it has just stored.
        QCOMPARE(propose(node, Scope::Global, {}, "Second"),
            Outcome(false, "This ruleset already has an unresolved proposal"));
        const ZirovaBlockchain::Transaction transaction = signedGlobalProposal(node, "founder_test", "Direct");
        // Checked again so that the ledger's refusal on the next line is also known to happen
        // before a rebuild has read the first proposal.
        QVERIFY(node.governance().proposals().isEmpty());
        QVERIFY(!node.store()->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
        QVERIFY(node.settle());
        QCOMPARE(node.governance().proposals().size(), 1);
        QCOMPARE(node.governance().proposals().first().title, QStringLiteral("First"));
        // Once read, the state holds the scope.
        QCOMPARE(node.governance().rightsRefusal(transaction), "This ruleset already has an unresolved proposal.");
    }

    void aBallotOnAPlacedProposalNeedsAVoterOfItsTime()
    {
        // The proposal is in a block; carol registers after it. Her ballot, written past the
        // manager, is refused wherever it is stored, while alice's is kept.
        GovernanceTestNode node("placedballot");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Placed"), Outcome(true, QString()));
        // The node needs a local user and the matching validator keys before it can put its
        // pending transactions into a block, and the founder plays that part here.
        node.store()->setLocalUserId(node.governance().currentUserId());
        node.store()->setLocalValidatorKeyPair(ZirovaTest::fixtureKeyPair("founder_test"));
        // One pass need not empty the queue, so up to five are made. Asking for a single pending
        // transaction is enough to see whether any is left, and the check after the loop fails the
        // test if one is.
        for (int round = 0; round < 5 && !node.store()->getPendingTransactions(1).isEmpty(); ++round) {
            node.store()->processPendingTransactions();
        }
        QVERIFY(node.store()->getPendingTransactions(1).isEmpty());
        QVERIFY(node.registerUsers({ "carol" }));
        QVERIFY(node.settle());
        const QString id = onlyProposalId(node);
        QVERIFY(!id.isEmpty());

        QVERIFY(node.signIn("carol"));
        QVERIFY(node.settle());
        // Being registered by now is not enough: carol has an account when she votes, but she had
        // none when the proposal was placed. rightsRefusal() gives the reason, and the store then
        // has to refuse the same transaction and keep no trace of it.
        const ZirovaBlockchain::Transaction late = signedBallot(node, id);
        QCOMPARE(node.governance().rightsRefusal(late),
            "Only those who could vote when the proposal was made may vote on it.");
        QVERIFY(!node.store()->storeTransaction(late, BlockchainStorage::ValidateOnly));
        QVERIFY(!node.store()->hasTransaction(late.transactionId));

        QVERIFY(node.signIn("alice"));
        QVERIFY(node.settle());
        const ZirovaBlockchain::Transaction alice = signedBallot(node, id);
        QVERIFY(node.store()->storeTransaction(alice, BlockchainStorage::ValidateOnly));
        QVERIFY(node.settle());
        // One ballot is left, alice's. She was registered before the proposal, and her ballot was
        // built in exactly the same way as carol's, so only the time of registration separates
        // them.
        QCOMPARE(node.governance().ballotsForProposal(id).size(), 1);
    }

    void ballotsAreRecordedOnceAndPrivateChoicesStaySealed()
    {
        GovernanceTestNode node("ballots");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob" }));
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Vote"), Outcome(true, QString()));
        QVERIFY(node.settle());
        const QString id = onlyProposalId(node);

        QVERIFY(node.signIn("alice"));
        QVERIFY(node.settle());
        QCOMPARE(node.governance().pendingVoteCount(), 1);
        QCOMPARE(vote(node, id, VoteChoice::None, {}), Outcome(false, "Choose Yay or Nay"));
        QCOMPARE(vote(node, "nope", VoteChoice::Yay, {}), Outcome(false, "Proposal not found"));
        QSignalSpy cast(&node.governance(), &GovernanceManager::ballotCast);
        bool firstDone = false;
        // Called directly and not through vote(), which would wait for the callback. The first
        // ballot is therefore still on its way when the second is tried, and that one meets the
        // "already being recorded" refusal.
        node.governance().castVote(id, VoteChoice::Yay, "I agree", [&](bool ok, const QString&) { firstDone = ok; });
        QCOMPARE(vote(node, id, VoteChoice::Nay, "changed"), Outcome(false, "Your ballot is already being recorded"));
        QTRY_VERIFY(firstDone);
        QCOMPARE(cast.count(), 1);
        QVERIFY(node.settle());
        // The same attempt after a settle gets a different refusal, because the ballot is now read
        // from the ledger. Neither attempt changes the first choice.
        QCOMPARE(vote(node, id, VoteChoice::Nay, "changed"),
            Outcome(false, "Your ballot for this proposal is already final"));
        QCOMPARE(node.governance().pendingVoteCount(), 0);

        QVERIFY(node.signIn("bob"));
        QVERIFY(node.settle());
        // Three spaces count as no statement, so bob's ballot becomes a private one.
        QCOMPARE(vote(node, id, VoteChoice::Nay, "   "), Outcome(true, QString()));
        QVERIFY(node.settle());
        const QList<Ballot> ballots = node.governance().ballotsForProposal(id);
        QCOMPARE(ballots.size(), 2);
        // The order of the two ballots is not relied on; bob's is picked by its voter.
        const Ballot secret = ballots.first().voterUserId == GovernanceTestNode::userId("bob") ? ballots.first()
                                                                                                : ballots.last();
        QVERIFY(!secret.isPublic);
        // The open field of a private ballot says None, so code that counts must not take it for
        // the voter's choice. The real one is found only in encryptedChoice.
        QCOMPARE(secret.choice, VoteChoice::None);
        QVERIFY(!secret.encryptedChoice.isEmpty());
        // Only the author's key opens it: not the voter's own, not anyone else's.
        QVERIFY(node.identities().decryptForCurrentIdentity(secret.encryptedChoice).isEmpty());
        QVERIFY(node.signIn("alice"));
        QVERIFY(node.identities().decryptForCurrentIdentity(secret.encryptedChoice).isEmpty());
        QVERIFY(node.signIn("founder"));
        // The sealed text names its proposal next to the choice, so the author can tell which vote
        // it belongs to, and it carries a nonce of 36 characters.
        const QJsonObject opened
            = QJsonDocument::fromJson(node.identities().decryptForCurrentIdentity(secret.encryptedChoice)).object();
        QCOMPARE(opened.value("choice").toString(), QStringLiteral("nay"));
        QCOMPARE(opened.value("proposalId").toString(), id);
        QCOMPARE(opened.value("nonce").toString().size(), 36);
    }

    void authorCountsPrivateBallotsAndAdoptsTheRules()
    {
        GovernanceTestNode node("finalize");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob", "carol" }));
        // With the clock two days back, a one-day vote is created at now minus 172800 seconds and
        // closes at now minus 86400. Setting the offset to zero later therefore closes it at once,
        // without waiting.
        node.setClockOffset(-2 * Day);
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Counted"), Outcome(true, QString()));
        QVERIFY(node.settle());
        const QString id = onlyProposalId(node);
        // The expected count is 2 yay, from alice in public and carol in private, against 1 nay
        // from bob in private. Two of three votes is about 67 percent, above the threshold of 50,
        // so the proposal passes.
        const QList<std::tuple<QString, VoteChoice, QString>> votes { { "alice", VoteChoice::Yay, "public" },
            { "bob", VoteChoice::Nay, "" }, { "carol", VoteChoice::Yay, "" } };
        for (const auto& [name, choice, statement] : votes) {
            QVERIFY(node.signIn(name));
            QVERIFY(node.settle());
            QCOMPARE(vote(node, id, choice, statement), Outcome(true, QString()));
        }
        // carol is still signed in and is not the author, yet she hears that voting is open: the
        // closing time is checked before the authorship. Once the clock is back she gets the
        // refusal about the author.
        QCOMPARE(finalize(node, id), Outcome(false, "Voting has not closed yet"));
        node.setClockOffset(0);
        QVERIFY(node.settle());
        QCOMPARE(finalize(node, "nope"), Outcome(false, "Proposal not found"));
        QCOMPARE(finalize(node, id), Outcome(false, "Only the proposal author can decrypt and finalize private ballots"));

        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QSignalSpy finalized(&node.governance(), &GovernanceManager::proposalFinalized);
        bool done = false;
        // Started without waiting, so that the second call finds the first count unfinished and is
        // turned away. The signal must still arrive exactly once.
        node.governance().finalizeProposal(id, [&](bool ok, const QString&) { done = ok; });
        QCOMPARE(finalize(node, id), Outcome(false, "Proposal finalization is already in progress"));
        QTRY_VERIFY(done);
        QCOMPARE(finalized.count(), 1);
        // The second argument of the signal says whether the proposal passed.
        QCOMPARE(finalized.first().at(1).toBool(), true);
        QVERIFY(node.settle());
        const VoteResult result = node.governance().resultForProposal(id);
        QCOMPARE(result.yayWeight, 2);
        QCOMPARE(result.nayWeight, 1);
        QVERIFY(result.passed);
        QCOMPARE(node.governance().proposal(id).status, ProposalStatus::Passed);
        QCOMPARE(node.governance().currentRules(Scope::Global, {}), QStringLiteral("New rules: Counted"));
        QVERIFY(node.governance().refusedResults().isEmpty());
        QCOMPARE(finalize(node, id), Outcome(false, "Proposal is already finalized"));
        int exitCode = -1;
        const QList<QJsonObject> recounted = node.recount(&exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(recounted.size(), 1);
        // The recount sees only alice's yay as public and puts bob's and carol's ballots down as
        // private or uncertain. The author's 2 to 1 has to be consistent with that.
        QCOMPARE(recounted.first().value("publicYay").toInt(), 1);
        QCOMPARE(recounted.first().value("privateOrUncertain").toInt(), 2);
        QVERIFY(recounted.first().value("consistent").toBool());
        // The scope is free again for the next proposal, which builds on this revision.
        QCOMPARE(propose(node, Scope::Global, {}, "Next"), Outcome(true, QString()));
    }

    void proposalOnAForgedGrantIsRefusedByTheRebuild()
    {
        GovernanceTestNode node("forged");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob" }));
        // bob, no administrator, "appoints" alice.
        QVERIFY(node.store()->storeTransaction(IdentityTestKit::trustedGrant(GovernanceTestNode::userId("bob"),
                                                   GovernanceTestNode::userId("bob"), GovernanceTestNode::userId("alice"),
                                                   true, 30),
            BlockchainStorage::Trusted));
        QVERIFY(node.signIn("alice"));
        QVERIFY(node.settle());
        QVERIFY(!node.governance().canCurrentUserPropose(Scope::Global, {}));
        // Her node's ledger refuses the proposal, pooled or not; a copy that arrives anyway (in a
        // block) is left out by every node's rebuild.
        const ZirovaBlockchain::Transaction transaction = signedGlobalProposal(node, "alice", "Mine");
        // Through the manager the caller learns only that the transaction failed. The reason has
        // to be asked from rightsRefusal(), as is done right after.
        QCOMPARE(node.run([&](GovernanceManager::Callback done) {
            node.governance().storeTransaction(transaction, "create proposal", done);
        }),
            Outcome(false, "Blockchain transaction failed"));
        QCOMPARE(node.governance().rightsRefusal(transaction), "Only a ZirovaNet Admin can propose global rules.");
        QVERIFY(!node.store()->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
        QVERIFY(!node.store()->hasTransaction(transaction.transactionId));
        // This time the transaction does enter the ledger, so the empty list after the settle is
        // the work of the rebuild and not of the store.
        QVERIFY(node.store()->storeTransaction(transaction, BlockchainStorage::Trusted));
        QVERIFY(node.settle());
        QVERIFY(node.governance().proposals().isEmpty());
    }

    void unfinalizedProposalFreesItsScopeAfterTheDeadline()
    {
        GovernanceTestNode node("lapse");
        QVERIFY(node.isReady());
        // The proposal closes one day after it is made. At offset zero that leaves
        // ResultDeadlineSeconds plus one day since closing, so the time for a result has run out
        // by a day.
        node.setClockOffset(-(Policy::ResultDeadlineSeconds + 2 * Day));
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Forgotten"), Outcome(true, QString()));
        QVERIFY(node.settle());
        const QString id = onlyProposalId(node);
        QCOMPARE(propose(node, Scope::Global, {}, "Blocked"),
            Outcome(false, "This ruleset already has an unresolved proposal"));
        node.setClockOffset(0);
        QVERIFY(node.settle());
        // A lapsed proposal has the status Failed although no votes were counted; hasLapsed() is
        // what marks it as expired. Its author can no longer finalize it, but a new proposal in
        // the scope is accepted.
        QCOMPARE(node.governance().proposal(id).status, ProposalStatus::Failed);
        QVERIFY(node.governance().hasLapsed(id));
        QCOMPARE(finalize(node, id), Outcome(false, "The deadline for this proposal's result has passed"));
        QCOMPARE(propose(node, Scope::Global, {}, "Fresh"), Outcome(true, QString()));
    }

    // The node's own clock, moved as a test moves it through the environment, decides when
    // voting has closed: the governance manager judges the deadline by it, and the ledger takes
    // the result it dates by it. A minute short of the deadline it is still refused.
    void nodeClockMovedPastTheDeadlineLetsTheAuthorFinalize()
    {
        // Clock::system() is shared by the whole process, and a failing QVERIFY or QCOMPARE
        // returns from the test at once. The destructor puts the offset back on that path too, so
        // later tests do not run in shifted time. Declared before the node, it is destroyed after
        // it.
        struct OffsetReset
        {
            ~OffsetReset() { Clock::system().setOffsetSeconds(0); }
        } reset;
        GovernanceTestNode node("moved");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        QCOMPARE(propose(node, Scope::Global, {}, "Timed"), Outcome(true, QString()));
        QVERIFY(node.settle());
        const QString id = onlyProposalId(node);
        QVERIFY(!id.isEmpty());
        QVERIFY(node.signIn("alice"));
        QVERIFY(node.settle());
        QCOMPARE(vote(node, id, VoteChoice::Yay, QStringLiteral("in favour")), Outcome(true, QString()));
        QVERIFY(node.signIn("founder"));
        QVERIFY(node.settle());
        // Measured with the same clock that is moved below. The check after it makes sure the
        // setup took less than a minute of the one-day vote.
        const qint64 untilClose = node.governance().proposal(id).closesAt - Clock::system().nowSecs();
        QVERIFY(untilClose > Day - 60);

        // If 86390 seconds remain, the offset becomes 86330 and the vote still has about a minute
        // to run. The refusal has to be reached within that minute of real time.
        Clock::system().setOffsetSeconds(untilClose - 60);
        QVERIFY(node.settle());
        QCOMPARE(finalize(node, id), Outcome(false, "Voting has not closed yet"));
        QCOMPARE(node.governance().proposal(id).status, ProposalStatus::Open);

        // With the same 86390 seconds the offset is now 86450, a minute past closing. alice's
        // single yay is the whole vote, so the proposal passes.
        Clock::system().setOffsetSeconds(untilClose + 60);
        QVERIFY(node.settle());
        QCOMPARE(finalize(node, id), Outcome(true, QString()));
        QVERIFY(node.settle());
        QCOMPARE(node.governance().proposal(id).status, ProposalStatus::Passed);
        QVERIFY(node.governance().resultForProposal(id).passed);
        QCOMPARE(node.governance().currentRules(Scope::Global, {}), QStringLiteral("New rules: Timed"));
    }

    void signedTextCoversKindSenderRecipientAndData()
    {
        GovernanceTestNode node("signing");
        QVERIFY(node.isReady());
        QVERIFY(node.signIn("founder"));
        ZirovaBlockchain::Transaction transaction;
        transaction.transactionType = ZirovaBlockchain::GovernanceBallot;
        transaction.fromUserId = GovernanceTestNode::userId("founder");
        transaction.toUserId = QStringLiteral("p1");
        // The keys are given as b, then a, but QJsonObject keeps them sorted, so the signed text
        // has a first. The signature thus does not depend on the order of insertion.
        transaction.data = QJsonObject { { "b", 1 }, { "a", "x y" } };
        QVERIFY(node.governance().signTransaction(transaction));
        ZirovaCrypto::CryptoManager crypto;
        const ZirovaCrypto::DigitalSignature signature
            = ZirovaCrypto::DigitalSignature::fromJson(QJsonDocument::fromJson(transaction.signature.toUtf8()).object());
        // The text is written out by hand so that a change in its layout, its prefix or the number
        // of the kind fails here; signatures made over the earlier text would no longer verify.
        // The id and timestamp are not set in this test and have no place in the text.
        const QString expected = QStringLiteral("admin_tx|24|%1|p1|{\"a\":\"x y\",\"b\":1}").arg(transaction.fromUserId);
        QVERIFY(crypto.verifyStringSignature(expected, signature, ZirovaTest::fixturePublicKey("founder_test")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestGovernanceManager)
#include "tst_governancemanager.moc"
