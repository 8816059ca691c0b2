// A replay that takes the ledger's rows one at a time, parsing each just before it applies it,
// must see what the whole read gives: the same rows in the same order (block, then place in the
// block; rows no stored block places after them, in the order the store took them, whatever
// time they claim), the same records, the same rows left out, and so the same community state;
// and the governance cache, which reads the same way and keeps ballots as it counts them and
// every other row as its bytes, the same governance state.

#include "community/communityledgerreplay.h"
#include "community/governanceledgercache.h"
#include "community/governancerebuild.h"
#include "governancestatedump.h"
#include "ledger/blockchainstorage.h"
#include "ledger/placedrowstream.h"
#include "ledgertestfixture.h"
#include "rawledgerwriter.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QTest>

#include <memory>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

namespace {

const qint64 T0 = 1'760'000'000;

// One row as a replay sees it, as one comparable text.
QString rowText(const BlockchainStorage::PlacedTransaction& placed)
{
    const Transaction& transaction = placed.transaction;
    const LedgerPosition& position = placed.position;
    const QString place = position.isPending() ? QStringLiteral("pending %1").arg(position.pendingOrder)
                                               : QStringLiteral("%1.%2").arg(position.blockNumber).arg(position.index);
    return QStringLiteral("%1 %2 %3 %4>%5 %6 %7")
        .arg(place, transaction.transactionId)
        .arg(int(transaction.transactionType))
        .arg(transaction.fromUserId, transaction.toUserId)
        .arg(transaction.timestamp.toMSecsSinceEpoch())
        .arg(QString::fromUtf8(QJsonDocument(transaction.data).toJson(QJsonDocument::Compact)));
}

// A history that uses every kind the community replay handles. Its rows are written last to
// first, each dated a second after the one before it in the history, so the store's own
// order runs against the ledger's.
struct HistoryRow
{
    TransactionType type;
    QString from;
    QString to;
    QJsonObject data;
    qint64 at = 0; // when not T0 + its place in the history
};

QList<HistoryRow> history(const QString& founder)
{
    const QString c1 = QStringLiteral("c1");
    const QString c2 = QStringLiteral("c2");
    const auto record = [&founder](const QString& id, bool archived) {
        Community community;
        community.communityId = id;
        community.name = id;
        community.creatorUserId = founder;
        community.type = CommunityType::Public;
        community.isArchived = archived;
        return communityToJson(community);
    };
    const auto member = [](const QString& community, const QString& user, int role) {
        return QJsonObject { { "communityId", community }, { "userId", user }, { "role", role } };
    };
    const auto about = [](const QString& community, const QString& user) {
        return QJsonObject { { "communityId", community }, { "userId", user }, { "reason", "because" } };
    };
    return {
        { ZirovaBlockchain::CommunityCreateOrUpdate, founder, c1, record(c1, false) },
        { ZirovaBlockchain::CommunityCreateOrUpdate, founder, c2, record(c2, false) },
        { ZirovaBlockchain::CommunityMembership, "alice", "alice", member(c1, "alice", 1) },
        { ZirovaBlockchain::CommunityMembership, "bob", "bob", member(c1, "bob", 1) },
        { ZirovaBlockchain::CommunityMembership, "carol", "carol", member(c1, "carol", 1) },
        { ZirovaBlockchain::CommunityMembership, "mallory", "mallory", member(c1, "mallory", 2) }, // refused
        { ZirovaBlockchain::CommunityMembership, founder, "alice", member(c1, "alice", 2) },
        { ZirovaBlockchain::CommunityModeratorRemoved, founder, "alice", about(c1, "alice") },
        { ZirovaBlockchain::CommunityBan, "alice", "bob", about(c1, "bob") }, // refused: no longer moderates
        { ZirovaBlockchain::CommunityBan, founder, "bob", about(c1, "bob") },
        { ZirovaBlockchain::CommunityUnban, founder, "bob", about(c1, "bob") },
        { ZirovaBlockchain::CommunityLeave, "carol", QString(), about(c1, "carol") },
        { ZirovaBlockchain::CommunityInvite, founder, "dave", about(c1, "dave") },
        { ZirovaBlockchain::CommunityMembershipRejected, founder, "dave", about(c1, "dave") },
        { ZirovaBlockchain::CommunityArchive, founder, QString(), about(c1, QString()) },
        { ZirovaBlockchain::CommunityUnarchive, founder, QString(), about(c1, QString()) },
        { ZirovaBlockchain::CommunityMembership, "erin", "erin", member(c2, "erin", 1) },
        { ZirovaBlockchain::CommunityDelete, founder, QString(), about(c2, QString()) },
        { ZirovaBlockchain::CommunityMembership, "frank", "frank", member(c2, "frank", 1) }, // refused: deleted
    };
}


const qint64 Close = T0 + 2 * 86400; // when the proposal's vote closes

// A history of every governance kind, on the identities and a community it needs. Rows 4, 8
// and 10 (a membership, a delegation and a ballot) are the ones the malformed cases spoil.
QList<HistoryRow> governanceHistory(const QString& founder)
{
    Proposal proposal;
    proposal.proposalId = QStringLiteral("p1");
    proposal.scope = Scope::Global;
    proposal.title = QStringLiteral("Quiet hours");
    proposal.proposedRules = QStringLiteral("No posts at night.");
    proposal.electionPublicKey = QStringLiteral("key");
    proposal.createdAt = T0 + 5;
    proposal.closesAt = Close;
    const auto ballot = [](qint64 castAt, bool isPublic) {
        Ballot made;
        made.proposalId = QStringLiteral("p1");
        made.castAt = castAt;
        made.isPublic = isPublic;
        made.choice = isPublic ? VoteChoice::Yay : VoteChoice::None;
        made.encryptedChoice = isPublic ? QString() : QString(684, QLatin1Char('A'));
        return made.toJson();
    };
    const auto delegation = [](qint64 at, const QString& id, bool revoked) {
        Delegation made;
        made.delegationId = id;
        made.representativeEnvelope = made.delegatorEnvelope = QStringLiteral("ZNE1:sealed");
        made.credentialCommitment = sha256Hex(id);
        made.representativeCommitment = sha256Hex(id + QLatin1Char('r'));
        made.selectedAt = made.changedAt = at;
        made.revoked = revoked;
        return made.toJson();
    };
    VoteResult result;
    result.proposalId = proposal.proposalId;
    result.yayWeight = 2;
    result.passed = true;
    result.finalizedAt = Close + 12;
    result.rulesRevisionHash = GovernanceRebuild::revisionHashFor(proposal);
    const QJsonObject revision { { "proposalId", proposal.proposalId }, { "scope", scopeToString(Scope::Global) },
        { "communityId", QString() }, { "rules", proposal.proposedRules }, { "parentRevisionHash", QString() },
        { "revisionHash", result.rulesRevisionHash }, { "appliedAt", result.finalizedAt } };
    Community community;
    community.communityId = community.name = QStringLiteral("c1");
    community.creatorUserId = founder;
    community.type = CommunityType::Public;
    const auto user = [](const QString& name) { return QJsonObject { { "username", name }, { "publicKey", "key" } }; };
    return {
        { ZirovaBlockchain::UserRegistration, "alice", "alice", user("alice") },
        { ZirovaBlockchain::UserRegistration, "bob", "bob", user("bob") },
        { ZirovaBlockchain::UserRegistration, "carol", "carol", user("carol") },
        { ZirovaBlockchain::CommunityCreateOrUpdate, founder, "c1", communityToJson(community) },
        { ZirovaBlockchain::CommunityMembership, "alice", "alice",
            { { "communityId", "c1" }, { "userId", "alice" }, { "role", 1 } } },
        { ZirovaBlockchain::GovernanceProposal, founder, "global", proposal.toJson() },
        { ZirovaBlockchain::GovernanceBallot, "alice", "p1", ballot(T0 + 6, true) },
        { ZirovaBlockchain::GovernanceBallot, "bob", "p1", ballot(T0 + 7, false) },
        { ZirovaBlockchain::GovernanceDelegation, "carol", "global", delegation(T0 + 8, "d1", false) },
        { ZirovaBlockchain::GovernanceBallot, "carol", "p1", ballot(T0 + 60, true) }, // its time is not its row's
        { ZirovaBlockchain::GovernanceBallot, "dave", "p1", ballot(T0 + 10, true) },
        { ZirovaBlockchain::GovernanceDelegationRevocation, "carol", "global", delegation(T0 + 11, "d2", true) },
        { ZirovaBlockchain::GovernanceResult, founder, "p1", result.toJson(), result.finalizedAt },
        { ZirovaBlockchain::GovernanceRulesRevision, founder, "global", revision, result.finalizedAt + 1 },
    };
}

// The rows a read of changes gives, as texts, leaving out those not of the ledger's form and
// those left out.
QStringList changedRowTexts(BlockchainStorage& store, const QList<int>& kinds, const QSet<QString>& leftOut)
{
    PlacedRowStream rows;
    if (!store.getPlacedTransactionsChangedSince(kinds, {}, rows).ok) {
        return { QStringLiteral("the read failed") };
    }
    QStringList texts;
    for (qsizetype index = 0; index < rows.size(); ++index) {
        const BlockchainStorage::PlacedTransaction placed = rows.parsedAt(index);
        if (!placed.transaction.transactionId.isEmpty() && !placed.transaction.fromUserId.isEmpty()
            && !leftOut.contains(placed.transaction.transactionId)) {
            texts.append(rowText(placed));
        }
    }
    return texts;
}

} // namespace

class TestStreamedReplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void streamedReadMatchesTheWholeRead_data();
    void streamedReadMatchesTheWholeRead();
};

void TestStreamedReplay::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestStreamedReplay::streamedReadMatchesTheWholeRead_data()
{
    QTest::addColumn<int>("perBlock"); // 0: the history stays pending
    QTest::addColumn<int>("latePending"); // rows added after sealing, each dated before the one before it
    QTest::addColumn<bool>("unstoredBlock"); // a row names a block the ledger does not hold
    QTest::addColumn<bool>("unlisted"); // a row names a stored block that does not list it
    QTest::addColumn<bool>("malformed"); // a row whose record is not JSON, one without a sender
    QTest::addColumn<bool>("governance"); // the governance kinds rather than the community ones

    QTest::newRow("all pending") << 0 << 0 << false << false << false << false;
    QTest::newRow("blocks of one") << 1 << 0 << false << false << false << false;
    QTest::newRow("blocks of four, pending dated back") << 4 << 3 << false << false << false << false;
    QTest::newRow("one block, a row of an unstored block") << 50 << 0 << true << false << false << false;
    QTest::newRow("blocks of three, a row its block does not list") << 3 << 0 << false << true << false << false;
    QTest::newRow("blocks of five, malformed rows") << 5 << 0 << false << false << true << false;
    QTest::newRow("everything at once") << 2 << 4 << true << true << true << false;
    QTest::newRow("governance, all pending") << 0 << 0 << false << false << false << true;
    QTest::newRow("governance, blocks of three, pending dated back") << 3 << 3 << false << false << false << true;
    QTest::newRow("governance, malformed rows") << 4 << 0 << false << false << true << true;
    QTest::newRow("governance, everything at once") << 2 << 4 << true << true << true << true;
}

void TestStreamedReplay::streamedReadMatchesTheWholeRead()
{
    QFETCH(int, perBlock);
    QFETCH(int, latePending);
    QFETCH(bool, unstoredBlock);
    QFETCH(bool, unlisted);
    QFETCH(bool, malformed);
    QFETCH(bool, governance);

    LedgerTestFixture ledgers;
    BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("streamed"));
    QVERIFY(store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(store));
    RawLedgerWriter raw(ledgers.databasePath(QStringLiteral("streamed")));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();

    const QList<int> kinds
        = governance ? GovernanceRebuild::transactionTypes() : CommunityLedgerReplay::communityKindNumbers();
    // The rows the seeding wrote (the founder's), left out of the comparisons of rows.
    QSet<QString> seeded;
    for (const BlockchainStorage::PlacedTransaction& placed : store->getPlacedTransactionsByTypes(kinds)) {
        seeded.insert(placed.transaction.transactionId);
    }
    const QList<HistoryRow> rows = governance ? governanceHistory(founder) : history(founder);
    QStringList ids(rows.size());
    for (qsizetype index = rows.size() - 1; index >= 0; --index) {
        const HistoryRow& row = rows.at(index);
        ids[index] = raw.add(row.type, row.from, row.to, row.data,
                            QDateTime::fromSecsSinceEpoch(row.at ? row.at : T0 + index, Qt::UTC))
                         .transactionId;
    }
    const QStringList blocks = perBlock > 0 ? raw.sealPending(perBlock) : QStringList();
    for (int late = 0; late < latePending; ++late) {
        const QString user = QStringLiteral("late%1").arg(late);
        raw.add(ZirovaBlockchain::CommunityMembership, user, user,
            { { "communityId", "c1" }, { "userId", user }, { "role", 1 } },
            QDateTime::fromSecsSinceEpoch(T0 - 100 - late, Qt::UTC));
    }
    QSqlQuery change(raw.database());
    if (unstoredBlock) {
        QVERIFY(change.exec(QStringLiteral("UPDATE transactions SET block_hash = 'no-such-block' WHERE id = '%1'")
                                .arg(ids.at(3))));
    }
    if (unlisted) {
        QVERIFY(blocks.size() >= 2);
        QVERIFY(change.exec(
            QStringLiteral("UPDATE transactions SET block_hash = '%1' WHERE id = '%2'").arg(blocks.first(), ids.last())));
    }
    if (malformed) {
        QVERIFY(change.exec(QStringLiteral("UPDATE transactions SET data = 'not a record' WHERE id = '%1'").arg(ids.at(4))));
        if (governance) {
            // A delegation and a ballot whose records say everything but who sent them.
            QVERIFY(change.exec(QStringLiteral("UPDATE transactions SET data = json_remove(data, '$.fromUserId') "
                                               "WHERE id IN ('%1', '%2')")
                                    .arg(ids.at(8), ids.at(10))));
        } else {
            QVERIFY(change.exec(QStringLiteral("UPDATE transactions SET data = '{\"toUserId\":\"bob\",\"data\":{}}' "
                                               "WHERE id = '%1'")
                                    .arg(ids.at(10))));
        }
    }
    const int spoilt = malformed ? (governance ? 3 : 2) : 0;

    const QList<BlockchainStorage::PlacedTransaction> whole = store->getPlacedTransactionsByTypes(kinds);
    QStringList expected;
    for (const BlockchainStorage::PlacedTransaction& placed : whole) {
        if (!seeded.contains(placed.transaction.transactionId)) {
            expected.append(rowText(placed));
        }
    }
    QStringList streamed;
    QVERIFY(store->forEachPlacedTransaction(kinds, [&](const BlockchainStorage::PlacedTransaction& placed) {
        if (!seeded.contains(placed.transaction.transactionId)) {
            streamed.append(rowText(placed));
        }
    }));
    QCOMPARE(streamed, expected);
    QCOMPARE(expected.size(), rows.size() + latePending - spoilt);
    QCOMPARE(changedRowTexts(*store, kinds, seeded), expected);

    if (governance) {
        const qint64 now = Close + 100;
        const GovernanceHistory::AdministratorCheck administrators = store->administratorCheckForReplay();
        const GovernanceState fromWhole = GovernanceRebuild::run(whole, administrators, now);
        GovernanceLedgerCache cache;
        const GovernanceState fromCache = cache.rebuild(*store, administrators, now);
        const QStringList users { "alice", "bob", "carol", "dave" };
        QCOMPARE(GovernanceStateDump::of(fromCache, users, "c1"), GovernanceStateDump::of(fromWhole, users, "c1"));
        // The comparison compared something: the proposal, the delegation records, and the
        // ballots that count (not the one whose time is not its row's; not the spoilt ones).
        QVERIFY(fromWhole.proposals.contains("p1"));
        QCOMPARE(fromWhole.delegations.size(), malformed ? 1 : 2);
        QCOMPARE(fromWhole.ballots.size(), malformed ? 2 : 3);
        return;
    }

    int skippedWhole = -1;
    const CommunityState fromWhole
        = CommunityLedgerReplay::replay(whole, store->administratorCheckForReplay(), &skippedWhole);
    int skippedStreamed = -1;
    QSet<QString> read;
    const CommunityState fromStream = CommunityLedgerReplay::replayLedger(*store, &skippedStreamed, &read);
    QCOMPARE(fromStream.dump(), fromWhole.dump());
    QCOMPARE(skippedStreamed, skippedWhole);
    QCOMPARE(read.size(), expected.size());
    QVERIFY(fromStream.hasCommunity(QStringLiteral("c1")));
    QVERIFY(skippedStreamed > 0);
}

ZIROVA_TEST_GUILESS_MAIN(TestStreamedReplay)
#include "tst_streamedreplay.moc"
