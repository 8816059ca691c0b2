// The governance rebuild that keeps what it read: after every change a ledger goes through
// (pending rows, new blocks, a block carrying a ballot after its proposal's result, a
// membership dated before rows already applied, a reorganisation, a withdrawn row, a reset),
// its state equals a rebuild from nothing, and it reads only the rows that moved.

#include "community/governanceledgercache.h"
#include "governancestatedump.h"
#include "community/governancepolicy.h"
#include "community/governancerebuild.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "rawledgerwriter.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

namespace {

const qint64 T0 = 1'760'000'000;
const qint64 Close = T0 + 86400; // when the global proposal closes
const QString Community = QStringLiteral("c1");
const QStringList Users = { "alice", "bob", "carol", "dave", "erin" };

QJsonObject dump(const GovernanceState& state)
{
    return GovernanceStateDump::of(state, Users, Community);
}

// A ledger written row by row, with the steps a node's ledger goes through.
struct Ledger
{
    LedgerTestFixture fixture;
    BlockchainStorage* store = nullptr;
    std::unique_ptr<RawLedgerWriter> writer;
    QString founder;
    Proposal global;
    Proposal local;

    Ledger()
    {
        LedgerTestFixture::installFixtureFounder();
        store = fixture.createInitializedStore(QStringLiteral("cache"));
        LedgerTestFixture::seedFixtureFounder(store);
        founder = LedgerTestFixture::fixtureFounderUserId();
        writer = std::make_unique<RawLedgerWriter>(fixture.databasePath(QStringLiteral("cache")));
    }

    Transaction add(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
        const QJsonObject& data, qint64 seconds)
    {
        return writer->add(type, from, to, data, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC));
    }

    GovernanceHistory::AdministratorCheck administrators() const
    {
        BlockchainStorage* ledger = store;
        return [ledger](const QString& userId, const LedgerPosition& before) {
            return ledger->isAdministratorAt(userId, before);
        };
    }

    // A rebuild from nothing, the way the first load of a node makes it.
    GovernanceState fullRebuild(qint64 now) const
    {
        return GovernanceRebuild::run(
            store->getPlacedTransactionsByTypes(GovernanceRebuild::transactionTypes()), administrators(), now);
    }

    Proposal propose(const QString& id, Scope scope, const QString& communityId, qint64 at)
    {
        Proposal proposal;
        proposal.proposalId = id;
        proposal.scope = scope;
        proposal.communityId = communityId;
        proposal.title = QStringLiteral("Title of ") + id;
        proposal.proposedRules = QStringLiteral("Rules of ") + id;
        proposal.createdAt = at;
        proposal.closesAt = at + 86400;
        proposal.baseRevisionHash = sha256Hex(scopeKey(scope, communityId) + QLatin1Char('|')
            + (scope == Scope::Global ? Policy::initialGlobalRules() : QString()));
        add(ZirovaBlockchain::GovernanceProposal, founder, scopeKey(scope, communityId), proposal.toJson(), at);
        return proposal;
    }

    void vote(const Proposal& proposal, const QString& voter, const QString& choice, qint64 at)
    {
        Ballot ballot;
        ballot.proposalId = proposal.proposalId;
        ballot.castAt = at;
        if (choice == QLatin1String("private")) {
            ballot.encryptedChoice = QStringLiteral("sealed-") + voter;
        } else {
            ballot.isPublic = true;
            ballot.choice = choiceFromString(choice);
            ballot.statement = QStringLiteral("because");
        }
        add(ZirovaBlockchain::GovernanceBallot, voter, proposal.proposalId, ballot.toJson(), at);
    }

    void result(const Proposal& proposal, int yay, int nay, qint64 at)
    {
        VoteResult result;
        result.proposalId = proposal.proposalId;
        result.yayWeight = yay;
        result.nayWeight = nay;
        result.thresholdPercent = proposal.thresholdPercent;
        result.passed = Policy::hasPassed(yay, nay, proposal.thresholdPercent);
        result.finalizedAt = at;
        result.rulesRevisionHash = GovernanceRebuild::revisionHashFor(proposal);
        add(ZirovaBlockchain::GovernanceResult, founder, proposal.proposalId, result.toJson(), at);
        add(ZirovaBlockchain::GovernanceRulesRevision, founder, scopeKey(proposal.scope, proposal.communityId),
            { { "proposalId", proposal.proposalId }, { "scope", scopeToString(proposal.scope) },
                { "communityId", proposal.communityId }, { "rules", proposal.proposedRules },
                { "parentRevisionHash", proposal.baseRevisionHash }, { "revisionHash", result.rulesRevisionHash },
                { "appliedAt", at } },
            at);
    }

    QJsonObject membership(const QString& user, int role) const
    {
        return { { "communityId", Community }, { "userId", user }, { "role", role } };
    }

    // The steps of the histories below.
    void step(const QString& name)
    {
        if (name == QLatin1String("registrations")) {
            for (const QString& user : Users) {
                add(ZirovaBlockchain::UserRegistration, user, user, { { "username", user } }, T0 - 100);
            }
        } else if (name == QLatin1String("community")) {
            add(ZirovaBlockchain::CommunityCreateOrUpdate, founder, Community,
                { { "communityId", Community }, { "creatorUserId", founder }, { "name", "Garden" },
                    { "description", "" } },
                T0 - 50);
            for (const QString& user : Users) {
                add(ZirovaBlockchain::CommunityMembership, user, user, membership(user, 1), T0 - 40);
            }
        } else if (name == QLatin1String("proposals")) {
            global = propose(QStringLiteral("global-1"), Scope::Global, QString(), T0);
            local = propose(QStringLiteral("local-1"), Scope::Community, Community, T0 + 1);
        } else if (name == QLatin1String("ballots")) {
            vote(global, "alice", "yay", T0 + 10);
            vote(global, "bob", "nay", T0 + 11);
            vote(global, "carol", "private", T0 + 12);
            vote(local, "alice", "yay", T0 + 13);
            vote(local, "dave", "yay", T0 + 14);
        } else if (name == QLatin1String("results")) {
            // The founder counted alice's and dave's yays; a later ballot of erin's makes the
            // community result contradict the recount once it is in.
            result(global, 1, 1, Close + 10);
            result(local, 2, 0, Close + 11);
        } else if (name == QLatin1String("late ballot")) {
            // Cast before the close, carried after the results.
            vote(local, "erin", "nay", Close - 10);
        } else if (name == QLatin1String("early leave")) {
            // A membership change dated before the ballots it touches.
            add(ZirovaBlockchain::CommunityLeave, "dave", QString(), membership("dave", 1), T0 + 5);
        } else if (name == QLatin1String("seal")) {
            writer->sealPending(3);
        } else if (name == QLatin1String("seal one by one")) {
            writer->sealPending(1);
        } else if (name == QLatin1String("reorganise")) {
            // The last two blocks give way to a branch that carries a ballot of bob's first.
            QSqlQuery top(writer->database());
            top.exec(QStringLiteral("SELECT MAX(number) FROM blocks"));
            top.next();
            const qint64 highest = top.value(0).toLongLong();
            top.finish();
            writer->dropBlocksFrom(qMax<qint64>(1, highest - 1));
            vote(local, "bob", "nay", T0 + 15);
            writer->sealPending(2);
        } else if (name == QLatin1String("withdraw")) {
            QSqlQuery latest(writer->database());
            latest.exec(QStringLiteral("SELECT id FROM transactions WHERE block_hash IS NULL OR block_hash = '' "
                                       "ORDER BY timestamp DESC, id DESC LIMIT 1"));
            if (latest.next()) {
                const QString id = latest.value(0).toString();
                latest.finish();
                writer->removePending(id);
            }
        } else if (name == QLatin1String("reset")) {
            writer->reset();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + name));
        }
    }

    // Every row's place as the ledger's own per-row question gives it (the block asked for
    // each row), beside the places the reader of derived state gives.
    void comparePlaces() const
    {
        QHash<QString, QString> expected;
        QSqlQuery query(writer->database());
        query.exec(QStringLiteral("SELECT t.id, %1, t.rowid FROM %2")
                       .arg(LedgerPosition::columns(), LedgerPosition::fromClause()));
        while (query.next()) {
            LedgerPosition position = LedgerPosition::fromQuery(query, 1, query.value(0).toString());
            if (position.isPending()) {
                position.pendingOrder = query.value(4).toLongLong(); // as the store took them
            }
            expected.insert(query.value(0).toString(),
                QStringLiteral("%1/%2/%3").arg(position.blockNumber).arg(position.index).arg(position.pendingOrder));
        }
        for (const auto& placed : store->getPlacedTransactionsByTypes(GovernanceRebuild::transactionTypes())) {
            const LedgerPosition& position = placed.position;
            QCOMPARE(QStringLiteral("%1/%2/%3").arg(position.blockNumber).arg(position.index).arg(position.pendingOrder),
                expected.value(placed.transaction.transactionId));
        }
    }
};

// Runs work as a task of a shared pool that has no thread to spare, as on a loaded two-core
// machine where other rebuilds hold the rest: work that queues more work on that pool and
// waits for it never ends. True when it ended within 10 s.
bool endsOnAFullPool(const std::function<void()>& work)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QFuture<void> done = QtConcurrent::run(work);
    const bool ended = QTest::qWaitFor([&done] { return done.isFinished(); }, 10000);
    // More threads let a stuck task end, so the test itself can end.
    pool->setMaxThreadCount(threads);
    done.waitForFinished();
    return ended;
}

} // namespace

class TestGovernanceLedgerCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void equalsAFullRebuildAfterEveryStep_data()
    {
        QTest::addColumn<QStringList>("steps");
        const QStringList story = { "registrations", "community", "proposals", "ballots", "results" };
        QTest::newRow("all pending") << story;
        QTest::newRow("a block after each step") << QStringList { "registrations", "seal", "community", "seal",
            "proposals", "seal", "ballots", "seal", "results", "seal" };
        QTest::newRow("blocks of one") << story + QStringList { "seal one by one" };
        QTest::newRow("a ballot carried after the results")
            << story + QStringList { "seal", "late ballot", "seal one by one" };
        QTest::newRow("a membership dated before what was applied")
            << story + QStringList { "seal", "early leave", "seal" };
        QTest::newRow("reorganisation") << story
                + QStringList { "seal one by one", "reorganise", "late ballot", "seal", "reorganise" };
        QTest::newRow("withdrawn from the pool") << QStringList { "registrations", "community", "seal", "proposals",
            "ballots", "withdraw", "results", "withdraw", "seal" };
        QTest::newRow("reset") << story
                + QStringList { "seal", "reset", "registrations", "community", "seal", "proposals", "ballots" };
    }

    void equalsAFullRebuildAfterEveryStep()
    {
        QFETCH(QStringList, steps);
        Ledger ledger;
        GovernanceLedgerCache cache;
        const qint64 now = Close + 100;
        QJsonObject last;
        for (const QString& step : std::as_const(steps)) {
            ledger.step(step);
            ledger.comparePlaces();
            const QJsonObject full = dump(ledger.fullRebuild(now));
            const QJsonObject kept = dump(cache.rebuild(*ledger.store, ledger.administrators(), now));
            if (kept != full) {
                qWarning().noquote() << "after" << step << "\nkept:" << QJsonDocument(kept).toJson()
                                     << "\nfull:" << QJsonDocument(full).toJson();
            }
            QVERIFY2(kept == full, qPrintable(QStringLiteral("the states differ after \"%1\"").arg(step)));
            last = full;
        }
        // Every history ends with both proposals in the state (so the comparisons above
        // compared something).
        QCOMPARE(last.value("proposals").toObject().size(), 2);
    }

    void pendingRowsStandInTheOrderTheStoreTookThem()
    {
        // Each row dated before the one the store took just before it: the derived state
        // reads them as taken, so a row dated back cannot move ahead of what came first.
        Ledger ledger;
        QStringList taken;
        for (int row = 0; row < 4; ++row) {
            taken.append(ledger.add(ZirovaBlockchain::GovernanceBallot, ledger.founder, QStringLiteral("p%1").arg(row),
                             { { "proposalId", QStringLiteral("p%1").arg(row) }, { "castAt", Close - row * 100 } },
                             Close - row * 100)
                    .transactionId);
        }
        QStringList read;
        for (const auto& placed : ledger.store->getPlacedTransactionsByTypes({ ZirovaBlockchain::GovernanceBallot })) {
            QVERIFY(placed.position.isPending());
            read.append(placed.transaction.transactionId);
        }
        QCOMPARE(read, taken);
    }

    void readsEveryKindInLedgerOrder()
    {
        // Rows of two kinds taken in turn, each dated before the one taken before it: the
        // first three sealed into blocks (which order them by time), the next three left
        // pending. The read gives blocks by number and place, then pending rows as taken,
        // whatever kind each row is.
        Ledger ledger;
        const ZirovaBlockchain::TransactionType kinds[]
            = { ZirovaBlockchain::GovernanceBallot, ZirovaBlockchain::CommunityMembership };
        QStringList taken;
        const auto take = [&](int row) {
            taken.append(ledger.add(kinds[row % 2], ledger.founder, QStringLiteral("r%1").arg(row),
                                   { { "communityId", Community }, { "userId", ledger.founder }, { "role", 1 },
                                       { "proposalId", QStringLiteral("p%1").arg(row) }, { "castAt", Close - row } },
                                   Close - row)
                             .transactionId);
        };
        for (int row = 0; row < 3; ++row) {
            take(row);
        }
        QCOMPARE(ledger.writer->sealPending(2).size(), 2);
        for (int row = 3; row < 6; ++row) {
            take(row);
        }
        const QStringList expected { taken.at(2), taken.at(1), taken.at(0), taken.at(3), taken.at(4), taken.at(5) };
        QStringList read;
        QStringList places;
        for (const auto& placed : ledger.store->getPlacedTransactionsByTypes({ int(kinds[0]), int(kinds[1]) })) {
            if (taken.contains(placed.transaction.transactionId)) {
                read.append(placed.transaction.transactionId);
                places.append(GovernanceStateDump::placeText(placed.position));
            }
        }
        QCOMPARE(read, expected);
        for (int row = 0; row < 3; ++row) {
            QVERIFY2(!places.at(row).startsWith(QLatin1String("pending")), qPrintable(places.at(row)));
        }
        for (int row = 3; row < 6; ++row) {
            QVERIFY2(places.at(row).startsWith(QLatin1String("pending")), qPrintable(places.at(row)));
        }
    }

    void readsOnlyWhatMoved()
    {
        Ledger ledger;
        GovernanceLedgerCache cache;
        for (const char* step : { "registrations", "community", "proposals", "ballots", "seal" }) {
            ledger.step(QString::fromLatin1(step));
        }
        const qint64 now = Close + 100;
        const GovernanceState first = cache.rebuild(*ledger.store, ledger.administrators(), now);
        QVERIFY(cache.lastRowsRead() >= 17);
        QCOMPARE(first.proposals.size(), 2);
        QCOMPARE(first.ballots.size(), 5);

        // Nothing new: nothing read, the state reused, and the clock still applied.
        cache.rebuild(*ledger.store, ledger.administrators(), now);
        QCOMPARE(cache.lastRowsRead(), 0);
        QVERIFY(!cache.lastReplayed());
        const GovernanceState later = cache.rebuild(*ledger.store, ledger.administrators(), Close + 8 * 86400);
        QVERIFY(!cache.lastReplayed());
        QCOMPARE(later.lapsedProposals.size(), 2);
        QCOMPARE(dump(later), dump(ledger.fullRebuild(Close + 8 * 86400)));

        // The four rows of the results, in two new blocks: those four are read.
        ledger.step("results");
        ledger.step("seal");
        cache.rebuild(*ledger.store, ledger.administrators(), now);
        QCOMPARE(cache.lastRowsRead(), 4);
        QVERIFY(cache.lastReplayed());

        // Every block after the genesis block taken back: the rows come back as pending rows.
        ledger.writer->dropBlocksFrom(1);
        const GovernanceState dropped = cache.rebuild(*ledger.store, ledger.administrators(), now);
        QVERIFY(cache.lastRowsRead() > 0);
        QCOMPARE(dump(dropped), dump(ledger.fullRebuild(now)));
    }

    void rebuildsOnAPoolWithNoThreadToSpare()
    {
        // The kept rebuild parses new ballots on every core it can get.
        Ledger ledger;
        for (const char* step : { "registrations", "community", "proposals", "ballots", "seal" }) {
            ledger.step(QString::fromLatin1(step));
        }
        const qint64 now = Close + 100;
        GovernanceLedgerCache cache;
        GovernanceState kept;
        QVERIFY(endsOnAFullPool([&] { kept = cache.rebuild(*ledger.store, ledger.administrators(), now); }));
        QCOMPARE(dump(kept), dump(ledger.fullRebuild(now)));
        QCOMPARE(kept.ballots.size(), 5);

        // A long history's ballots are read on every core it can get too.
        QList<BlockchainStorage::PlacedTransaction> ballots;
        for (int index = 0; index < 2500; ++index) {
            Ballot ballot;
            ballot.proposalId = QStringLiteral("p%1").arg(index % 7);
            ballot.castAt = T0;
            ballot.isPublic = true;
            ballot.choice = VoteChoice::Yay;
            BlockchainStorage::PlacedTransaction placed;
            placed.transaction.transactionType = ZirovaBlockchain::GovernanceBallot;
            placed.transaction.transactionId = QStringLiteral("ballot-%1").arg(index);
            placed.transaction.fromUserId = Users.at(index % Users.size());
            placed.transaction.data = ballot.toJson();
            placed.transaction.timestamp = QDateTime::fromSecsSinceEpoch(T0, Qt::UTC);
            ballots.append(placed);
        }
        GovernanceState history;
        QVERIFY(endsOnAFullPool(
            [&] { history = GovernanceRebuild::run(ballots, ledger.administrators(), now); }));
        QCOMPARE(history.ballots.size(), 2500);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestGovernanceLedgerCache)
#include "tst_governanceledgercache.moc"
