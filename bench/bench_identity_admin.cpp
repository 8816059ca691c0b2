// How fast the identity manager answers whether a user is a network administrator, for a
// user five grants below the founder: once the answer is known at the ledger's current height
// (warm), and right after the ledger changed (every grant up to the founder read again). The
// raw baseline, in the same run, is the plain SQL read of what the answer rests on: the grant
// transactions with their ledger positions and the founder's key, read with bare SQLite
// statements on a connection of their own to the same ledger file. Also counts the SQL
// statements a warm call runs (goal: none).
//
// Ratios printed at the end (time per call over time per raw read): warm <= 0.05, after a
// change <= 3. The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_identity_admin
//
// The ledger is filled the way peers fill it: the registrations and grants arrive as
// "transaction" messages, as JSON text, through the store's message router.

#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/ledgerposition.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

const char* const s_keys[] = { "alice", "bob", "carol", "dave", "erin" };

QString userIdOf(int index)
{
    return QStringLiteral("b00000000000000%1").arg(index + 1);
}

// Every statement the ledger's connection starts.
int countStatement(unsigned, void* counter, void*, void*)
{
    ++*static_cast<qint64*>(counter);
    return 0;
}

class AdminChainLedger
{
public:
    AdminChainLedger()
    {
        LedgerTestFixture::installFixtureFounder();
        m_store = m_ledgers.createInitializedStore(QStringLiteral("bench"), &m_network, &m_crypto);
        if (!m_store || !LedgerTestFixture::seedFixtureFounder(m_store)) {
            return;
        }
        QString granter = LedgerTestFixture::fixtureFounderUserId();
        ZirovaCrypto::KeyPair granterKeys = ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"));
        for (int index = 0; index < 5; ++index) {
            const ZirovaCrypto::KeyPair keys = ZirovaTest::fixtureKeyPair(QLatin1String(s_keys[index]));
            deliver(IdentityTestKit::signedRegistration(keys, userIdOf(index), QLatin1String(s_keys[index])));
            deliver(IdentityTestKit::signedGrant(granterKeys, granter, granter, userIdOf(index), true));
            granter = userIdOf(index);
            granterKeys = keys;
        }
        m_manager.initialize(&m_network, &m_settings, m_store);
        m_ready = m_manager.verifyAdminPrivileges(subject());
        QSqlDatabase connection = QSqlDatabase::database(m_store->connectionName(), false);
        const QVariant handle = connection.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            sqlite3_trace_v2(*static_cast<sqlite3* const*>(handle.data()), SQLITE_TRACE_STMT, countStatement,
                &m_statements);
        }
    }

    bool isReady() const { return m_ready; }
    GlobalIdentityManager& manager() { return m_manager; }
    BlockchainStorage& store() { return *m_store; }
    QString subject() const { return userIdOf(4); }
    qint64 statements() const { return m_statements; }

private:
    // A transaction as a peer sends it: JSON text, read back and handed to the router.
    void deliver(const ZirovaBlockchain::Transaction& transaction)
    {
        const QByteArray text
            = QJsonDocument(QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                                { QStringLiteral("transaction"), transaction.toJson() } })
                  .toJson(QJsonDocument::Compact);
        m_store->onNetworkMessageReceived(QStringLiteral("peer"), QJsonDocument::fromJson(text).object());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    LedgerTestFixture m_ledgers;
    RecordingLedgerNetwork m_network;
    ZirovaCrypto::CryptoManager m_crypto;
    SecureSettingsManager m_settings;
    BlockchainStorage* m_store = nullptr;
    GlobalIdentityManager m_manager;
    qint64 m_statements = 0;
    bool m_ready = false;
};

double s_afterChangePerSecond = 0.0;

// The baseline: each call follows a change of the ledger, so the answer is worked out anew.
void BM_VerifyAdminAfterLedgerChange(benchmark::State& state)
{
    AdminChainLedger ledger;
    if (!ledger.isReady()) {
        state.SkipWithError("the chain of grants did not make the user an administrator");
        return;
    }
    const qint64 before = ledger.statements();
    double seconds = 0.0;
    for (auto _ : state) {
        ledger.store().clearCache();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ledger.manager().verifyAdminPrivileges(ledger.subject()));
        const double call = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only the call counts, not the change that precedes it.
        state.SetIterationTime(call);
        seconds += call;
    }
    s_afterChangePerSecond = double(state.iterations()) / seconds;
    state.counters["calls_per_second"] = s_afterChangePerSecond;
    state.counters["sql_statements_per_call"]
        = double(ledger.statements() - before) / double(state.iterations());
}
BENCHMARK(BM_VerifyAdminAfterLedgerChange)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseManualTime();

// Warm: the same question again at one ledger height.
void BM_VerifyAdminWarm(benchmark::State& state)
{
    AdminChainLedger ledger;
    if (!ledger.isReady()) {
        state.SkipWithError("the chain of grants did not make the user an administrator");
        return;
    }
    benchmark::DoNotOptimize(ledger.manager().verifyAdminPrivileges(ledger.subject()));
    const qint64 before = ledger.statements();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ledger.manager().verifyAdminPrivileges(ledger.subject()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perSecond = double(state.iterations()) / seconds;
    state.counters["calls_per_second"] = perSecond;
    state.counters["sql_statements_per_call"]
        = double(ledger.statements() - before) / double(state.iterations());
    if (s_afterChangePerSecond > 0.0) {
        state.counters["ratio_to_after_change"] = perSecond / s_afterChangePerSecond;
    }
}
BENCHMARK(BM_VerifyAdminWarm)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The raw baseline: the rows the answer rests on, read with bare SQLite statements.
void BM_RawGrantRowsSql(benchmark::State& state)
{
    AdminChainLedger ledger;
    if (!ledger.isReady()) {
        state.SkipWithError("the chain of grants did not make the user an administrator");
        return;
    }
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(ledger.store().databasePath()).constData(), &database,
            SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(database);
        state.SkipWithError("the ledger file could not be opened");
        return;
    }
    // Reading the file mapped, as the store does.
    const QByteArray mapped = "PRAGMA mmap_size=" + QByteArray::number(LedgerDatabase::MappedBytes);
    sqlite3_exec(database, mapped.constData(), nullptr, nullptr, nullptr);
    const QByteArray grantsSql
        = QStringLiteral("SELECT t.id, t.data, %1 FROM %2 WHERE t.type = 2 AND json_extract(CAST(t.data AS "
                         "TEXT), '$.data.updatedFields.isZirovaNetAdmin') IS NOT NULL")
              .arg(LedgerPosition::columns(), LedgerPosition::fromClause())
              .toUtf8();
    // The positions read the block order kept beside the ledger, which every ledger
    // connection has attached: without it the grants statement does not even prepare.
    const QByteArray cachePath
        = QFile::encodeName(BlockTransactionOrder::cachePathFor(ledger.store().databasePath()));
    sqlite3_stmt* attach = nullptr;
    sqlite3_prepare_v2(database, "ATTACH DATABASE ? AS block_order", -1, &attach, nullptr);
    sqlite3_bind_text(attach, 1, cachePath.constData(), int(cachePath.size()), SQLITE_STATIC);
    const bool attached = sqlite3_step(attach) == SQLITE_DONE;
    sqlite3_finalize(attach);
    sqlite3_stmt* grants = nullptr;
    sqlite3_stmt* founder = nullptr;
    if (!attached || sqlite3_prepare_v2(database, grantsSql.constData(), -1, &grants, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(
               database, "SELECT public_key FROM identities WHERE user_id = ?", -1, &founder, nullptr)
            != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(database));
        sqlite3_finalize(grants);
        sqlite3_close(database);
        return;
    }
    const QByteArray founderId = LedgerTestFixture::fixtureFounderUserId().toUtf8();
    qint64 rows = 0;
    for (auto _ : state) {
        sqlite3_reset(grants);
        while (sqlite3_step(grants) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(grants, 1));
            benchmark::DoNotOptimize(sqlite3_column_int64(grants, 2) + sqlite3_column_int64(grants, 3)
                + sqlite3_column_int64(grants, 4));
            ++rows;
        }
        sqlite3_reset(founder);
        sqlite3_bind_text(founder, 1, founderId.constData(), int(founderId.size()), SQLITE_STATIC);
        if (sqlite3_step(founder) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(founder, 0));
        }
    }
    state.counters["grant_rows_per_read"] = double(rows) / double(state.iterations());
    if (rows == 0) {
        state.SkipWithError("the raw read found no grants: it would measure less than the store reads");
    }
    sqlite3_finalize(grants);
    sqlite3_finalize(founder);
    sqlite3_close(database);
}
BENCHMARK(BM_RawGrantRowsSql)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_identity_admin");
    // The store's debug lines would measure the terminal, not the answer.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
            fprintf(stderr, "%s\n", qPrintable(message));
        }
    });
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_VerifyAdminWarm/min_time:2.000/real_time",
        "BM_RawGrantRowsSql/min_time:2.000/real_time", 0.05, true);
    reporter.addPair("BM_VerifyAdminAfterLedgerChange/min_time:2.000/manual_time",
        "BM_RawGrantRowsSql/min_time:2.000/real_time", 3.0, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
