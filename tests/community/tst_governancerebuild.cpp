// Replaying governance from ledger transactions: which records count, who may propose at
// a place in the ledger, and which results every node refuses.

#include "community/ballottally.h"
#include "community/communityrecords.h"
#include "community/delegationcredentialpath.h"
#include "community/governancepolicy.h"
#include "community/governancerebuild.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QTest>

#include <limits>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;
using Placed = BlockchainStorage::PlacedTransaction;

namespace {

// Every time in the tests is an offset in seconds from this value. A proposal closes 86400 seconds
// after it opens, so one opened at T0 closes at T0 + 86400.
const qint64 T0 = 1'760'000'000; // when the proposal opens
const QString Founder = QStringLiteral("founder");

// Transactions in the order a ledger would hold them, each at the next place of one block.
class Script
{
public:
    // The returned reference points into placed, so a test can alter the stored transaction after
    // it was added. It holds until the next add, since appending may move the list's elements;
    // copy the transactionId out before adding more.
    Transaction& add(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
        const QJsonObject& data, qint64 seconds)
    {
        Transaction transaction;
        transaction.transactionType = type;
        transaction.fromUserId = from;
        transaction.toUserId = to;
        transaction.data = data;
        transaction.timestamp = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        // The id is numbered by the list's size before the append, so the first transaction is
        // tx0000 and the eighth tx0007. The same number becomes its index in the block.
        transaction.transactionId = QStringLiteral("tx%1").arg(placed.size(), 4, 10, QLatin1Char('0'));
        // List index and ledger index are the same number, and the order of calls decides the
        // place. The timestamp has no part in it, which lets a test place a record late and date
        // it early.
        placed.append(Placed { transaction, LedgerPosition::inBlock(1, placed.size(), transaction.transactionId) });
        return placed.last().transaction;
    }
    // Registrations are dated 1000 seconds before T0, but their place depends on when this is
    // called. Called after propose, it makes a registration that is dated before the proposal and
    // placed after it.
    void registerUsers(const QStringList& users)
    {
        for (const QString& user : users) {
            add(ZirovaBlockchain::UserRegistration, user, user, { { "username", user } }, T0 - 1000);
        }
    }
    // The returned proposal is a copy of what went into the ledger. Changing it afterwards changes
    // nothing in placed unless its JSON is written back, as revisionsChainThroughTheScope does.
    Proposal propose(const QString& id, const QString& from, Scope scope = Scope::Global,
        const QString& communityId = QString(), qint64 at = T0)
    {
        Proposal proposal;
        proposal.proposalId = id;
        proposal.scope = scope;
        proposal.communityId = communityId;
        proposal.title = QStringLiteral("Title");
        proposal.proposedRules = QStringLiteral("Rules of ") + id;
        proposal.createdAt = at;
        proposal.closesAt = at + 86400;
        // This is the revision of a scope in which nothing has passed yet: the scope key, a bar
        // and the starting rules, which are empty for a community. A proposal meant to follow a
        // passed one needs its base hash replaced.
        proposal.baseRevisionHash = sha256Hex(scopeKey(scope, communityId) + QLatin1Char('|')
            + (scope == Scope::Global ? Policy::initialGlobalRules() : QString()));
        proposal.proposerUserId = from;
        add(ZirovaBlockchain::GovernanceProposal, from, scopeKey(scope, communityId), proposal.toJson(), at);
        return proposal;
    }
    // The ballot carries neither a voter nor an id of its own; the rebuild fills both from the
    // transaction. castAt and the transaction's timestamp get the same value, so a test that needs
    // them to differ edits the transaction afterwards.
    void vote(const QString& proposalId, const QString& voter, const char* choice, qint64 at)
    {
        Ballot ballot;
        ballot.proposalId = proposalId;
        ballot.castAt = at;
        // A private ballot has encryptedChoice set and leaves isPublic and choice at their
        // defaults. Results are then checked knowing that the ballot exists but not which way it
        // went.
        if (QByteArray(choice) == "private") {
            ballot.encryptedChoice = QStringLiteral("sealed-") + voter;
        } else {
            ballot.isPublic = true;
            ballot.choice = choiceFromString(QString::fromLatin1(choice));
            ballot.statement = QStringLiteral("because");
        }
        add(ZirovaBlockchain::GovernanceBallot, voter, proposalId, ballot.toJson(), at);
    }
    // from's delegation of its vote (credential) to "rep" in the scope, dated at.
    void delegateToRep(const QString& delegationId, const QString& from, Scope scope, const QString& communityId,
        const QString& credential, qint64 at)
    {
        // Both commitments are made from this scope key and the same credential. The ballot that
        // later carries the vote must name the same credential and delegationId, or the proof has
        // nothing to match.
        const QString key = scopeKey(scope, communityId);
        Delegation delegation;
        delegation.delegationId = delegationId;
        delegation.scope = scope;
        delegation.communityId = communityId;
        delegation.credentialCommitment = Policy::credentialCommitment(key, credential, QString());
        delegation.representativeCommitment
            = Policy::representativeCommitment(key, credential, QStringLiteral("rep"), QString());
        // Both times equal the transaction's own, so a backdated delegation is backdated in all
        // three places and only its ledger position tells the truth about its order.
        delegation.changedAt = delegation.selectedAt = at;
        add(ZirovaBlockchain::GovernanceDelegation, from, key, delegation.toJson(), at);
    }
    // rep's public nay on the proposal, carrying the vote that came through delegationId.
    void repVotesNayCarrying(const QString& proposalId, const QString& delegationId, const QString& credential,
        qint64 at)
    {
        // The path has a single hop, from the delegator straight to rep. The proposal id is added
        // to the JSON afterwards, which ties the proof to this one vote.
        DelegationCredentialPath path;
        path.credential = credential;
        path.delegationIds = { delegationId };
        QJsonObject proof = path.toJson();
        proof.insert("proposalId", proposalId);
        Ballot ballot;
        ballot.proposalId = proposalId;
        ballot.castAt = at;
        ballot.isPublic = true;
        ballot.representative = true;
        ballot.choice = VoteChoice::Nay;
        ballot.statement = QStringLiteral("for those I carry");
        // The tag is derived from the credential and the proposal id, so the same credential gives
        // a different tag on another proposal.
        ballot.delegatedVoteTags = { BallotTally::delegatedVoteTag(credential, proposalId) };
        ballot.delegationProofs = { QString::fromUtf8(QJsonDocument(proof).toJson(QJsonDocument::Compact)) };
        // Weight 2 is rep's own vote plus the one it carries. It is what the ballot claims: where
        // the carried vote may not count, the tests expect the tally to give a nay of 1 all the
        // same.
        ballot.weight = 2;
        add(ZirovaBlockchain::GovernanceBallot, QStringLiteral("rep"), proposalId, ballot.toJson(), at);
    }
    // Whatever weights are passed in, the rest of the result is made to agree with them: passed
    // follows from the weights and the threshold, and the revision hash is the proposal's. A
    // refusal therefore comes from the weights, sender or time, unless the test edits the returned
    // transaction.
    Transaction& result(const Proposal& proposal, int yay, int nay, const QString& from, qint64 at)
    {
        VoteResult result;
        result.proposalId = proposal.proposalId;
        result.yayWeight = yay;
        result.nayWeight = nay;
        result.thresholdPercent = proposal.thresholdPercent;
        result.passed = Policy::hasPassed(yay, nay, proposal.thresholdPercent);
        result.finalizedAt = at;
        result.rulesRevisionHash = GovernanceRebuild::revisionHashFor(proposal);
        return add(ZirovaBlockchain::GovernanceResult, from, proposal.proposalId, result.toJson(), at);
    }
    // The default moment is two days after T0, one day after a proposal opened at T0 closes. Tests
    // about deadlines or later proposals pass their own.
    GovernanceState rebuild(qint64 now = T0 + 2 * 86400) const
    {
        // The rebuild gets the placed transactions, a test of who is an administrator at a place,
        // and the present time. Nothing is kept between calls, so a script can be rebuilt, altered
        // and rebuilt again.
        return GovernanceRebuild::run(
            placed,
            [this](const QString& userId, const LedgerPosition& before) {
                // The ledger's chain of grants, reduced to a list of (administrator, from place).
                if (userId == Founder) {
                    return true;
                }
                // A grant counts from the place after its own, while a revocation still leaves the
                // right at its own place. With a grant at 3, place 3 is refused and place 4
                // accepted; with a revocation at 8, place 8 is still accepted and 9 is not.
                const auto grant = administrators.constFind(userId);
                return grant != administrators.constEnd() && grant.value() < before.index
                    && before.index <= revocations.value(userId, std::numeric_limits<qint64>::max());
            },
            now);
    }

    // Open to the tests, which change timestamps and data in place to build records that add would
    // not make.
    QList<Placed> placed;
    QHash<QString, qint64> administrators; // user -> place of the grant
    QHash<QString, qint64> revocations; // user -> place of the revocation
};

// The author's count of a proposal in a rebuilt state: ballots in ledger order, delegations and
// membership history as the rebuild left them.
BallotTally::Count countOf(const GovernanceState& state, const QString& proposalId)
{
    // The context points into state for the delegations and the history, so state must outlive the
    // count. The result is returned by value, which is why a temporary state may be passed in.
    BallotTally::Context context;
    context.proposal = state.proposals.value(proposalId);
    context.ballots = state.ballotsInLedgerOrder(proposalId);
    context.delegations = &state.delegations;
    context.history = state.history.get();
    // The callback hands text back unchanged as UTF-8. That suits the delegation proofs, which
    // repVotesNayCarrying writes as plain JSON.
    return BallotTally::count(context, [](const QString& text) { return text.toUtf8(); });
}

// The role numbers follow their use below: 2 appoints a moderator, 1 is a plain member, and 0 goes
// with bans and unbans.
QJsonObject membership(const QString& community, const QString& user, int role)
{
    return { { "communityId", community }, { "userId", user }, { "role", role } };
}

// A proposal with public and private ballots: alice and bob yay, carol nay, dave and erin
// private; the author (founder) reports weights from the table.
Script electorate(Proposal* proposal)
{
    // Five ballots, three of them public, set the limits used by the tests: yay from 2 to 4, nay
    // from 1 to 3, and no more than 5 together. The proposal is handed out through the pointer,
    // which must not be null.
    Script script;
    script.registerUsers({ Founder, "alice", "bob", "carol", "dave", "erin" });
    *proposal = script.propose("p1", Founder);
    script.vote("p1", "alice", "yay", T0 + 10);
    script.vote("p1", "bob", "yay", T0 + 20);
    script.vote("p1", "carol", "nay", T0 + 30);
    script.vote("p1", "dave", "private", T0 + 40);
    script.vote("p1", "erin", "private", T0 + 50);
    return script;
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot with a matching _data function
// once per row. Tests share no state: each builds its own Script, rebuilds it and looks at the
// resulting GovernanceState, so they can be run in any order.
class TestGovernanceRebuild : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Both proposals say they were created at T0. A transaction stamped two seconds later is
    // refused and one stamped a single second later is accepted, which pins the allowed difference
    // from both sides.
    void proposalTimeMustMatchItsTransaction()
    {
        Script script;
        script.registerUsers({ Founder });
        Proposal early = script.propose("p-early", Founder);
        Proposal late = script.propose("p-late", Founder);
        // The founder's registration took index 0, so the proposals are at 1 and 2. Registering
        // another user would shift these indexes.
        script.placed[1].transaction.timestamp = QDateTime::fromSecsSinceEpoch(T0 + 2, Qt::UTC);
        script.placed[2].transaction.timestamp = QDateTime::fromSecsSinceEpoch(T0 + 1, Qt::UTC);
        const GovernanceState state = script.rebuild();
        QVERIFY(!state.proposals.contains(early.proposalId));
        QVERIFY(state.proposals.contains(late.proposalId));
    }

    // A refused record must not use up the id, or anyone could block a proposal by sending its id
    // first. Once a valid record holds the id, a later one is ignored even when it comes from the
    // same administrator.
    void firstValidRecordOfAnIdWins()
    {
        Script script;
        script.registerUsers({ Founder, "alice" });
        script.propose("p1", "alice"); // not an administrator: skipped
        Proposal first = script.propose("p1", Founder);
        Proposal second = script.propose("p1", Founder, Scope::Global, {}, T0 + 5);
        const GovernanceState state = script.rebuild();
        QCOMPARE(state.proposals.size(), 1);
        // The two valid records share id, title and rules, so the creation time, T0 against T0 +
        // 5, shows which one was kept.
        QCOMPARE(state.proposals.value("p1").createdAt, first.createdAt);
        QCOMPARE(state.proposals.value("p1").proposerUserId, Founder);
        Q_UNUSED(second);
    }

    // The same user sends both proposals, and only their place relative to the grant differs. With
    // the registrations at 0 and 1, "before" stands at 2, the grant at 3 and "after" at 4.
    void globalProposingFollowsTheAdministratorChain()
    {
        Script script;
        script.registerUsers({ Founder, "alice" });
        script.propose("before", "alice", Scope::Global, {}, T0);
        // The size is read before the next add, so it is the index that the UserUpdate is about to
        // take.
        script.administrators.insert("alice", script.placed.size());
        script.add(ZirovaBlockchain::UserUpdate, Founder, "alice", {}, T0 + 1); // the grant's place
        script.propose("after", "alice", Scope::Global, {}, T0 + 2);
        const GovernanceState state = script.rebuild();
        QVERIFY(!state.proposals.contains("before"));
        QVERIFY(state.proposals.contains("after"));
    }

    // One ledger walks a moderator through every change of standing, with a proposal after each.
    // The places matter here, so a new step must be inserted where it belongs and not appended at
    // the end.
    void communityProposingFollowsTheModeratorHistory()
    {
        Script script;
        script.registerUsers({ Founder, "mod", "member" });
        script.add(ZirovaBlockchain::CommunityCreateOrUpdate, Founder, "c1",
            { { "communityId", "c1" }, { "creatorUserId", Founder }, { "name", "C" }, { "description", "" } }, T0);
        // Someone who appoints himself is no moderator.
        script.add(ZirovaBlockchain::CommunityMembership, "member", "member", membership("c1", "member", 2), T0 + 1);
        // The founder did not sign the membership with role 2, so it gives member no right to
        // propose.
        script.propose("self-appointed", "member", Scope::Community, "c1", T0 + 2);
        script.add(ZirovaBlockchain::CommunityMembership, Founder, "mod", membership("c1", "mod", 2), T0 + 3);
        script.propose("appointed", "mod", Scope::Community, "c1", T0 + 4);
        script.add(ZirovaBlockchain::CommunityModeratorRemoved, Founder, "mod", membership("c1", "mod", 1), T0 + 5);
        script.propose("removed", "mod", Scope::Community, "c1", T0 + 6);
        script.add(ZirovaBlockchain::CommunityMembership, Founder, "mod", membership("c1", "mod", 2), T0 + 7);
        script.add(ZirovaBlockchain::CommunityBan, Founder, "mod", membership("c1", "mod", 0), T0 + 8);
        // Lifting a ban does not give the role back: mod was a moderator when banned, yet the
        // proposal that follows is refused until someone appoints her again.
        script.add(ZirovaBlockchain::CommunityUnban, Founder, "mod", membership("c1", "mod", 0), T0 + 9);
        script.propose("unbanned", "mod", Scope::Community, "c1", T0 + 10);
        script.add(ZirovaBlockchain::CommunityMembership, Founder, "mod", membership("c1", "mod", 2), T0 + 11);
        script.add(ZirovaBlockchain::CommunityDelete, Founder, QString(), { { "communityId", "c1" } }, T0 + 12);
        // An appointment placed after the deletion finds no community to act on, so it cannot
        // bring the right back.
        script.add(ZirovaBlockchain::CommunityMembership, Founder, "mod", membership("c1", "mod", 2), T0 + 13);
        script.propose("deleted", "mod", Scope::Community, "c1", T0 + 14);
        const GovernanceState state = script.rebuild();
        // Comparing the full list of keys checks the four refusals and the one acceptance
        // together.
        QCOMPARE(state.proposals.keys(), QStringList({ "appointed" }));
    }

    void aBackdatedProposalGainsNoRight()
    {
        // mod moderates c1 from T0 + 1 to T0 + 5 in the ledger; a proposal she signs after her
        // removal, dated to when she still moderated, stands where the ledger places it. The
        // backdated appointment of another member does not make him a proposer either.
        Script script;
        script.registerUsers({ Founder, "mod", "friend" });
        script.add(ZirovaBlockchain::CommunityCreateOrUpdate, Founder, "c1",
            { { "communityId", "c1" }, { "creatorUserId", Founder }, { "name", "C" }, { "description", "" } }, T0);
        // friend is a plain member from the start, so the only thing that could make him a
        // proposer is the appointment below.
        script.add(ZirovaBlockchain::CommunityMembership, "friend", "friend", membership("c1", "friend", 1), T0);
        script.add(ZirovaBlockchain::CommunityMembership, Founder, "mod", membership("c1", "mod", 2), T0 + 1);
        script.add(ZirovaBlockchain::CommunityModeratorRemoved, Founder, "mod", membership("c1", "mod", 1), T0 + 5);
        // Dated T0 + 2, when mod was still a moderator, but placed after her removal. Sorting by
        // timestamp would put it before the removal and accept both it and the two proposals.
        script.add(ZirovaBlockchain::CommunityMembership, "mod", "friend", membership("c1", "friend", 2), T0 + 2);
        script.propose("backdated", "mod", Scope::Community, "c1", T0 + 2);
        script.propose("by-friend", "friend", Scope::Community, "c1", T0 + 3);
        const GovernanceState state = script.rebuild();
        QVERIFY(state.proposals.isEmpty());
    }

    // The rebuild's history must give the same standings as the replay of communities. Six
    // registrations take places 0 to 5, the community 6, the appointment 7, the revocation 8, the
    // self-join 9, the invitation 10, the approval 11 and the proposal 12.
    void communityStandingsAreWhatTheCommunitiesReplayMakes()
    {
        // A community made by an administrator whose right ends later stands, with the
        // appointments made in it. A self-join into a community that needs approval makes no
        // member, nor does an invitation alone; an approval does, from its place on.
        Script script;
        script.registerUsers({ Founder, "maker", "mod", "joiner", "guest", "approved" });
        // Place 0 is the founder's registration. It merely has to be lower than the community's
        // place, since the grant itself is not in the ledger here.
        script.administrators.insert("maker", 0);
        Community record;
        record.communityId = QStringLiteral("c1");
        record.name = QStringLiteral("Garden");
        record.creatorUserId = QStringLiteral("maker");
        // This makes the self-join below insufficient. In the other tests the community has no
        // such flag, and there a user's own membership record is enough to join.
        record.requireApproval = true;
        script.add(ZirovaBlockchain::CommunityCreateOrUpdate, "maker", "c1", communityToJson(record), T0 - 100);
        script.add(ZirovaBlockchain::CommunityMembership, "maker", "mod", membership("c1", "mod", 2), T0 - 90);
        // Read before the add, so it is the revocation's own index, 8. The community at 6 and the
        // appointment at 7 come before it and keep their effect.
        script.revocations.insert("maker", script.placed.size());
        script.add(ZirovaBlockchain::UserUpdate, Founder, "maker", {}, T0 - 80); // the revocation's place
        script.add(
            ZirovaBlockchain::CommunityMembership, "joiner", "joiner", membership("c1", "joiner", 1), T0 - 70);
        script.add(ZirovaBlockchain::CommunityInvite, "mod", "guest", { { "communityId", "c1" }, { "userId", "guest" } },
            T0 - 60);
        // Kept so that the end of the test can ask about the exact place of the approval.
        const qsizetype approval = script.placed.size();
        // An approval is a membership record for one user signed by another who moderates the
        // community; the joiner's record above differs in being signed by himself.
        script.add(
            ZirovaBlockchain::CommunityMembership, "mod", "approved", membership("c1", "approved", 1), T0 - 50);
        script.propose("by-moderator", "mod", Scope::Community, "c1", T0);

        const GovernanceState state = script.rebuild();
        QVERIFY(state.proposals.contains("by-moderator"));
        // The history belongs to state, so this reference is good only as long as state is.
        const GovernanceHistory& history = *state.history;
        const LedgerPosition proposed = state.proposals.value("by-moderator").position;
        for (const char* member : { "maker", "mod", "approved" }) {
            QVERIFY2(history.isEligibleAt(member, Scope::Community, "c1", proposed), member);
        }
        QVERIFY(!history.isEligibleAt("joiner", Scope::Community, "c1", proposed));
        QVERIFY(!history.isEligibleAt("guest", Scope::Community, "c1", proposed));
        // Standing at a place means standing before the record there takes effect. At 11, its own
        // approval, the user is not yet a member; at the proposal's place, 12, he is.
        QVERIFY(!history.isEligibleAt("approved", Scope::Community, "c1", script.placed.at(approval).position));
        using Named = QPair<QString, QString>;
        QCOMPARE(history.communitiesOf("approved", proposed), QList<Named>({ Named("Garden", "c1") }));
        // end() asks about the ledger after its last record, so the self-join did not take effect
        // at a later place either.
        QVERIFY(history.communitiesOf("joiner", LedgerPosition::end()).isEmpty());
    }

    // bob's ballot says it was cast at T0 + 100 while its transaction is stamped T0 + 105, and it
    // is dropped. alice's has equal times and stays, with the sender as its voter and the
    // transaction id as its ballot id.
    void ballotsKeepTheirTransactionTime()
    {
        Script script;
        script.registerUsers({ Founder, "alice", "bob" });
        script.propose("p1", Founder);
        script.vote("p1", "alice", "yay", T0 + 100);
        const QString aliceBallot = script.placed.last().transaction.transactionId;
        script.vote("p1", "bob", "yay", T0 + 100);
        script.placed.last().transaction.timestamp = QDateTime::fromSecsSinceEpoch(T0 + 105, Qt::UTC);
        const GovernanceState state = script.rebuild();
        const QList<Ballot> ballots = state.ballots.values("p1");
        QCOMPARE(ballots.size(), 1);
        QCOMPARE(ballots.first().voterUserId, QStringLiteral("alice"));
        QCOMPARE(ballots.first().ballotId, aliceBallot);
    }

    // A node that cannot read private ballots can still bound a result. With 2 public yays, 1
    // public nay and 2 private ballots, 3 to 2, 4 to 1 and even 2 to 1 are possible, the last
    // leaving the private ones out.
    void resultsAgainstWhatEveryNodeCanCount_data()
    {
        QTest::addColumn<int>("yay");
        QTest::addColumn<int>("nay");
        QTest::addColumn<QString>("from");
        QTest::addColumn<qint64>("finalizedAt");
        QTest::addColumn<bool>("accepted");
        const qint64 closes = T0 + 86400;
        QTest::newRow("privates split") << 3 << 2 << Founder << closes + 5 << true;
        QTest::newRow("privates both yay") << 4 << 1 << Founder << closes << true;
        QTest::newRow("privates not counted") << 2 << 1 << Founder << closes << true;
        // One yay is below the two public ones that every node sees, so the weights cannot be
        // right.
        QTest::newRow("a public yay dropped") << 1 << 3 << Founder << closes << false;
        // Two public yays and two private ballots allow at most 4, so 5 is too many.
        QTest::newRow("more private yays than private ballots") << 5 << 1 << Founder << closes << false;
        // Each side is within its own limit here, 4 yays and 2 nays, but together they make 6
        // votes from 5 ballots. This row needs the check on the sum.
        QTest::newRow("more votes than ballots") << 4 << 2 << Founder << closes << false;
        // This row and the two below reuse the weights of the first, accepted row, so that only
        // the sender or the time can be the reason for refusal.
        QTest::newRow("from another user") << 3 << 2 << QStringLiteral("alice") << closes << false;
        QTest::newRow("before the close") << 3 << 2 << Founder << closes - 1 << false;
        // The deadline itself is already too late; the last second at which a result is accepted
        // is the one before it.
        QTest::newRow("after the deadline") << 3 << 2 << Founder << closes + Policy::ResultDeadlineSeconds << false;
    }

    void resultsAgainstWhatEveryNodeCanCount()
    {
        QFETCH(int, yay);
        QFETCH(int, nay);
        QFETCH(QString, from);
        QFETCH(qint64, finalizedAt);
        QFETCH(bool, accepted);
        Proposal proposal;
        Script script = electorate(&proposal);
        const QString resultId = script.result(proposal, yay, nay, from, finalizedAt).transactionId;
        // The state is taken ten seconds after the result, so the row past the deadline is also
        // rebuilt past it and shows the proposal as failed.
        const GovernanceState state = script.rebuild(finalizedAt + 10);
        QCOMPARE(state.results.contains("p1"), accepted);
        // Accepted results are kept by proposal id, refused ones by transaction id, since several
        // refused results may name the same proposal.
        QCOMPARE(state.refusedResults.contains(resultId), !accepted);
        if (accepted) {
            QCOMPARE(state.proposals.value("p1").status, ProposalStatus::Passed);
            QCOMPARE(state.currentRules(Scope::Global, {}), proposal.proposedRules);
            QCOMPARE(state.proposals.value("p1").yayWeight, yay);
        } else {
            // Refused; past the deadline the proposal counts as failed instead.
            const bool overdue = finalizedAt >= T0 + 86400 + Policy::ResultDeadlineSeconds;
            // A refused result does not settle the proposal. It stays open for a correct one until
            // the deadline passes, and the rules in force do not move in either case.
            QCOMPARE(state.proposals.value("p1").status, overdue ? ProposalStatus::Failed : ProposalStatus::Open);
            QCOMPARE(state.currentRules(Scope::Global, {}), Policy::initialGlobalRules());
        }
    }

    void anotherUsersResultIsRefusedWhereverItStands_data()
    {
        QTest::addColumn<bool>("beforeTheAuthors");
        QTest::newRow("before the author's result") << true;
        QTest::newRow("after the author's result") << false;
    }

    void anotherUsersResultIsRefusedWhereverItStands()
    {
        // Which of the two a ledger places first depends on when each reached the validator;
        // every node must refuse the forged one either way.
        QFETCH(bool, beforeTheAuthors);
        Proposal proposal;
        Script script = electorate(&proposal);
        const qint64 closes = T0 + 86400;
        // Kept as a string because the transaction returned by result may move when the next one
        // is added.
        QString forged;
        if (beforeTheAuthors) {
            forged = script.result(proposal, 0, 9, QStringLiteral("alice"), closes).transactionId;
        }
        script.result(proposal, 3, 2, Founder, closes + 1);
        if (!beforeTheAuthors) {
            forged = script.result(proposal, 0, 9, QStringLiteral("alice"), closes + 2).transactionId;
        }
        const GovernanceState state = script.rebuild(closes + 10);
        // Exactly one refusal is expected: the forged result placed first must not take the place
        // of the author's, and placed second it must not replace it.
        QCOMPARE(state.refusedResults.keys(), QStringList { forged });
        QCOMPARE(state.results.value("p1").yayWeight, 3);
        QCOMPARE(state.proposals.value("p1").status, ProposalStatus::Passed);
    }

    void outcomeMustAgreeWithItsWeights()
    {
        Proposal proposal;
        Script script = electorate(&proposal);
        // No transaction is added after this one, so the reference stays good for the edits below.
        // Each rebuild replays the ledger as edited so far.
        Transaction& result = script.result(proposal, 3, 2, Founder, T0 + 86400);
        result.data.insert("passed", false);
        QVERIFY(!script.rebuild().results.contains("p1"));
        // Also wrong: a revision hash that is not the proposal's.
        result.data.insert("passed", true);
        result.data.insert("rulesRevisionHash", QString(64, QLatin1Char('a')));
        QVERIFY(!script.rebuild().results.contains("p1"));
    }

    // The same weights, 1 to 1, are accepted or refused depending on whether alice's public yay
    // must be counted. Without her the public ballots are bob's yay and carol's nay; with her the
    // least possible yay is 2.
    void eligibilityIsTakenAtTheResultsTime()
    {
        // alice is banned before the result: her public yay no longer counts.
        Proposal proposal;
        Script script = electorate(&proposal);
        script.add(ZirovaBlockchain::GlobalBan, Founder, "alice", { { "adminId", Founder } }, T0 + 86000);
        script.result(proposal, 1, 1, Founder, T0 + 86400);
        QVERIFY(script.rebuild().results.contains("p1"));

        // A ban signed by someone without the right changes nothing.
        Script forged = electorate(&proposal);
        // bob is registered but is no administrator, so alice keeps her vote and a yay of 1 falls
        // short of the two public ones.
        forged.add(ZirovaBlockchain::GlobalBan, "bob", "alice", { { "adminId", "bob" } }, T0 + 86000);
        forged.result(proposal, 1, 1, Founder, T0 + 86400);
        QVERIFY(!forged.rebuild().results.contains("p1"));
    }

    void backdatedStandingsCountWhereTheLedgerPlacesThem_data()
    {
        // "late" acts after the proposal's place in the ledger, each act dated to before it
        // (or a ballot dated to before a ban the ledger placed first). alice's public yay
        // always counts; "late" votes yay, directly or through rep, a representative.
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("scope");
        QTest::newRow("a registration") << QStringLiteral("registration") << int(Scope::Global);
        QTest::newRow("a join") << QStringLiteral("join") << int(Scope::Community);
        QTest::newRow("a ballot dated before a ban") << QStringLiteral("ban") << int(Scope::Community);
        QTest::newRow("a delegation by a late registration")
            << QStringLiteral("delegation") << int(Scope::Global);
        QTest::newRow("a delegation dated before a ban")
            << QStringLiteral("banned delegation") << int(Scope::Community);
    }

    // The data rows are scenarios of one ledger, chosen by the flags below. In each, "late" must
    // add nothing to the count although the dates alone would make it a voter.
    void backdatedStandingsCountWhereTheLedgerPlacesThem()
    {
        QFETCH(QString, what);
        QFETCH(int, scope);
        const Scope voting = Scope(scope);
        const QString community = voting == Scope::Community ? QStringLiteral("c1") : QString();
        // Compared in full, because "banned delegation" must not be taken for a late registration;
        // there "late" is registered up front.
        const bool registersLate = what == "registration" || what == "delegation";
        const bool delegates = what.contains("delegation");
        // Matches both "ban" and "banned delegation", and none of the other names contain these
        // letters.
        const bool banned = what.contains("ban");

        Script script;
        script.registerUsers({ Founder, "alice", "rep" });
        if (!registersLate) {
            script.registerUsers({ "late" });
        }
        script.add(ZirovaBlockchain::CommunityCreateOrUpdate, Founder, "c1",
            { { "communityId", "c1" }, { "creatorUserId", Founder }, { "name", "C" }, { "description", "" } },
            T0 - 900);
        for (const char* member : { "alice", "rep", "late" }) {
            // In the "join" row the membership of "late" is left out here and added after the
            // proposal. alice and rep are members in every row, so their votes stand in the
            // community scope too.
            if (QByteArray(member) != "late" || what != "join") {
                script.add(ZirovaBlockchain::CommunityMembership, member, member, membership("c1", member, 1), T0 - 800);
            }
        }
        const Proposal proposal = script.propose("p1", Founder, voting, community, T0);

        // After the proposal's place, dated before it.
        if (registersLate) {
            script.add(ZirovaBlockchain::UserRegistration, "late", "late", { { "username", "late" } }, T0 - 500);
        }
        if (what == "join") {
            script.add(ZirovaBlockchain::CommunityMembership, "late", "late", membership("c1", "late", 1), T0 - 500);
        }
        // Banned in a block; its act that follows is dated before the ban, and an unban and a
        // new join after it make it a member again before the result.
        if (banned) {
            script.add(ZirovaBlockchain::CommunityBan, Founder, "late", membership("c1", "late", 0), T0 + 100);
        }
        const QString credential = QStringLiteral("credential-of-late");
        if (delegates) {
            // The date fits the story each row tells: T0 - 400 follows the claimed registration at
            // T0 - 500, and T0 + 50 precedes the ban at T0 + 100. Its place follows the
            // registration or the ban in both cases.
            script.delegateToRep("d-late", "late", voting, community, credential, registersLate ? T0 - 400 : T0 + 50);
        } else {
            script.vote("p1", "late", "yay", T0 + 50);
        }
        if (banned) {
            // With membership restored before the result, a check of standing at the result's time
            // alone would let the vote in. The ballot or delegation has to be judged at its own
            // place, where the ban is in force.
            script.add(ZirovaBlockchain::CommunityUnban, Founder, "late", membership("c1", "late", 0), T0 + 200);
            script.add(ZirovaBlockchain::CommunityMembership, "late", "late", membership("c1", "late", 1), T0 + 250);
        }
        script.vote("p1", "alice", "yay", T0 + 300);
        if (delegates) {
            script.repVotesNayCarrying("p1", "d-late", credential, T0 + 400);
        }

        // The author's count: "late" adds nothing, whether directly or carried.
        const GovernanceState state = script.rebuild();
        QVERIFY(state.proposals.contains("p1"));
        const BallotTally::Count count = countOf(state, "p1");
        QCOMPARE(count.yay, 1);
        // Where there is a delegation, the single nay is rep's own vote; the second vote its
        // ballot claims is not counted.
        QCOMPARE(count.nay, delegates ? 1 : 0);

        // Every other node: a result counting only alice (and rep) stands, one counting a
        // direct yay of "late" as well is refused.
        Script honest = script;
        // Added to a copy, so that script still has no result and the refused one below is tried
        // on the same ledger.
        honest.result(proposal, 1, delegates ? 1 : 0, Founder, T0 + 86400);
        QVERIFY(honest.rebuild().results.contains("p1"));
        if (!delegates) {
            // alice's is the one yay that may count and there are no private ballots, so 2 exceeds
            // the limit.
            script.result(proposal, 2, 0, Founder, T0 + 86400);
            QVERIFY(!script.rebuild().results.contains("p1"));
        }
    }

    void aVotersRepresentativeIsTheOneTheLedgerPlacedBeforeTheBallot_data()
    {
        // dave delegates to rep and casts a public yay of his own; rep then votes nay for those
        // it carries. Only where the ledger places dave's ballot decides whether it is his
        // own vote or carried by rep; the times both claim point the other way.
        QTest::addColumn<bool>("ballotFirst");
        QTest::addColumn<int>("yay");
        QTest::addColumn<int>("nay");
        QTest::newRow("ballot placed after the delegation, dated before it") << false << 1 << 2;
        QTest::newRow("ballot placed before the delegation, dated after it") << true << 2 << 1;
    }

    // Placed after the delegation, dave's ballot gives way to rep: alice makes 1 yay, rep and dave
    // 2 nays. Placed before it, the ballot is his own vote: alice and dave make 2 yays, and rep is
    // left with 1 nay.
    void aVotersRepresentativeIsTheOneTheLedgerPlacedBeforeTheBallot()
    {
        QFETCH(bool, ballotFirst);
        QFETCH(int, yay);
        QFETCH(int, nay);
        Script script;
        script.registerUsers({ Founder, "alice", "dave", "rep" });
        const Proposal proposal = script.propose("p1", Founder);
        script.vote("p1", "alice", "yay", T0 + 10);
        const QString credential = QStringLiteral("credential-of-dave");
        // One of the two conditions around the delegation holds, so dave casts a single ballot.
        // Its date, T0 + 200 or T0 + 50, contradicts its place against the delegation's T0 + 100.
        if (ballotFirst) {
            script.vote("p1", "dave", "yay", T0 + 200);
        }
        script.delegateToRep("d-dave", "dave", Scope::Global, QString(), credential, T0 + 100);
        if (!ballotFirst) {
            script.vote("p1", "dave", "yay", T0 + 50);
        }
        script.repVotesNayCarrying("p1", "d-dave", credential, T0 + 400);

        const BallotTally::Count count = countOf(script.rebuild(), "p1");
        QCOMPARE(count.yay, yay);
        QCOMPARE(count.nay, nay);

        // Every node agrees: the result with those weights stands, the other is refused.
        Script honest = script;
        honest.result(proposal, yay, nay, Founder, T0 + 86400);
        QVERIFY(honest.rebuild().results.contains("p1"));
        // The weights are swapped, so the total is still 3 and what gets the result refused is how
        // the votes are split.
        script.result(proposal, nay, yay, Founder, T0 + 86400);
        QVERIFY(!script.rebuild().results.contains("p1"));
    }

    // alice's three ballots count as one, which keeps the highest possible yay at 4. Counted
    // separately they would raise it to 6 and the number of ballots to 7, and 5 to 1 would fit.
    void aBallotCastTwiceCountsOnce()
    {
        Proposal proposal;
        Script script = electorate(&proposal);
        script.vote("p1", "alice", "yay", T0 + 60);
        script.vote("p1", "alice", "yay", T0 + 70);
        script.result(proposal, 5, 1, Founder, T0 + 86400);
        QVERIFY(!script.rebuild().results.contains("p1"));
    }

    void aLateBallotIsNotCounted()
    {
        Proposal proposal;
        Script script = electorate(&proposal);
        // Dated exactly at the close, which is already too late. Counting it would make 3 public
        // yays and 6 ballots, and the 5 to 1 below would be possible.
        script.vote("p1", "frank", "yay", T0 + 86400);
        script.registerUsers({ "frank" });
        script.result(proposal, 5, 1, Founder, T0 + 86400 + 3);
        QVERIFY(!script.rebuild().results.contains("p1"));
    }

    // Lapsing needs no transaction: the same ledger gives an open proposal one second before the
    // deadline and a failed one at it, depending only on the time passed to rebuild.
    // lapsedProposals records that it failed this way.
    void unfinalizedProposalLapsesAfterTheDeadline()
    {
        Script script;
        script.registerUsers({ Founder });
        script.propose("p1", Founder);
        const qint64 deadline = T0 + 86400 + Policy::ResultDeadlineSeconds;
        QCOMPARE(script.rebuild(deadline - 1).proposals.value("p1").status, ProposalStatus::Open);
        const GovernanceState lapsed = script.rebuild(deadline);
        QCOMPARE(lapsed.proposals.value("p1").status, ProposalStatus::Failed);
        QVERIFY(lapsed.lapsedProposals.contains("p1"));
    }

    void revisionsChainThroughTheScope()
    {
        Script script;
        script.registerUsers({ Founder, "alice" });
        Proposal first = script.propose("p1", Founder);
        script.vote("p1", "alice", "yay", T0 + 5);
        script.result(first, 1, 0, Founder, T0 + 86400);
        // The second proposal opens on the first one's revision and passes after it.
        Proposal second = script.propose("p2", Founder, Scope::Global, {}, T0 + 86410);
        // propose gave the second proposal the hash of the original rules. It is replaced here and
        // written back to the ledger at once, while the proposal is still the last transaction.
        second.baseRevisionHash = GovernanceRebuild::revisionHashFor(first);
        script.placed.last().transaction.data = second.toJson();
        script.vote("p2", "alice", "yay", T0 + 86420);
        // The second proposal closes at T0 + 172810 and this result is dated T0 + 172820, ten
        // seconds after the close.
        script.result(second, 1, 0, Founder, T0 + 2 * 86410);
        // A stale third opened on the original rules may only fail, with a reason.
        Proposal stale = script.propose("p3", Founder, Scope::Global, {}, T0 + 86405);
        Q_UNUSED(stale);
        const GovernanceState state = script.rebuild(T0 + 3 * 86400);
        QCOMPARE(state.currentRules(Scope::Global, {}), second.proposedRules);
        QCOMPARE(state.currentRevisionHash(Scope::Global, {}), GovernanceRebuild::revisionHashFor(second));
        // Spelled out here to pin the format: the parent's hash, the proposal id and the new
        // rules, joined by bars. Since each hash takes in its parent, it stands for the whole
        // chain of rules before it.
        QCOMPARE(GovernanceRebuild::revisionHashFor(second),
            sha256Hex(GovernanceRebuild::revisionHashFor(first) + "|p2|" + second.proposedRules));

        // A revision record older than the scope's applied time changes nothing.
        Script older = script;
        // The record describes p1 correctly, but its appliedAt is T0 + 86400 while p2 was applied
        // at T0 + 172820. Taking it would set the scope back to p1's rules.
        older.add(ZirovaBlockchain::GovernanceRulesRevision, Founder, "global",
            { { "proposalId", "p1" }, { "scope", "global" }, { "communityId", "" }, { "rules", first.proposedRules },
                { "parentRevisionHash", first.baseRevisionHash },
                { "revisionHash", GovernanceRebuild::revisionHashFor(first) }, { "appliedAt", T0 + 86400 } },
            T0 + 2 * 86420);
        QCOMPARE(older.rebuild(T0 + 3 * 86400).currentRules(Scope::Global, {}), second.proposedRules);
    }

    // Both proposals open on the original rules and both have a yay. Once p1 passes, p2 rests on
    // rules no longer in force, so its votes cannot carry it and its result must say why it
    // failed.
    void staleProposalMayOnlyFailWithAReason()
    {
        Script script;
        script.registerUsers({ Founder, "alice" });
        Proposal first = script.propose("p1", Founder);
        Proposal stale = script.propose("p2", Founder, Scope::Global, {}, T0 + 1);
        script.vote("p1", "alice", "yay", T0 + 5);
        script.vote("p2", "alice", "yay", T0 + 6);
        script.result(first, 1, 0, Founder, T0 + 86400);
        // The last transaction added, so it can be edited through the reference. As first written
        // it claims that p2 passed, which is refused.
        Transaction& claim = script.result(stale, 1, 0, Founder, T0 + 86401);
        QVERIFY(!script.rebuild().results.contains("p2"));
        // Failing is now right but unexplained: 1 to 0 would normally pass, so without a reason
        // the outcome disagrees with its weights.
        claim.data.insert("passed", false);
        QVERIFY(!script.rebuild().results.contains("p2"));
        claim.data.insert("outcomeReason", "The rules changed after this proposal opened");
        const GovernanceState state = script.rebuild();
        QCOMPARE(state.proposals.value("p2").status, ProposalStatus::Failed);
        QCOMPARE(state.currentRules(Scope::Global, {}), first.proposedRules);
    }

    // Three delegation records leave two delegations: mallory's copy of d1 is dropped, so the
    // first sender remains the delegator.
    void delegationRecordsKeepTheirFirstId()
    {
        Script script;
        script.registerUsers({ Founder, "alice", "mallory" });
        Delegation delegation;
        delegation.delegationId = QStringLiteral("d1");
        delegation.changedAt = T0;
        delegation.selectedAt = T0;
        script.add(ZirovaBlockchain::GovernanceDelegation, "alice", "global", delegation.toJson(), T0);
        // The same record sent again by someone else is a replay.
        script.add(ZirovaBlockchain::GovernanceDelegation, "mallory", "global", delegation.toJson(), T0 + 1);
        // Without an id of its own a delegation takes its transaction's, so that two unnamed ones
        // do not collide.
        delegation.delegationId.clear();
        const QString unnamed
            = script.add(ZirovaBlockchain::GovernanceDelegation, "alice", "global", delegation.toJson(), T0 + 1)
                  .transactionId;
        // This revocation names no delegation, so it matches none, and the unnamed one above stays
        // in force.
        script.add(ZirovaBlockchain::GovernanceDelegationRevocation, "alice", "global", delegation.toJson(), T0 + 3);
        const GovernanceState state = script.rebuild();
        QCOMPARE(state.delegations.size(), 2);
        QCOMPARE(state.delegations[0].delegatorUserId, QStringLiteral("alice"));
        QCOMPARE(state.delegations[1].delegationId, unnamed);
        // The record itself says T0; the transaction's time, T0 + 1, is the one kept.
        QCOMPARE(state.delegations[1].changedAt, T0 + 1);
        QVERIFY(!state.delegations[1].revoked);
    }

    // dave's nay is placed after his delegation, so it is not among the public ballots a result
    // must include. Otherwise the least possible nay would be 1 and the result of 1 to 0 would be
    // refused.
    void aRepresentedVotersDirectBallotIsNotRequired()
    {
        // dave delegated before voting publicly: the author need not count his ballot.
        Script script;
        script.registerUsers({ Founder, "alice", "dave" });
        Proposal proposal = script.propose("p1", Founder);
        Delegation delegation;
        delegation.delegationId = QStringLiteral("d1");
        delegation.changedAt = T0 + 1;
        script.add(ZirovaBlockchain::GovernanceDelegation, "dave", "global", delegation.toJson(), T0 + 1);
        script.vote("p1", "alice", "yay", T0 + 5);
        script.vote("p1", "dave", "nay", T0 + 6);
        script.result(proposal, 1, 0, Founder, T0 + 86400);
        QVERIFY(script.rebuild().results.contains("p1"));
    }
};

// The macro supplies main for the test class. Because a class with Q_OBJECT is defined in this
// source file, its generated moc code has to be included here as well, after the class.
ZIROVA_TEST_GUILESS_MAIN(TestGovernanceRebuild)
#include "tst_governancerebuild.moc"
