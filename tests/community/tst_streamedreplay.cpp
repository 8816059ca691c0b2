// A replay that takes the ledger's rows one at a time, parsing each just before it applies it,
// must see what the whole read gives: the same rows in the same order (block, then place in the
// block; rows no stored block places after them, in the order the store took them, whatever
// time they claim), the same records, the same rows left out, and so the same community state.

#include "community/communityledgerreplay.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "rawledgerwriter.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QTest>

#include <memory>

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

    QTest::newRow("all pending") << 0 << 0 << false << false << false;
    QTest::newRow("blocks of one") << 1 << 0 << false << false << false;
    QTest::newRow("blocks of four, pending dated back") << 4 << 3 << false << false << false;
    QTest::newRow("one block, a row of an unstored block") << 50 << 0 << true << false << false;
    QTest::newRow("blocks of three, a row its block does not list") << 3 << 0 << false << true << false;
    QTest::newRow("blocks of five, malformed rows") << 5 << 0 << false << false << true;
    QTest::newRow("everything at once") << 2 << 4 << true << true << true;
}

void TestStreamedReplay::streamedReadMatchesTheWholeRead()
{
    QFETCH(int, perBlock);
    QFETCH(int, latePending);
    QFETCH(bool, unstoredBlock);
    QFETCH(bool, unlisted);
    QFETCH(bool, malformed);

    LedgerTestFixture ledgers;
    BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("streamed"));
    QVERIFY(store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(store));
    RawLedgerWriter raw(ledgers.databasePath(QStringLiteral("streamed")));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();

    const QList<HistoryRow> rows = history(founder);
    QStringList ids(rows.size());
    for (qsizetype index = rows.size() - 1; index >= 0; --index) {
        const HistoryRow& row = rows.at(index);
        ids[index] = raw.add(row.type, row.from, row.to, row.data, QDateTime::fromSecsSinceEpoch(T0 + index, Qt::UTC))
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
        QVERIFY(change.exec(QStringLiteral("UPDATE transactions SET data = '{\"toUserId\":\"bob\",\"data\":{}}' "
                                           "WHERE id = '%1'")
                                .arg(ids.at(10))));
    }

    const QList<int> kinds = CommunityLedgerReplay::communityKindNumbers();
    const QList<BlockchainStorage::PlacedTransaction> whole = store->getPlacedTransactionsByTypes(kinds);
    QStringList expected;
    for (const BlockchainStorage::PlacedTransaction& placed : whole) {
        expected.append(rowText(placed));
    }
    QStringList streamed;
    QVERIFY(store->forEachPlacedTransaction(
        kinds, [&streamed](const BlockchainStorage::PlacedTransaction& placed) { streamed.append(rowText(placed)); }));
    QCOMPARE(streamed, expected);
    QCOMPARE(expected.size(), rows.size() + latePending - (malformed ? 2 : 0));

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
