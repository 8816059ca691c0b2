// A node catching up 10,000 transactions from a peer with the administration console open,
// next to the same catch-up with the console closed, in the same run (target: at most 1.2×
// the time), on all cores and pinned to two (it runs itself again under taskset). Then the
// longest stall of the GUI thread while the open console refreshes everything over 10,000 users
// and 10,000 transactions.

#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "network/networkmanager.h"
#include "ratioreporter.h"
#include "testchainbuilder.h"
#include "ui/admin/admintransactionstable.h"
#include "ui/admin/adminuserstab.h"
#include "ui/admin/zirovanetadminwindow.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <memory>

namespace {

// The two block figures multiply to the 10,000 transactions of a catch-up (1000 × 10). The block
// count is also the height a newcomer must report before its time counts.
constexpr int s_blocks = 1000;
constexpr int s_transactionsPerBlock = 10;
constexpr int s_users = 10000;

// One node and its bus, shared by all the benchmarks of the process. The newcomer counter lives
// here too, so store and node names stay distinct across benchmarks: closed runs that take
// newcomer1 and newcomer2 leave newcomer3 to the open ones.
struct Source
{
    ZirovaCrypto::CryptoManager crypto;
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* store = nullptr;
    int newcomers = 0;
};

Source& source()
{
    // Built once, on the first call, and never deleted, so the stores and the bus are not torn
    // down during static destruction. Callers fetch it ahead of their timing loop, which keeps the
    // building of the chain out of the figures.
    static Source* s_source = [] {
        auto* made = new Source();
        made->store = made->fixture.createInitializedStore(
            QStringLiteral("source"), made->bus.addNode(QStringLiteral("source")), &made->crypto);
        if (!made->store || !LedgerTestFixture::seedFixtureFounder(made->store)) {
            qFatal("the source node did not start");
        }
        // Passed to the builder as the blocks' owner, and declared outside the loop so that it
        // outlives the storing of the whole chain.
        QObject owner;
        TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
            LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
        builder.setDistinctTransactionData(256);
        for (ZirovaBlockchain::ZirovaBlock* block : builder.buildBlocks(made->store->getGenesisBlockHash(), 0,
                 s_blocks, s_transactionsPerBlock, QStringLiteral("bench"), &owner)) {
            if (!made->store->storeBlock(block, false, false)) {
                qFatal("the source refused its own chain");
            }
        }
        return made;
    }();
    return *s_source;
}

// The services the main window hands the console, around one newcomer's store.
struct Console
{
    // The order matters: each service is handed pointers to those initialized before it, and the
    // window, which takes nearly all of them, comes last.
    explicit Console(BlockchainStorage* store)
    {
        settings.initializeUserSecurity();
        identities.initialize(nullptr, &settings, store);
        permissions.initialize(&identities, store);
        queue.initialize(store, nullptr, nullptr, nullptr);
        window.initialize(&identities, store, &queue, &network, &permissions);
        window.show();
    }
    // Members are destroyed in reverse order, so the window, declared last, goes before the
    // services it was given. Keep it last.
    SecureSettingsManager settings;
    NetworkManager network;
    GlobalIdentityManager identities;
    PermissionManager permissions;
    BlockchainAsyncCommandHandler queue;
    ZirovaNetAdminWindow window;
};

// Times only the stretch from connecting the two nodes to the bus falling idle. Creating the
// newcomer, opening the console and taking both down happen while the benchmark's clock is paused.
void catchUp(benchmark::State& state, bool consoleOpen)
{
    Source& from = source();
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("newcomer%1").arg(++from.newcomers);
        BlockchainStorage* newcomer = from.fixture.createInitializedStore(name, from.bus.addNode(name), &from.crypto);
        if (!newcomer || !LedgerTestFixture::seedFixtureFounder(newcomer)) {
            state.SkipWithError("the newcomer did not start");
            return;
        }
        std::unique_ptr<Console> console = consoleOpen ? std::make_unique<Console>(newcomer) : nullptr;
        // Handles the events that opening the console has already queued, so that they are not
        // charged to the catch-up.
        QCoreApplication::processEvents();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        from.bus.connectNodes(QStringLiteral("source"), name);
        // Waits at most 30 minutes. The result is not looked at here; the height check below is
        // what tells a finished catch-up from one that fell short.
        from.bus.waitUntilIdle(1800000);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (newcomer->getBlockchainHeight() != quint64(s_blocks)) {
            state.SkipWithError("the newcomer did not reach the source's height");
            return;
        }
        // The console holds pointers to the newcomer's store, so it has to go before the store is
        // destroyed; the node also leaves the bus first.
        console.reset();
        from.bus.disconnectNodes(QStringLiteral("source"), name);
        from.fixture.destroyStore(newcomer);
        state.ResumeTiming();
    }
    // Uses the seconds summed by hand: two iterations move 20,000 transactions, so 10 s in total
    // would give 2,000 per second.
    state.counters["tx_per_s"] = double(state.iterations()) * s_blocks * s_transactionsPerBlock / seconds;
}

void BM_CatchUpConsoleClosed(benchmark::State& state)
{
    catchUp(state, false);
}
// The iteration count and the real-time setting become part of the reported name
// ("/iterations:2/real_time"), which main() uses to pair the results. Change them in both places.
BENCHMARK(BM_CatchUpConsoleClosed)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_CatchUpConsoleOpen(benchmark::State& state)
{
    catchUp(state, true);
}
BENCHMARK(BM_CatchUpConsoleOpen)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// A full refresh over 10,000 users and 10,000 transactions: the longest time the GUI thread
// did not come back to its event loop, while every table refilled.
void BM_FullRefreshGuiStall(benchmark::State& state)
{
    // The users go into the shared source store and stay there. This benchmark is registered last,
    // so in a full run the catch-ups come before them.
    Source& from = source();
    for (int index = 0; index < s_users; ++index) {
        GlobalIdentity user;
        // Sixteen hexadecimal digits padded with zeros, unique for each index: 255 becomes
        // 00000000000000ff.
        user.userId = QStringLiteral("%1").arg(index, 16, 16, QLatin1Char('0'));
        user.username = QStringLiteral("user%1").arg(index);
        user.displayName = QStringLiteral("User %1").arg(index);
        user.status = QStringLiteral("active");
        user.registrationTimestamp = 1700000000000 + index;
        user.lastSeen = user.registrationTimestamp;
        if (!from.store->storeIdentity(user)) {
            state.SkipWithError("the users could not be stored");
            return;
        }
    }
    Console console(from.store);
    // The console's first fill gets up to 30 s for each signal before the loop, to keep it apart
    // from the refreshes being timed.
    QSignalSpy filled(&console.window.transactionsTable(), &AdminTransactionsTable::populated);
    QSignalSpy counted(&console.window.usersTab(), &AdminUsersTab::usersCounted);
    filled.wait(30000);
    counted.wait(30000);
    double longest = 0.0;
    for (auto _ : state) {
        filled.clear();
        counted.clear();
        QElapsedTimer sinceTick;
        double stall = 0.0;
        QTimer ticker;
        // Precise: a coarse 1 ms timer is rounded to even milliseconds.
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        // A blocked event loop delivers the tick late, so the gap between ticks shows the stall:
        // 40 ms of blocking reads as about 40 ms. An idle loop still reads about 1 ms, the timer's
        // interval.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            stall = std::max(stall, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        sinceTick.start();
        ticker.start();
        console.window.refreshAllData();
        // Counts the refresh call itself, even if both signals arrive during it and the loop below
        // never runs a tick.
        stall = std::max(stall, double(sinceTick.nsecsElapsed()) / 1e6);
        QElapsedTimer deadline;
        deadline.start();
        // Both tables must report before the refresh counts as over; the 60 s limit keeps a
        // missing signal from hanging the run.
        while ((filled.isEmpty() || counted.isEmpty()) && deadline.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        ticker.stop();
        // Keeps the worst stall of all iterations, not their mean.
        longest = std::max(longest, stall);
        if (console.window.form()) {
            // A count of 0 can mean that the signal did not come before the deadline.
            state.counters["users_rows"] = double(counted.isEmpty() ? 0 : counted.first().at(0).toInt());
        }
    }
    state.counters["max_gui_stall_ms"] = longest;
}
BENCHMARK(BM_FullRefreshGuiStall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_adminconsole");
    // Must be set before the QApplication is constructed, which is when Qt chooses its platform
    // plugin; no display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    LedgerTestFixture::installFixtureFounder();
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    // The open console's time is divided by the closed one's: with 10 s closed, up to 12 s open
    // meets the target.
    reporter.addPair("BM_CatchUpConsoleOpen/iterations:2/real_time", "BM_CatchUpConsoleClosed/iterations:2/real_time", 1.2, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
