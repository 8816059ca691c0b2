// Rebuilding the governance state from a ledger of 100,000 transactions of every kind the
// rebuild reads (identities and rights, communities, proposals, public, private and
// representative ballots, delegations and revocations, results that are all recounted, rules
// revisions), held in blocks of 50 as a node's ledger holds its history, as a node rebuilds it
// when it opens its ledger (its cache, empty, reads every row and replays them), beside a bare SQLite
// read of the same rows from the same file in the same run, in wall-clock time: RATIO ...
// should be at most 4. BM_RebuildAfterOneMore is what a node spends after one
// new block once its cache holds the history (in blocks of 50): reading that block and
// replaying from memory; its counter primingMs is the first, full read of the sealed history,
// heldMiB the heap the primed cache keeps.
//
// A node rebuilds once when it opens its ledger, so the first rebuild of a process is the one
// users meet: COLD_RATIO times it in a process of its own that opens the ledger file and
// rebuilds once, against a process of its own that opens the file with bare SQLite calls and reads
// the same rows once (target: at most 3). The community rebuild (every community kind of the
// same ledger, replayed with the rights each sender held) gets the same two baselines.
//
// Everything runs again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "community/governanceledgercache.h"
#include "community/governancepolicy.h"
#include "community/governancerebuild.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerdatabase.h"
#include "community/communityledgerreplay.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "platform/heappolicy.h"
#include "ratioreporter.h"
#include "rawledgerwriter.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QFile>
#include <QSqlQuery>

#include <sqlite3.h>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <malloc.h>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

namespace {

constexpr int TransactionCount = 100000;
constexpr int Users = 2000;
constexpr int Communities = 50;
constexpr int Proposals = 400;
constexpr qint64 Start = 1'700'000'000;

struct Fixture
{
    LedgerTestFixture ledgers;
    BlockchainStorage* store = nullptr;
    std::unique_ptr<RawLedgerWriter> raw;
    int written = 0;
};

std::unique_ptr<Fixture> s_fixture;

QString userAt(int index)
{
    return QStringLiteral("%1").arg(index, 16, 16, QLatin1Char('0'));
}

// The fixture's rows, written at the next millisecond of the given second.
class Writer
{
public:
    explicit Writer(Fixture& fixture)
        : m_fixture(fixture)
    {
    }
    void add(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to, const QJsonObject& data,
        qint64 seconds)
    {
        m_fixture.raw->add(
            type, from, to, data, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).addMSecs(m_fixture.written % 1000));
        ++m_fixture.written;
    }

private:
    Fixture& m_fixture;
};

void fill(Fixture& f)
{
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString founderKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("founder_test"));
    f.raw->database().transaction();
    Writer writer(f);
    qint64 clock = Start;
    for (int index = 0; index < Users; ++index) {
        writer.add(ZirovaBlockchain::UserRegistration, userAt(index), userAt(index),
            { { "username", QStringLiteral("user%1").arg(index) }, { "publicKey", "key" } }, clock++);
    }
    for (int index = 0; index < 20; ++index) {
        writer.add(ZirovaBlockchain::GlobalBan, founder, userAt(index * 7),
            { { "adminId", founder }, { "action", "ban" }, { "reason", "spam" } }, clock++);
        writer.add(ZirovaBlockchain::UserUpdate, founder, userAt(index * 7),
            { { "adminId", founder }, { "action", "unban" } }, clock++);
    }
    for (int community = 0; community < Communities; ++community) {
        const QString id = QStringLiteral("community-%1").arg(community);
        writer.add(ZirovaBlockchain::CommunityCreateOrUpdate, founder, id,
            { { "communityId", id }, { "creatorUserId", founder }, { "name", id }, { "description", "" } }, clock++);
        for (int member = 0; member < 200; ++member) {
            const QString user = userAt((community * 37 + member) % Users);
            writer.add(ZirovaBlockchain::CommunityMembership, user, user,
                { { "communityId", id }, { "userId", user }, { "role", 1 } }, clock++);
        }
        writer.add(ZirovaBlockchain::CommunityMembership, founder, userAt(community),
            { { "communityId", id }, { "userId", userAt(community) }, { "role", 2 } }, clock++);
        writer.add(ZirovaBlockchain::CommunityBan, founder, userAt(community + 1),
            { { "communityId", id }, { "userId", userAt(community + 1) }, { "reason", "" } }, clock++);
        writer.add(ZirovaBlockchain::CommunityLeave, userAt(community + 2), QString(),
            { { "communityId", id }, { "userId", userAt(community + 2) } }, clock++);
    }
    // Delegations: every fifth user delegates globally, some revoke later.
    for (int index = 0; index < Users; index += 5) {
        Delegation delegation;
        delegation.delegationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        delegation.representativeEnvelope = QStringLiteral("ZNE1:sealed");
        delegation.delegatorEnvelope = QStringLiteral("ZNE1:sealed");
        delegation.credentialCommitment = sha256Hex(delegation.delegationId);
        delegation.representativeCommitment = sha256Hex(delegation.delegationId + "r");
        delegation.selectedAt = delegation.changedAt = clock;
        writer.add(ZirovaBlockchain::GovernanceDelegation, userAt(index), "global", delegation.toJson(), clock++);
        if (index % 15 == 0) {
            Delegation revocation = delegation;
            revocation.delegationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            revocation.revoked = true;
            revocation.changedAt = clock;
            writer.add(ZirovaBlockchain::GovernanceDelegationRevocation, userAt(index), "global", revocation.toJson(),
                clock++);
        }
    }
    // Proposals, each voted on by a share of the users, then finalized with its rules.
    const int remaining = TransactionCount - f.written;
    const int ballotsPerProposal = remaining / Proposals - 3;
    for (int number = 0; number < Proposals; ++number) {
        const bool global = number % 4 == 0;
        Proposal proposal;
        proposal.proposalId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        proposal.scope = global ? Scope::Global : Scope::Community;
        proposal.communityId = global ? QString() : QStringLiteral("community-%1").arg(number % Communities);
        proposal.title = QStringLiteral("Proposal %1").arg(number);
        proposal.proposedRules = QStringLiteral("Rules %1").arg(number);
        proposal.electionPublicKey = founderKey;
        proposal.createdAt = clock;
        proposal.closesAt = clock + 86400;
        writer.add(ZirovaBlockchain::GovernanceProposal, founder, scopeKey(proposal.scope, proposal.communityId),
            proposal.toJson(), clock++);
        int yay = 0;
        for (int index = 0; index < ballotsPerProposal; ++index) {
            Ballot ballot;
            ballot.proposalId = proposal.proposalId;
            ballot.castAt = clock;
            const int kind = index % 10;
            if (kind < 5) {
                ballot.isPublic = true;
                ballot.choice = kind < 3 ? VoteChoice::Yay : VoteChoice::Nay;
                ballot.statement = QStringLiteral("My reasons, briefly.");
                yay += kind < 3 ? 1 : 0;
            } else if (kind < 9) {
                ballot.encryptedChoice = QString(684, QLatin1Char('A'));
            } else {
                ballot.isPublic = true;
                ballot.representative = true;
                ballot.choice = VoteChoice::Yay;
                ballot.statement = QStringLiteral("For those I represent.");
                ballot.delegatedVoteTags = { sha256Hex(QString::number(index)), sha256Hex(QString::number(-index)) };
                ballot.delegationProofs = { QStringLiteral("ZNE1:proof"), QStringLiteral("ZNE1:proof") };
                ballot.weight = 3;
            }
            writer.add(ZirovaBlockchain::GovernanceBallot, userAt((number * 13 + index) % Users), proposal.proposalId,
                ballot.toJson(), clock++);
        }
        VoteResult result;
        result.proposalId = proposal.proposalId;
        result.yayWeight = yay;
        result.nayWeight = 1;
        result.finalizedAt = proposal.closesAt + 10;
        result.rulesRevisionHash = GovernanceRebuild::revisionHashFor(proposal);
        result.passed = false;
        writer.add(ZirovaBlockchain::GovernanceResult, founder, proposal.proposalId, result.toJson(),
            result.finalizedAt);
        writer.add(ZirovaBlockchain::GovernanceRulesRevision, founder, scopeKey(proposal.scope, proposal.communityId),
            { { "proposalId", proposal.proposalId }, { "scope", scopeToString(proposal.scope) },
                { "communityId", proposal.communityId }, { "rules", proposal.proposedRules },
                { "parentRevisionHash", proposal.baseRevisionHash },
                { "revisionHash", result.rulesRevisionHash }, { "appliedAt", result.finalizedAt } },
            result.finalizedAt + 1);
    }
    while (f.written < TransactionCount) {
        writer.add(ZirovaBlockchain::CommunityMembership, userAt(f.written % Users), userAt(f.written % Users),
            { { "communityId", "community-0" }, { "userId", userAt(f.written % Users) }, { "role", 1 } }, clock++);
    }
    f.raw->database().commit();
}

Fixture& fixture()
{
    if (!s_fixture) {
        LedgerTestFixture::installFixtureFounder();
        auto made = std::make_unique<Fixture>();
        made->store = made->ledgers.createInitializedStore(QStringLiteral("governance"));
        LedgerTestFixture::seedFixtureFounder(made->store);
        made->raw = std::make_unique<RawLedgerWriter>(made->ledgers.databasePath(QStringLiteral("governance")));
        fill(*made);
        // A node's ledger holds its history in blocks, with few rows waiting for one, and
        // opens with its write-ahead log folded in: the first rebuild a user meets reads that.
        made->raw->sealPending(50);
        QSqlQuery(made->raw->database()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        s_fixture = std::move(made);
    }
    return *s_fixture;
}

// What a node does when it opens its ledger: the governance manager's cache, empty, reads
// the whole history and replays it, asking rights as the node asks them.
GovernanceState rebuild(BlockchainStorage* store)
{
    GovernanceLedgerCache cache;
    return cache.rebuild(*store, store->administratorCheckForReplay(), Start + 400 * 86400);
}

void BM_GovernanceRebuild(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const GovernanceState built = rebuild(f.store);
        if (built.proposals.isEmpty() || built.results.size() + built.refusedResults.size() != Proposals) {
            state.SkipWithError("the rebuild lost proposals or results");
            return;
        }
        benchmark::DoNotOptimize(built);
    }
}

// A bare SQLite connection to the ledger file, read-only; closed with the object.
class BareConnection
{
public:
    explicit BareConnection(const QString& path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_database, SQLITE_OPEN_READONLY, nullptr)
            != SQLITE_OK) {
            sqlite3_close(m_database);
            m_database = nullptr;
            return;
        }
        // Reading the file mapped, as the store does.
        const QByteArray mapped = "PRAGMA mmap_size=" + QByteArray::number(LedgerDatabase::MappedBytes);
        sqlite3_exec(m_database, mapped.constData(), nullptr, nullptr, nullptr);
    }
    ~BareConnection() { sqlite3_close(m_database); }
    BareConnection(const BareConnection&) = delete;
    BareConnection& operator=(const BareConnection&) = delete;
    sqlite3* handle() const { return m_database; }

private:
    sqlite3* m_database = nullptr;
};

// The plain read of the rows of these kinds, in time order, through bare SQLite calls (no
// QVariant per value); the bytes read, or -1 when the read failed.
qint64 plainSqlRead(sqlite3* database, const QList<int>& kinds)
{
    if (!database) {
        return -1;
    }
    QStringList types;
    for (const int type : kinds) {
        types.append(QString::number(type));
    }
    const QByteArray text = QStringLiteral("SELECT data, timestamp FROM transactions WHERE type IN (%1) ORDER BY timestamp")
                                .arg(types.join(QLatin1Char(',')))
                                .toUtf8();
    sqlite3_stmt* rows = nullptr;
    qint64 bytes = -1;
    if (sqlite3_prepare_v2(database, text.constData(), int(text.size()), &rows, nullptr) == SQLITE_OK) {
        bytes = 0;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
            bytes += sqlite3_column_bytes(rows, 0) + sqlite3_column_int64(rows, 1) % 2;
        }
        if (step != SQLITE_DONE) {
            bytes = -1;
        }
    }
    sqlite3_finalize(rows);
    return bytes;
}

void BM_PlainSqlRead(benchmark::State& state)
{
    Fixture& f = fixture();
    // The same rows the rebuild reads, on a connection kept open as the store keeps its own.
    const BareConnection connection(f.raw->database().databaseName());
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainSqlRead(connection.handle(), GovernanceRebuild::transactionTypes()));
    }
}

void BM_CommunityRebuild(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        int skipped = 0;
        const CommunityState built = CommunityLedgerReplay::replayLedger(*f.store, &skipped);
        benchmark::DoNotOptimize(built);
    }
}

void BM_CommunityPlainSqlRead(benchmark::State& state)
{
    Fixture& f = fixture();
    const BareConnection connection(f.raw->database().databaseName());
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainSqlRead(connection.handle(), CommunityLedgerReplay::communityKindNumbers()));
    }
}

// What a node does after a new block: the manager's cache reads the new block's rows and
// replays from memory. The history is first sealed into blocks of 50, as a node's ledger
// holds it, and the cache primed by a first rebuild outside the timing. Each new block
// carries one community transaction.
void BM_RebuildAfterOneMore(benchmark::State& state)
{
    Fixture& f = fixture();
    f.raw->sealPending(50);
    BlockchainStorage* store = f.store;
    const GovernanceHistory::AdministratorCheck isAdministratorAt
        = [store](const QString& userId, const LedgerPosition& before) { return store->isAdministratorAt(userId, before); };
    // What the cache holds once primed: the heap in use with it, less the heap in use before.
    const size_t heapBefore = mallinfo2().uordblks;
    GovernanceLedgerCache cache;
    QElapsedTimer primed;
    primed.start();
    cache.rebuild(*store, isAdministratorAt, Start + 400 * 86400);
    state.counters["primingMs"] = double(primed.elapsed());
    malloc_trim(0);
    state.counters["heldMiB"] = (double(mallinfo2().uordblks) - double(heapBefore)) / double(1 << 20);
    Writer writer(f);
    qint64 second = Start + 500 * 86400;
    for (auto _ : state) {
        state.PauseTiming();
        writer.add(ZirovaBlockchain::CommunityMembership, userAt(1), userAt(1),
            { { "communityId", "community-1" }, { "userId", userAt(1) }, { "role", 1 } }, ++second);
        f.raw->sealPending(50);
        state.ResumeTiming();
        const GovernanceState built = cache.rebuild(*store, isAdministratorAt, Start + 400 * 86400);
        if (cache.lastRowsRead() != 1 || !cache.lastReplayed()
            || built.results.size() + built.refusedResults.size() != Proposals) {
            state.SkipWithError("the cache did not read exactly the new block's row");
            return;
        }
        benchmark::DoNotOptimize(built);
    }
}

// The rebuild parses on every core it may use: wall-clock time is what a user waits.
BENCHMARK(BM_GovernanceRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainSqlRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CommunityRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CommunityPlainSqlRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RebuildAfterOneMore)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// ---- the first rebuild, each in a process of its own ----

const char* const ColdRunVariable = "ZIROVA_BENCH_COLD_RUN";

// In the child: opens the ledger at path as the kind of run asks and times that one run, in
// milliseconds (printed as "COLD_MS <time> <open time>"); the exit code says whether it worked.
int runColdChild(const QString& kind, const QString& path)
{
    LedgerTestFixture::installFixtureFounder();
    QElapsedTimer timer;
    timer.start();
    if (kind.startsWith(QLatin1String("sql-"))) {
        const BareConnection connection(path);
        const double openMs = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        const qint64 bytes = plainSqlRead(connection.handle(), kind == QLatin1String("sql-governance")
                ? GovernanceRebuild::transactionTypes()
                : CommunityLedgerReplay::communityKindNumbers());
        std::printf("COLD_MS %.1f %.1f\n", double(timer.nsecsElapsed()) / 1e6, openMs);
        return bytes > 0 ? 0 : 1;
    }
    // The application's allocator policy, as its network manager sets it before any rebuild.
    HeapPolicy::keepMessageBuffers();
    BlockchainStorage store(nullptr, QStringLiteral("ColdRebuild"));
    store.setDatabasePath(path);
    store.setStarterDatabasePath(path + QStringLiteral(".no-starter"));
    if (!store.initialize(nullptr, nullptr, nullptr)) {
        return 1;
    }
    const double openMs = double(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    bool built = false;
    if (kind == QLatin1String("governance")) {
        const GovernanceState state = rebuild(&store);
        built = state.results.size() + state.refusedResults.size() == Proposals;
    } else {
        int skipped = 0;
        built = !CommunityLedgerReplay::replayLedger(store, &skipped).communities.isEmpty();
    }
    std::printf("COLD_MS %.1f %.1f\n", double(timer.nsecsElapsed()) / 1e6, openMs);
    return built ? 0 : 1;
}

// The median of a few cold runs of one kind, each a new process; -1 when one failed.
double coldMilliseconds(const QString& kind, const QString& path, double* openMs)
{
    constexpr int Runs = 3;
    QList<double> times;
    QList<double> opens;
    for (int run = 0; run < Runs; ++run) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(ColdRunVariable), kind);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { path });
        if (!child.waitForFinished(300000) || child.exitCode() != 0) {
            return -1;
        }
        const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
        if (words.size() != 3 || words.at(0) != "COLD_MS") {
            return -1;
        }
        times.append(words.at(1).toDouble());
        opens.append(words.at(2).toDouble());
    }
    std::sort(times.begin(), times.end());
    std::sort(opens.begin(), opens.end());
    *openMs = opens.at(Runs / 2);
    return times.at(Runs / 2);
}

void reportColdRebuilds()
{
    Fixture& f = fixture();
    const QString path = f.ledgers.databasePath(QStringLiteral("governance"));
    const bool pinned = qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED");
    for (const QString& kind : { QStringLiteral("governance"), QStringLiteral("community") }) {
        double rebuildOpenMs = 0;
        double sqlOpenMs = 0;
        const double rebuildMs = coldMilliseconds(kind, path, &rebuildOpenMs);
        const double sqlMs = coldMilliseconds(QStringLiteral("sql-") + kind, path, &sqlOpenMs);
        if (rebuildMs < 0 || sqlMs <= 0) {
            std::printf("COLD_RATIO %s: a cold run failed\n", qPrintable(kind));
            continue;
        }
        std::printf("COLD_RATIO %s first rebuild %.0f ms (ledger opened in %.0f ms) / plain SQL read %.0f ms "
                    "(opened in %.0f ms) = %.2f (limit 3.00, %s) %s\n",
            qPrintable(kind), rebuildMs, rebuildOpenMs, sqlMs, sqlOpenMs, rebuildMs / sqlMs,
            pinned ? "pinned" : "all cores", rebuildMs / sqlMs <= 3.0 ? "OK" : "OVER");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(ColdRunVariable)) {
        QCoreApplication application(argc, argv);
        return argc > 1 ? runColdChild(qEnvironmentVariable(ColdRunVariable), QString::fromLocal8Bit(argv[1])) : 1;
    }
    ZirovaTest::isolateEnvironment("bench_governance_rebuild");
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The cold runs first, on the file as the fill left it.
    reportColdRebuilds();
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_GovernanceRebuild/min_time:2.000/real_time", "BM_PlainSqlRead/min_time:2.000/real_time", 4.0,
        true);
    reporter.addPair("BM_CommunityRebuild/min_time:2.000/real_time",
        "BM_CommunityPlainSqlRead/min_time:2.000/real_time", 4.0, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    s_fixture.reset();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
