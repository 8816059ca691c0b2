// Counting and listing a content cache of 2,000 pages (100 MiB of page HTML) through the
// content cache manager, beside raw SQLite reading the same columns without the content
// from the same file in the same run: ratio_to_raw_sqlite should be at least 0.5.
//
// Runs itself again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "content/contentcachemanager.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Each page gets 104857600 / 2000 = 52428 bytes of the total, rounded down, which the setup
// divides by the length of one line of HTML.
constexpr int PageCount = 2000;
constexpr qint64 CacheBytes = 100LL * 1024 * 1024;

// Members are destroyed in reverse order, so the cache goes before the ledgers that created its
// store.
struct Fixture
{
    LedgerTestFixture ledgers;
    BlockchainStorage* store = nullptr;
    ContentCacheManager cache;
    QSqlDatabase raw;
};

// Stays null when neither benchmark runs. main() empties it while the QCoreApplication still
// exists, because Qt's SQL connections should not outlive the application.
std::unique_ptr<Fixture> s_fixture;

Fixture& fixture()
{
    // The benchmarks call this before their timed loops, so filling the cache is not measured, and
    // repeated calls reuse the same pages.
    if (!s_fixture) {
        s_fixture = [] {
            LedgerTestFixture::installFixtureFounder();
            auto made = std::make_unique<Fixture>();
            made->store = made->ledgers.createInitializedStore(QStringLiteral("cache"));
            made->cache.initialize(made->store, nullptr, nullptr);
            // Twice the intended volume, 200 MiB, keeps the page bodies well below the limit.
            made->cache.setMaxCacheSize(2 * CacheBytes);
            // The line is 44 characters long, so 52428 / 44 gives 1191 repeats, or 52404
            // characters per page.
            const QString body = QStringLiteral("<p>cached page text, as a peer sent it.</p>\n")
                                     .repeated(int(CacheBytes / PageCount / 44));
            for (int index = 0; index < PageCount; ++index) {
                made->cache.cachePage(QStringLiteral("page-%1").arg(index),
                    QStringLiteral("owner-%1").arg(index % 37), QStringLiteral("Title %1").arg(index), body,
                    QStringLiteral("public"));
            }
            made->raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            made->raw.setDatabaseName(made->ledgers.databasePath(QStringLiteral("cache")));
            made->raw.open();
            return made;
        }();
    }
    return *s_fixture;
}

// Written by the raw benchmark, which is registered first and so runs first. Zero means it was
// filtered out and there is nothing to compare with.
double s_rawSecondsPerRound = 0.0;

void BM_RawSqlite_CountAndList(benchmark::State& state)
{
    Fixture& shared = fixture();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QSqlQuery count(shared.raw);
        count.exec(QStringLiteral("SELECT COUNT(*) FROM content_cache"));
        count.next();
        benchmark::DoNotOptimize(count.value(0).toInt());
        QSqlQuery list(shared.raw);
        list.setForwardOnly(true);
        list.exec(QStringLiteral(
            "SELECT page_id, owner_id, page_title FROM content_cache ORDER BY last_accessed DESC"));
        // The rows are copied into strings so that the raw side also pays for building a list.
        QList<QStringList> rows;
        while (list.next()) {
            rows.append({ list.value(0).toString(), list.value(1).toString(), list.value(2).toString() });
        }
        benchmark::DoNotOptimize(rows.size());
    }
    // The library may call this function several times with growing iteration counts; the last
    // call's mean is the one kept.
    s_rawSecondsPerRound = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations());
}
BENCHMARK(BM_RawSqlite_CountAndList)->Unit(benchmark::kMillisecond);

void BM_ContentCache_CountAndList(benchmark::State& state)
{
    Fixture& shared = fixture();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared.cache.cachedPageCount());
        benchmark::DoNotOptimize(shared.cache.getCachedPageList().size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations());
    // Raw time over cache time: 2 ms against 4 ms gives 0.5, and a higher value means a faster
    // cache.
    if (s_rawSecondsPerRound > 0.0) {
        state.counters["ratio_to_raw_sqlite"] = s_rawSecondsPerRound / seconds;
    }
    if (shared.cache.cachedPageCount() != PageCount) {
        state.SkipWithError("the cache does not hold every page");
    }
}
BENCHMARK(BM_ContentCache_CountAndList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_contentcache");
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Qt wants no live handle to a connection when it is removed, so the handle is closed and
    // replaced by an empty one first.
    if (s_fixture) {
        s_fixture->raw.close();
        s_fixture->raw = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
        s_fixture.reset();
    }
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
