// How fast a node that starts empty takes a long chain from a peer over the in-memory bus
// (10,000 blocks of 10 transactions), next to how fast one core verifies RSA-4096 signatures
// in the same run. Every transaction and every block costs one verification, so the ratio of
// transactions per second to verifications per second is bounded by 10/11 (about 0.91);
// what the store and the sync exchange add around the signatures pulls it below that
// (target: at least 0.4 pinned to two cores, taskset -c 0,1, and 0.6 on all cores).
//
// Throughput is wall time. The verification rate is measured before and after the catch-up
// (the machine may change pace in between), through the crypto facade and as the raw OpenSSL
// call; the summary at the end gives the ratio to each.

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "transactionverification.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr int s_transactionsPerBlock = 10;

// 10,000 blocks; ZIROVA_CATCHUP_BLOCKS sets another length for a quick run or a profile.
int blockCount()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("ZIROVA_CATCHUP_BLOCKS", &ok);
    return ok && count > 0 ? count : 10000;
}

double s_verificationsPerSecond = 0.0;
double s_verificationsAfter = 0.0;
double s_rawVerifications = 0.0;
double s_catchUpPerSecond = 0.0;

ZirovaCrypto::KeyPair founderKeys()
{
    return LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"));
}

void BM_VerifyRsa4096(benchmark::State& state)
{
    const double secondsPerVerification = LedgerBench::timeTransactionVerification(state);
    s_verificationsPerSecond = secondsPerVerification > 0.0 ? 1.0 / secondsPerVerification : 0.0;
}
BENCHMARK(BM_VerifyRsa4096)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_VerifyRsa4096RawOpenSsl(benchmark::State& state)
{
    s_rawVerifications = LedgerBench::rawTransactionVerificationsPerSecond(state);
}
BENCHMARK(BM_VerifyRsa4096RawOpenSsl)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CatchUpFromPeer(benchmark::State& state)
{
    ZirovaCrypto::CryptoManager crypto;
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;

    double storeOnlySeconds = 0.0;
    BlockchainStorage* source = fixture.createInitializedStore(
        QStringLiteral("source"), bus.addNode(QStringLiteral("source")), &crypto);
    if (!source || !LedgerTestFixture::seedFixtureFounder(source)) {
        state.SkipWithError("the source node did not start");
        return;
    }
    {
        // The chain is built and stored by the source outside the measured time.
        QObject owner;
        TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(), founderKeys());
        builder.setDistinctTransactionData(256);
        const QList<ZirovaBlockchain::ZirovaBlock*> chain = builder.buildBlocks(source->getGenesisBlockHash(),
            0, blockCount(), s_transactionsPerBlock, QStringLiteral("bench"), &owner);
        const auto loadStart = std::chrono::steady_clock::now();
        for (const ZirovaBlockchain::ZirovaBlock* block : chain) {
            if (!source->storeBlock(block, false, false)) {
                state.SkipWithError("the source refused its own chain");
                return;
            }
        }
        // The same blocks stored directly, without the exchange: what the block store costs alone.
        storeOnlySeconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    }

    int node = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("newcomer%1").arg(++node);
        BlockchainStorage* newcomer = fixture.createInitializedStore(name, bus.addNode(name), &crypto);
        if (!newcomer || !LedgerTestFixture::seedFixtureFounder(newcomer)) {
            state.SkipWithError("the newcomer did not start");
            return;
        }
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        bus.connectNodes(QStringLiteral("source"), name);
        bus.waitUntilIdle(1800000);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (newcomer->getBlockchainHeight() != quint64(blockCount())) {
            state.SkipWithError("the newcomer did not reach the source's height");
            return;
        }
        fixture.destroyStore(newcomer);
        state.ResumeTiming();
    }
    const double transactions = double(state.iterations()) * blockCount() * s_transactionsPerBlock;
    state.SetItemsProcessed(static_cast<int64_t>(transactions));
    state.counters["tx_per_s"] = transactions / seconds;
    s_catchUpPerSecond = transactions / seconds;
    state.counters["store_only_tx_per_s"] = double(blockCount()) * s_transactionsPerBlock / storeOnlySeconds;
    if (s_verificationsPerSecond > 0.0) {
        state.counters["ratio_to_verify"] = (transactions / seconds) / s_verificationsPerSecond;
    }
}
BENCHMARK(BM_CatchUpFromPeer)->Unit(benchmark::kSecond)->Iterations(1);

void BM_VerifyRsa4096After(benchmark::State& state)
{
    const double secondsPerVerification = LedgerBench::timeTransactionVerification(state);
    s_verificationsAfter = secondsPerVerification > 0.0 ? 1.0 / secondsPerVerification : 0.0;
}
BENCHMARK(BM_VerifyRsa4096After)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_ledger_catchup");
    QCoreApplication application(argc, argv);
    LedgerTestFixture::installFixtureFounder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_catchUpPerSecond > 0.0) {
        const auto ratio = [](double rate) { return rate > 0.0 ? s_catchUpPerSecond / rate : 0.0; };
        std::printf("CATCH-UP %.0f transactions/s; ratio to verification before %.2f, after %.2f, "
                    "raw OpenSSL %.2f (targets 0.4 pinned to two cores, 0.6 on all)\n",
            s_catchUpPerSecond, ratio(s_verificationsPerSecond), ratio(s_verificationsAfter),
            ratio(s_rawVerifications));
    }
    return 0;
}
