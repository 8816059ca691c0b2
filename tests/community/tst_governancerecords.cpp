// The governance records and rules: text forms, JSON reading that never fails, proposal
// validation, the passing rule, commitments and delegation-path validation.

#include "community/ballot.h"
#include "community/ballottally.h"
#include "community/delegation.h"
#include "community/delegationcredentialpath.h"
#include "community/governancepolicy.h"
#include "community/proposal.h"
#include "community/voteresult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include "zirovatest.h"

#include <QTest>

#include <limits>

using namespace ZirovaGovernance;

namespace {

// Malformed text, or text whose top level is no object, gives an empty object instead of an error.
// A typo in a literal therefore shows up as a record full of defaults, not as a parse failure.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The smallest proposal the validation accepts. Scope, status and threshold stay at the values a
// new Proposal has, so the tests built on this also rely on those defaults being valid and open.
Proposal validProposal()
{
    Proposal proposal;
    proposal.title = QStringLiteral("Title");
    proposal.proposedRules = QStringLiteral("Rules");
    proposal.createdAt = 1000;
    // Exactly one day in seconds, the shortest ordinary voting period.
    proposal.closesAt = 1000 + 86400;
    return proposal;
}

// A delegation record as the rebuild leaves it, with commitments for `credential` towards
// `representative` (own commitments when carried is empty, else carried ones).
Delegation link(const QString& id, const QString& delegator, qint64 changedAt, const QString& credential,
    const QString& representative, bool carried)
{
    // The claimed time also serves as the block number, so a test can write before(200) and mean
    // later than a link made with 100. Tests that need time and ledger order to disagree overwrite
    // one of the two afterwards.
    Delegation record;
    record.delegationId = id;
    record.transactionId = QStringLiteral("tx-") + id;
    record.delegatorUserId = delegator;
    record.changedAt = changedAt;
    record.selectedAt = changedAt;
    record.position = LedgerPosition::inBlock(changedAt, 0, record.transactionId);
    const QString key = QStringLiteral("global");
    if (carried) {
        // The delegator's own commitments use a different credential, such as "own-bob", so a path
        // for `credential` can match this record only through the carried lists.
        record.credentialCommitment = Policy::credentialCommitment(key, QStringLiteral("own-") + delegator, {});
        record.representativeCommitment
            = Policy::representativeCommitment(key, QStringLiteral("own-") + delegator, representative, {});
        // Carried commitments mix in the delegation id, while own commitments pass an empty one.
        // The two lists are parallel: the credential and the representative of one carried vote
        // stand at the same index.
        record.carriedCredentialCommitments = { Policy::credentialCommitment(key, credential, id) };
        record.carriedRepresentativeCommitments
            = { Policy::representativeCommitment(key, credential, representative, id) };
    } else {
        record.credentialCommitment = Policy::credentialCommitment(key, credential, {});
        record.representativeCommitment = Policy::representativeCommitment(key, credential, representative, {});
    }
    return record;
}

} // namespace

// Qt Test runs each private slot that takes no arguments as a test, and a slot ending in _data
// fills the table for the slot of the same name. Every test builds its own records, so none
// depends on another having run.
class TestGovernanceRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textFormsAreExact()
    {
        QCOMPARE(scopeFromString(QStringLiteral("community")), Scope::Community);
        // Matching is exact and case sensitive, and whatever is not recognised falls back to the
        // global scope, even a full scope key such as "community:abc".
        for (const char* text : { "Community", "", "community:abc", "global" }) {
            QCOMPARE(scopeFromString(QString::fromLatin1(text)), Scope::Global);
        }
        // A number outside the enumeration is still written as a valid word.
        QCOMPARE(scopeToString(static_cast<Scope>(7)), QStringLiteral("global"));
        QCOMPARE(choiceFromString(QStringLiteral("Yay")), VoteChoice::None);
        QCOMPARE(choiceFromString(QStringLiteral("nay")), VoteChoice::Nay);
        // An unknown status word reads as open, so a misspelt status does not end a proposal.
        QCOMPARE(statusFromString(QStringLiteral("closed")), ProposalStatus::Open);
        QCOMPARE(statusToString(ProposalStatus::Failed), QStringLiteral("failed"));
        QCOMPARE(scopeKey(Scope::Global, QStringLiteral("c1")), QStringLiteral("global"));
        // The community id goes into the key untrimmed. Trimming it would change the key, and with
        // it any commitment computed over that key.
        QCOMPARE(scopeKey(Scope::Community, QStringLiteral(" C1 ")), QStringLiteral("community: C1 "));
        QCOMPARE(scopeKey(Scope::Community, QString()), QStringLiteral("community:"));
    }

    void proposalReadsDefaultsForMissingOrMistypedMembers()
    {
        // The time is accepted as a string of digits, but a fractional threshold is neither
        // rounded nor cut to 12: it counts as mistyped and gives the default of 50.
        const Proposal plain = Proposal::fromJson(parse(R"({"createdAt":"5000","thresholdPercent":12.5})"));
        QCOMPARE(plain.thresholdPercent, 50);
        QCOMPARE(plain.status, ProposalStatus::Open);
        QCOMPARE(plain.createdAt, qint64(5000));
        QCOMPARE(Proposal::fromJson(parse(R"({"closesAt":true})")).closesAt, qint64(1));
        Proposal written = validProposal();
        written.scope = Scope::Community;
        written.communityId = QStringLiteral("c1");
        written.status = ProposalStatus::Passed;
        written.yayWeight = 3;
        const Proposal back = Proposal::fromJson(written.toJson());
        // Comparing the written forms covers all members that toJson knows about, so a member that
        // is written but not read back shows up here as soon as it holds a value other than its
        // default.
        QCOMPARE(back.toJson(), written.toJson());
        // Pins the number of members. Adding or removing one in toJson has to be matched here.
        QCOMPARE(written.toJson().size(), 17);
    }

    void proposalIsOpenOnlyInsideItsPeriod()
    {
        Proposal proposal = validProposal();
        // The period includes its first second and excludes its last: with 1000 and 87400, a
        // proposal is open at 1000 and at 87399, but no longer at 87400.
        QVERIFY(proposal.isOpenAt(proposal.createdAt));
        QVERIFY(!proposal.isOpenAt(proposal.closesAt));
        QVERIFY(!proposal.isOpenAt(proposal.createdAt - 1));
        // A decided status closes the proposal even while the time is still inside the period.
        proposal.status = ProposalStatus::Passed;
        QVERIFY(!proposal.isOpenAt(proposal.createdAt + 5));
        QVERIFY(!Proposal().isOpenAt(0));
    }

    void ballotWritesItsShapeAndReadsWeightOfAtLeastOne()
    {
        Ballot secret;
        secret.proposalId = QStringLiteral("p1");
        secret.encryptedChoice = QStringLiteral("xyz");
        // The plain choice is set on purpose: a secret ballot must leave it out of its JSON and
        // write only the encrypted one.
        secret.choice = VoteChoice::Yay;
        QStringList keys = secret.toJson().keys();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical and does not
        // reflect the order of writing.
        QCOMPARE(keys,
            QStringList({ "castAt", "encryptedChoice", "privacy", "proposalId", "representative", "weight" }));
        Ballot carrying = secret;
        // The representative flag alone switches to the open shape; isPublic is left untouched
        // here. The choice is then written in plain, together with the tags and proofs, and the
        // encrypted choice is dropped.
        carrying.representative = true;
        keys = carrying.toJson().keys();
        QVERIFY(keys.contains("choice") && keys.contains("statement") && keys.contains("delegatedVoteTags")
            && keys.contains("delegationProofs") && !keys.contains("encryptedChoice"));
        // Zero, negative, missing and mistyped weights all become 1. The string "4" is not
        // converted, unlike times, which may be given as strings.
        for (const char* json : { R"({"weight":0})", R"({"weight":-3})", "{}", R"({"weight":"4"})" }) {
            QCOMPARE(Ballot::fromJson(parse(json)).weight, 1);
        }
        // Reading does not reconcile the members with each other: a private ballot that carries a
        // plain choice keeps both as they were given.
        const Ballot mixed = Ballot::fromJson(parse(R"({"privacy":"private","choice":"nay"})"));
        QVERIFY(!mixed.isPublic);
        QCOMPARE(mixed.choice, VoteChoice::Nay);
    }

    // Every member a ballot writes is read back, and mistyped members read as their rules say.
    void ballotReadsBackEveryMember()
    {
        Ballot carrying;
        carrying.proposalId = QStringLiteral("p1");
        carrying.isPublic = true;
        carrying.representative = true;
        carrying.choice = VoteChoice::Nay;
        carrying.statement = QStringLiteral("For those I represent.");
        carrying.delegatedVoteTags = { QStringLiteral("t1"), QStringLiteral("t2") };
        carrying.delegationProofs = { QStringLiteral("ZNE1:a"), QStringLiteral("ZNE1:b") };
        carrying.weight = 3;
        carrying.castAt = 1700000123;
        Ballot secret;
        secret.proposalId = QStringLiteral("p2");
        secret.encryptedChoice = QStringLiteral("ZNE1:sealed");
        secret.castAt = 1700000456;
        // One ballot of each shape, because neither writes all members: the open one lacks the
        // encrypted choice, the secret one lacks choice, statement, tags and proofs.
        for (const Ballot& written : { carrying, secret }) {
            const Ballot read = Ballot::fromJson(written.toJson());
            QCOMPARE(read.proposalId, written.proposalId);
            QCOMPARE(read.isPublic, written.isPublic);
            QCOMPARE(read.representative, written.representative);
            // A secret ballot writes no plain choice, so reading it back gives None.
            QCOMPARE(read.choice, written.isPublic ? written.choice : VoteChoice::None);
            QCOMPARE(read.statement, written.statement);
            QCOMPARE(read.encryptedChoice, written.encryptedChoice);
            QCOMPARE(read.delegatedVoteTags, written.delegatedVoteTags);
            QCOMPARE(read.delegationProofs, written.delegationProofs);
            QCOMPARE(read.weight, written.weight);
            QCOMPARE(read.castAt, written.castAt);
            QCOMPARE(read.toJson(), written.toJson());
        }
        // Words are compared exactly, so "PUBLIC" is not public, and "yes" is no boolean. A tag
        // that is not a string becomes an empty entry instead of vanishing, which keeps the other
        // tags at their index.
        const Ballot odd = Ballot::fromJson(parse(R"({"castAt":"77","representative":"yes","choice":1,)"
                                                  R"("delegatedVoteTags":["a",2],"privacy":"PUBLIC","extra":true})"));
        QCOMPARE(odd.castAt, qint64(77));
        QVERIFY(!odd.representative && !odd.isPublic);
        QCOMPARE(odd.choice, VoteChoice::None);
        QCOMPARE(odd.delegatedVoteTags, QStringList({ "a", "" }));
    }

    void delegationTakesChangedAtForMissingSelectedAt()
    {
        // The transaction id is ignored even though the JSON holds one, and the number 1 does not
        // count as a revocation, since only a real boolean does.
        Delegation read = Delegation::fromJson(parse(R"({"changedAt":5000,"transactionId":"t","revoked":1})"));
        QCOMPARE(read.selectedAt, qint64(5000));
        QVERIFY(read.transactionId.isEmpty() && read.delegatorUserId.isEmpty() && !read.revoked);
        // Both members are filled in before writing to show that toJson leaves them out even when
        // they have values. They have to be set on the record by other means than its JSON.
        read.transactionId = QStringLiteral("t");
        read.delegatorUserId = QStringLiteral("u");
        QVERIFY(!read.toJson().contains("transactionId") && !read.toJson().contains("delegatorUserId"));
        QCOMPARE(read.toJson().size(), 12);
    }

    void credentialPathsKeepEveryElementAndJudgeThem()
    {
        // The 7 turns into an empty id and makes the path invalid. Dropping it would leave "a",
        // "b", a well-formed path that the JSON never stated.
        const DelegationCredentialPath read
            = DelegationCredentialPath::fromJson(parse(R"({"credential":"c","delegationIds":["a",7,"b"]})"));
        QCOMPARE(read.delegationIds, QStringList({ "a", "", "b" }));
        QVERIFY(!read.isValid());
        // A path needs a credential and at least one delegation id.
        DelegationCredentialPath path { QStringLiteral("c"), {} };
        QVERIFY(!path.isValid());
        // An empty or repeated id is refused with false and not added; the path is valid
        // afterwards with its single "a".
        QVERIFY(!path.appendDelegation(QString()));
        QVERIFY(path.appendDelegation(QStringLiteral("a")));
        QVERIFY(!path.appendDelegation(QStringLiteral("a")));
        QVERIFY(path.isValid());
        QVERIFY(!DelegationCredentialPath({ QString(), { "a" } }).isValid());
        // A repetition counts anywhere in the path, not just between neighbours, which rules out
        // cycles.
        QVERIFY(!DelegationCredentialPath({ "c", { "a", "b", "a" } }).isValid());
    }

    void validateProposal_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("community");
        QTest::addColumn<bool>("testing");
        QTest::addColumn<qint64>("span");
        QTest::addColumn<int>("threshold");
        // The expected message; an empty one means that the proposal is accepted.
        QTest::addColumn<QString>("message");
        const QString duration = QStringLiteral("Voting duration must be between 1 and 31 days");
        const QString threshold = QStringLiteral("Passing threshold must be between 1 and 100 percent");
        // Title, rules, community, duration and threshold are all wrong at once, so this row fixes
        // that the title is judged first.
        QTest::newRow("blank title first") << "  " << "" << 1 << "" << true << qint64(5) << 0
                                           << "A proposal title is required";
        QTest::newRow("blank rules") << "T" << " \n" << 0 << "" << false << qint64(86400) << 50
                                     << "Proposed rules are required";
        QTest::newRow("community without id") << "T" << "R" << 1 << "" << false << qint64(86400) << 50
                                              << "A community proposal requires a community";
        // Only an empty community id is refused. A space counts as an id, just as scopeKey keeps
        // spaces.
        QTest::newRow("community id of a space") << "T" << "R" << 1 << " " << false << qint64(86400) << 50 << "";
        // The span is a legal full day, so only the testing flag can lead to this message.
        QTest::newRow("minutes") << "T" << "R" << 0 << "" << true << qint64(86400) << 50
                                 << "Minute voting periods are only allowed in Debug builds";
        QTest::newRow("one day") << "T" << "R" << 0 << "" << false << qint64(86400) << 50 << "";
        // 31 days of 86400 seconds make 2678400, which is still accepted; the "long" row lies a
        // single second above it.
        QTest::newRow("31 days") << "T" << "R" << 0 << "" << false << qint64(2678400) << 50 << "";
        QTest::newRow("short") << "T" << "R" << 0 << "" << false << qint64(86399) << 50 << duration;
        QTest::newRow("long") << "T" << "R" << 0 << "" << false << qint64(2678401) << 50 << duration;
        QTest::newRow("backwards") << "T" << "R" << 0 << "" << false << qint64(-86400) << 50 << duration;
        QTest::newRow("threshold 1") << "T" << "R" << 0 << "" << false << qint64(86400) << 1 << "";
        QTest::newRow("threshold 100") << "T" << "R" << 0 << "" << false << qint64(86400) << 100 << "";
        QTest::newRow("threshold 0") << "T" << "R" << 0 << "" << false << qint64(86400) << 0 << threshold;
        QTest::newRow("threshold 101") << "T" << "R" << 0 << "" << false << qint64(86400) << 101 << threshold;
    }

    void validateProposal()
    {
        QFETCH(QString, title);
        QFETCH(QString, rules);
        QFETCH(int, scope);
        QFETCH(QString, community);
        QFETCH(bool, testing);
        QFETCH(qint64, span);
        QFETCH(int, threshold);
        QFETCH(QString, message);
        Proposal proposal;
        proposal.title = title;
        proposal.proposedRules = rules;
        // The tables give the scope as a number, where 1 is the community scope.
        proposal.scope = static_cast<Scope>(scope);
        proposal.communityId = community;
        proposal.testingDuration = testing;
        proposal.createdAt = 1000;
        proposal.closesAt = 1000 + span;
        proposal.thresholdPercent = threshold;
        QCOMPARE(Policy::validateProposal(proposal), message);
    }

    void minutePeriodsOnlyWhereAllowed()
    {
        Proposal proposal = validProposal();
        proposal.testingDuration = true;
        // Sixty seconds is the shortest minute period and 59 is already too short. The upper limit
        // of 44640 minutes equals 31 days of 1440 minutes.
        proposal.closesAt = proposal.createdAt + 60;
        QVERIFY(Policy::validateProposalForBuild(proposal, true).isEmpty());
        proposal.closesAt = proposal.createdAt + 59;
        QCOMPARE(Policy::validateProposalForBuild(proposal, true),
            QStringLiteral("Voting duration must be between 1 and 44640 minutes"));
        // The span is still 59 seconds, yet the message is about the build: whether minute periods
        // are allowed is decided before their length.
        QCOMPARE(Policy::validateProposalForBuild(proposal, false),
            QStringLiteral("Minute voting periods are only allowed in Debug builds"));
    }

    // Times are read from strings of digits as whole 64-bit numbers: a proposal whose closing
    // lies so far before its opening that the difference leaves that range is refused, never
    // taken for a span of two days.
    void farApartTimesAreRefused()
    {
        // The true difference is -18446744073709378816. Wrapped to 64 bits it becomes 172800,
        // exactly two days and well inside the limits, so a plain subtraction would accept this
        // proposal.
        const Proposal proposal = Proposal::fromJson(parse(R"({"title": "T", "proposedRules": "R",
            "createdAt": "9223372036854775000", "closesAt": "-9223372036854603816", "thresholdPercent": 50})"));
        // Shows that the digits arrive exactly. Read through a double, the number would become
        // 9223372036854774784.
        QCOMPARE(proposal.createdAt, Q_INT64_C(9223372036854775000));
        QCOMPARE(Policy::validateProposal(proposal), QStringLiteral("Voting duration must be between 1 and 31 days"));
    }

    void hasPassed_data()
    {
        QTest::addColumn<int>("yay");
        QTest::addColumn<int>("nay");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<bool>("passed");
        // Two such weights add up to 4294967294, which does not fit an int, so the sum and the
        // percentage need a wider type.
        const int most = std::numeric_limits<int>::max();
        QTest::newRow("no votes") << 0 << 0 << 50 << false;
        // Reaching the threshold is enough: 1 of 2 votes is 50 percent, which passes at 50 and
        // fails at 51.
        QTest::newRow("tie at 50") << 1 << 1 << 50 << true;
        QTest::newRow("tie at 51") << 1 << 1 << 51 << false;
        QTest::newRow("unanimous at 100") << 3 << 0 << 100 << true;
        QTest::newRow("one nay at 100") << 99 << 1 << 100 << false;
        QTest::newRow("negative") << 5 << -1 << 50 << false;
        // A threshold outside 1 to 100 never passes, not even with unanimous votes.
        QTest::newRow("threshold 0") << 5 << 0 << 0 << false;
        QTest::newRow("threshold 101") << 5 << 0 << 101 << false;
        QTest::newRow("huge weights pass") << most << most << 50 << true;
        // One vote short of half. The share rounds to 50 percent, so only an exact comparison
        // tells it from a tie.
        QTest::newRow("huge weights fail") << most - 1 << most << 50 << false;
        // Two of three is 66.67 percent: 200 falls short of 67 times 3, which is 201, but exceeds
        // 66 times 3, which is 198. Rounding the share up to 67 would wrongly pass this row.
        QTest::newRow("two thirds") << 2 << 1 << 67 << false;
        QTest::newRow("two thirds at 66") << 2 << 1 << 66 << true;
    }

    void hasPassed()
    {
        QFETCH(int, yay);
        QFETCH(int, nay);
        QFETCH(int, threshold);
        QFETCH(bool, passed);
        QCOMPARE(Policy::hasPassed(yay, nay, threshold), passed);
    }

    void delegationChangeWaitsAFullDay()
    {
        const qint64 t = 1'700'000'000;
        // A last change of zero or below means there was none, so the waiting time does not apply,
        // even though only five seconds separate 0 and 5.
        QVERIFY(Policy::canChangeDelegation(0, 5));
        QVERIFY(Policy::canChangeDelegation(-4, t));
        QVERIFY(!Policy::canChangeDelegation(t, t + 86399));
        QVERIFY(Policy::canChangeDelegation(t, t + 86400));
    }

    void initialRulesAreTheFoundingText()
    {
        const QString rules = Policy::initialGlobalRules();
        // The length, the eight line breaks and the missing final one pin the text's shape, so an
        // edit that adds or removes characters is noticed here.
        QCOMPARE(rules.size(), 486);
        QCOMPARE(rules.count(QLatin1Char('\n')), 8);
        QVERIFY(!rules.endsWith(QLatin1Char('\n')));
    }

    void hashesMatchIndependentDigests()
    {
        // Digests computed with Python's hashlib over the texts the formulas describe.
        QCOMPARE(Policy::credentialCommitment("global", "cred", ""),
            QStringLiteral("5ccff1a19e4918103f89bfd18c9bd05eee089424b787d87b3de27876055b622b"));
        // The same credential under another scope key and with a delegation id. Fixed digests
        // catch a change in the formula, after which commitments computed earlier would no longer
        // match.
        QCOMPARE(Policy::credentialCommitment("community:c1", "cred", "d1"),
            QStringLiteral("5b0fdcc7d1836ee3cf2eddd86bef2227cd1398ea5ac2c053c6e83a88f2a203e0"));
        QCOMPARE(Policy::representativeCommitment("community:c1", "cred", "rep", "d1"),
            QStringLiteral("e88619a319f06f08b41ff233d942a6bcb3a7922bd2683123080f83670873dd16"));
        QCOMPARE(BallotTally::delegatedVoteTag("cred", "p1"),
            QStringLiteral("60c3cd5d6e92ef70b61396475bd74dbd7fcd801579d290dac1e725ed7774e3a9"));
        // Without a credential or a proposal there is no tag at all, so such ballots cannot share
        // one. A single space counts as a credential and gets a full tag.
        QVERIFY(BallotTally::delegatedVoteTag(QString(), "p1").isEmpty());
        QVERIFY(BallotTally::delegatedVoteTag("cred", QString()).isEmpty());
        QCOMPARE(BallotTally::delegatedVoteTag(" ", "p1").size(), 64);
        QVERIFY(BallotTally::delegatedVoteTag("cred", "p2") != BallotTally::delegatedVoteTag("cred", "p1"));
    }

    void uniqueDelegatedVoteCountCountsValidCredentials()
    {
        // Votes are counted by credential: two paths for "c" are one vote. An invalid path counts
        // for nothing, and a delegation id shared by two credentials does not merge them.
        QCOMPARE(Policy::uniqueDelegatedVoteCount({ { "c", { "a" } }, { "c", { "b" } } }), 1);
        QCOMPARE(Policy::uniqueDelegatedVoteCount({ { "c", { "a", "a" } } }), 0);
        QCOMPARE(Policy::uniqueDelegatedVoteCount({ { "c", { "a" } }, { "d", { "a" } } }), 2);
    }

    // Before the first transaction of block `block`.
    static LedgerPosition before(qint64 block) { return LedgerPosition::inBlock(block, 0, QString()); }

    void oneLinkPathFollowsTheLatestRecord()
    {
        QList<Delegation> records { link("d1", "alice", 100, "credA", "bob", false) };
        const DelegationCredentialPath path { "credA", { "d1" } };
        QString first;
        // On success the last argument receives the delegator at the start of the path; callers
        // that don't need it may pass null.
        QVERIFY(Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, &first));
        QCOMPARE(first, QStringLiteral("alice"));
        QVERIFY(!Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(200), records, nullptr));
        // The link sits in block 100 itself, so it does not yet stand before a ballot placed at
        // the start of that block.
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(100), records, nullptr));
        // The commitments were made with the key "global", so the same path proves nothing in a
        // community scope.
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Community, {}, before(200), records, nullptr));

        // A newer choice of the same delegator replaces the link from its place on.
        Delegation newer = link("d2", "alice", 150, "credA", "carol", false);
        records.append(newer);
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, nullptr));
        // Records at or after the ballot's place are not considered, so the choice in block 150
        // cannot undo a ballot placed before it.
        QVERIFY(Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(150), records, nullptr));

        // The ledger's order decides, not the claimed time: a later choice dated back before
        // the first still replaces it, and one dated ahead that the ledger placed first does not.
        newer.changedAt = 50;
        // The list holds its own copy, so each change to `newer` has to be stored again before
        // validating.
        records.last() = newer;
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, nullptr));
        newer.changedAt = 500;
        newer.position = LedgerPosition::inBlock(90, 0, newer.transactionId);
        records.last() = newer;
        QVERIFY(Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, nullptr));

        // In one block, the later place is the latest.
        newer.position = LedgerPosition::inBlock(100, 1, newer.transactionId);
        records.last() = newer;
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, nullptr));
        records.first().position = LedgerPosition::inBlock(100, 2, records.first().transactionId);
        QVERIFY(Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), records, nullptr));
        // Puts the first link back at the start of its block for the revocation checks below.
        records.first().position = LedgerPosition::inBlock(100, 0, records.first().transactionId);

        // A revocation ends it.
        Delegation revocation = link("d3", "alice", 160, "x", "x", false);
        revocation.revoked = true;
        QList<Delegation> revoked { records.first(), revocation };
        QVERIFY(!Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(200), revoked, nullptr));
        QVERIFY(Policy::validateDelegationPath(path, "bob", Scope::Global, {}, before(160), revoked, nullptr));
    }

    void twoLinkPathNeedsCarriedCommitmentsInOrder()
    {
        // Alice delegates to Bob, and Bob passes her credential on to Carol. The path lists the
        // ids in that order, and the second link matches through its carried commitments, since
        // Bob's own ones are made with another credential.
        const QList<Delegation> records { link("dAB", "alice", 100, "credA", "bob", false),
            link("dBC", "bob", 120, "credA", "carol", true) };
        const DelegationCredentialPath path { "credA", { "dAB", "dBC" } };
        QString first;
        QVERIFY(Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(200), records, &first));
        QCOMPARE(first, QStringLiteral("alice"));
        // The whole path must stand before the ballot's place.
        QVERIFY(!Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(120), records, nullptr));

        // A link the ledger placed before the link it carries is refused, whatever its claimed time.
        QList<Delegation> backwards = records;
        backwards[1].position = LedgerPosition::inBlock(90, 0, backwards[1].transactionId);
        QVERIFY(!Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(200), backwards, nullptr));

        // Both lists grow to two entries, so their lengths agree, but the matching credential
        // stays at index 0 while the matching representative moves to index 1. Finding both values
        // somewhere in the lists is not enough; they must form a pair.
        QList<Delegation> misplaced = records;
        misplaced[1].carriedRepresentativeCommitments.prepend(QString(64, QLatin1Char('0')));
        misplaced[1].carriedCredentialCommitments.append(QString(64, QLatin1Char('0')));
        QVERIFY(!Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(200), misplaced, nullptr));

        // Both links now belong to Alice, which one path may not contain. Her record in block 120
        // is also later than the one in block 100 and replaces it.
        QList<Delegation> twice = records;
        twice[1].delegatorUserId = QStringLiteral("alice");
        QVERIFY(!Policy::validateDelegationPath(path, "carol", Scope::Global, {}, before(200), twice, nullptr));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the class.
ZIROVA_TEST_GUILESS_MAIN(TestGovernanceRecords)
#include "tst_governancerecords.moc"
