// How long five validators on the in-memory bus take to commit one block (proposal, votes,
// commit, the block stored on every node), next to the time the same number of RSA-4096
// signature checks take on one core in the same run. The round checks one signature per
// consensus message a node receives, and each node checks the block's signature and its
// transaction's when it stores the block; the ratio says what the exchange and the store add
// around those checks. It also counts how often block validation reads the validators table:
// the registry's cache must answer per transaction, so the reads per block stay a small
// constant whatever the block carries.
// The same run is repeated pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).

#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "transactionverification.h"
#include "validatornetwork.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <chrono>

namespace {

constexpr int s_validators = 5;

double s_secondsPerVerification = 0.0;

void BM_VerifyRsa4096(benchmark::State& state)
{
    s_secondsPerVerification = LedgerBench::timeTransactionVerification(state);
}
BENCHMARK(BM_VerifyRsa4096)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

qint64 tableReadsOf(const ValidatorNetwork& network)
{
    qint64 reads = 0;
    for (int index = 0; index < network.size(); ++index) {
        reads += network.node(index)->validatorTableReads();
    }
    return reads;
}

void BM_CommitAmongFiveValidators(benchmark::State& state)
{
    const int transactionsPerBlock = int(state.range(0));
    ValidatorNetwork network(s_validators);
    if (!network.isReady()) {
        state.SkipWithError("the validators did not start");
        return;
    }
    qint64 consensusMessages = 0;
    QObject::connect(network.bus(), &InMemoryLedgerBus::messageDelivered,
        [&consensusMessages](const QString&, const QString&, const QJsonObject& message) {
            const QString type = message.value(QLatin1String("type")).toString();
            if (type == QLatin1String("block_proposal") || type == QLatin1String("block_vote")
                || type == QLatin1String("block_commit")) {
                ++consensusMessages;
            }
        });

    quint64 height = network.node(0)->getBlockchainHeight();
    int nextTransaction = 1;
    double seconds = 0.0;
    qint64 checks = 0;
    qint64 tableReads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<ZirovaBlockchain::Transaction> transactions;
        for (int index = 0; index < transactionsPerBlock; ++index) {
            transactions.append(network.transaction(nextTransaction++));
        }
        if (!network.poolEverywhere(transactions)) {
            state.SkipWithError("the pools refused a transaction");
            return;
        }
        consensusMessages = 0;
        const qint64 readsBefore = tableReadsOf(network);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        network.produceRound();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (!network.agreeAtHeight(++height)) {
            state.SkipWithError("the validators did not commit the block on every node");
            return;
        }
        checks += consensusMessages + qint64(s_validators) * (1 + transactionsPerBlock);
        tableReads += tableReadsOf(network) - readsBefore;
        state.ResumeTiming();
    }
    const double blocks = double(state.iterations());
    state.counters["commit_ms"] = seconds / blocks * 1000.0;
    state.counters["signature_checks_per_block"] = double(checks) / blocks;
    state.counters["validator_table_reads_per_block_per_node"] = double(tableReads) / blocks / s_validators;
    if (s_secondsPerVerification > 0.0) {
        // Commit time over the time of as many verifications on one core.
        state.counters["ratio_to_checks"]
            = (seconds / blocks) / (double(checks) / blocks * s_secondsPerVerification);
    }
}
BENCHMARK(BM_CommitAmongFiveValidators)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_consensus");
    QCoreApplication application(argc, argv);
    LedgerTestFixture::installFixtureFounder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
