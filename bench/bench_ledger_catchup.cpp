// How fast a node that starts empty takes a long chain from a peer (10,000 blocks of 10
// transactions), next to how fast one core verifies RSA-4096 signatures in the same run.
// Every transaction and every block costs one verification, so the ratio of transactions per
// second to verifications per second is bounded by 10/11 (about 0.91) on one core; what the
// store and the sync exchange add around the signatures pulls it below that (target: at least
// 0.4 pinned to two cores, taskset -c 0,1, and 0.6 on all cores).
//
// What a real newcomer meets: the chain's users join all along it (registrations ride inside
// the answers), they write a mix of communities, memberships, follows, favourites and profile
// updates, and there are more of them than the node's parsed-key cache holds (catchupchain.h).
// The source is a node of its own on its own thread; its answers reach the newcomer as JSON
// text, parsed on the newcomer's thread and handed to its router as the network manager does.
//
// Throughput is wall time; the processor time of the whole process during the catch-up (both
// nodes, every thread) is given per transaction too, the figure that decides a run pinned to
// two cores and the one to compare on a busy machine. The verification rate is measured
// before and after the catch-up (the machine may change pace in between) through the crypto
// facade, as the raw OpenSSL call, and as the raw call over the chain's own transactions with
// every key read beforehand (the pure cost of the signatures this chain carries); the summary
// gives the ratio to each.
//
// What the catch-up leaves on disk: once the pull has ended, the write-ahead log is copied into
// the ledger file and cut back in the background; newcomer_log_MB is the log after that has had
// up to ten seconds, beside ledger_growth_MB, how much the ledger file grew (target: log and
// file together at most 1.2 times the growth).

#include "benchsupport.h"
#include "catchupchain.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "platform/heappolicy.h"
#include "pinnedrun.h"
#include "rawverification.h"
#include "threadedledgerlink.h"
#include "transactionverification.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <ctime>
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

QList<QByteArray> s_chain; // the store's block JSON, one block a line
double s_verificationsPerSecond = 0.0;
double s_verificationsAfter = 0.0;
double s_rawVerifications = 0.0;
double s_chainVerifications = 0.0;
double s_catchUpPerSecond = 0.0;

double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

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

// The raw OpenSSL check of the chain's own transactions, one core, each signer's key read
// before the clock starts: what the signatures of this chain cost at the least.
void BM_VerifyChainTransactionsRaw(benchmark::State& state)
{
    BlockchainStorage codec(nullptr, QStringLiteral("CatchUpBaselineCodec"));
    QHash<QString, EVP_PKEY*> keys;
    const auto readKey = [&keys](const QString& userId, const QString& pem) {
        if (keys.contains(userId)) {
            return;
        }
        const QByteArray bytes = pem.toUtf8();
        BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        keys.insert(userId, PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    };
    readKey(LedgerTestFixture::fixtureFounderUserId(), founderKeys().publicKey);
    for (const CatchUpChain::Signer& signer : CatchUpChain::loadSigners()) {
        readKey(signer.userId, signer.keys.publicKey);
    }
    struct Check
    {
        EVP_PKEY* key;
        QByteArray text;
        QByteArray signature;
    };
    // A stretch from the middle of the chain, where every kind and most signers appear.
    std::vector<Check> checks;
    const qsizetype first = s_chain.size() / 2;
    for (qsizetype index = first; index < s_chain.size() && checks.size() < 4000; ++index) {
        std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(
            codec.blockFromJson(QJsonDocument::fromJson(s_chain.at(index)).object()));
        for (const ZirovaBlockchain::Transaction& transaction : block->transactions()) {
            EVP_PKEY* key = keys.value(transaction.fromUserId);
            if (!key) {
                continue;
            }
            const QString publicKey = transaction.transactionType == ZirovaBlockchain::UserRegistration
                ? transaction.data.value(QLatin1String("publicKey")).toString()
                : QString();
            checks.push_back({ key, CatchUpChain::Generator::signedText(transaction, publicKey).toUtf8(),
                QByteArray::fromBase64(ZirovaCrypto::DigitalSignature::fromJson(
                    QJsonDocument::fromJson(transaction.signature.toUtf8()).object())
                                           .signature.toLatin1()) });
        }
    }
    if (checks.empty()) {
        state.SkipWithError("the chain holds no transaction to check");
        return;
    }
    size_t next = 0;
    qint64 failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Check& check = checks[next++ % checks.size()];
        // A context of its own for each check, as the crypto facade makes one.
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, check.key) != 1
            || EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(check.signature.constData()),
                   size_t(check.signature.size()), reinterpret_cast<const unsigned char*>(check.text.constData()),
                   size_t(check.text.size()))
                != 1) {
            ++failed;
        }
        EVP_MD_CTX_free(context);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (EVP_PKEY* key : std::as_const(keys)) {
        EVP_PKEY_free(key);
    }
    state.SetItemsProcessed(state.iterations());
    if (failed > 0) {
        state.SkipWithError("a chain signature did not verify");
        return;
    }
    s_chainVerifications = seconds > 0.0 ? double(state.iterations()) / seconds : 0.0;
}
BENCHMARK(BM_VerifyChainTransactionsRaw)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The source node: a thread of its own with its store, its end of the link and the chain.
class SourceNode
{
public:
    SourceNode(LedgerTestFixture& fixture, ZirovaCrypto::CryptoManager& crypto)
        : m_fixture(fixture)
        , m_crypto(crypto)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~SourceNode()
    {
        onThread([this] {
            if (m_store) {
                m_fixture.destroyStore(m_store);
            }
            delete m_end;
        });
        m_thread.quit();
        m_thread.wait();
    }

    // Starts the store and stores the chain; the seconds storing took, or a negative number.
    double load()
    {
        double seconds = -1.0;
        onThread([this, &seconds] {
            m_end = new ThreadedLinkEnd(QStringLiteral("source"));
            m_store = m_fixture.createInitializedStore(QStringLiteral("source"), m_end, &m_crypto);
            if (!m_store || !LedgerTestFixture::seedFixtureFounder(m_store)) {
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            for (const QByteArray& line : std::as_const(s_chain)) {
                std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(
                    m_store->blockFromJson(QJsonDocument::fromJson(line).object()));
                if (!block || !m_store->storeBlock(block.get(), false, false)) {
                    return;
                }
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        return seconds;
    }

    // Pairs the source's end with a newcomer's and lets both hear of the connection.
    void connect(ThreadedLinkEnd* newcomer)
    {
        onThread([this, newcomer] {
            m_end->pairWith(newcomer);
            newcomer->pairWith(m_end);
        });
        m_end->announceConnection();
        newcomer->announceConnection();
    }

    void disconnect()
    {
        onThread([this] { m_end->pairWith(nullptr); });
    }

private:
    void onThread(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }

    LedgerTestFixture& m_fixture;
    ZirovaCrypto::CryptoManager& m_crypto;
    QThread m_thread;
    QObject m_context;
    BlockchainStorage* m_store = nullptr;
    ThreadedLinkEnd* m_end = nullptr;
};

void BM_CatchUpFromPeer(benchmark::State& state)
{
    ZirovaCrypto::CryptoManager crypto;
    LedgerTestFixture fixture;
    SourceNode source(fixture, crypto);
    // The chain is stored by the source outside the measured time; block by block, without
    // the exchange, it is also what the block store costs alone.
    const double storeOnlySeconds = source.load();
    if (storeOnlySeconds < 0.0) {
        state.SkipWithError("the source node did not take its chain");
        return;
    }

    int node = 0;
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    qint64 bytes = 0;
    qint64 logBytes = 0;
    qint64 growthBytes = 0;
    qint64 onDiskBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("newcomer%1").arg(++node);
        auto link = std::make_unique<ThreadedLinkEnd>(name);
        BlockchainStorage* newcomer = fixture.createInitializedStore(name, link.get(), &crypto);
        if (!newcomer || !LedgerTestFixture::seedFixtureFounder(newcomer)) {
            state.SkipWithError("the newcomer did not start");
            return;
        }
        const QString ledgerPath = fixture.databasePath(name);
        const QString logPath = ledgerPath + QStringLiteral("-wal");
        const qint64 startBytes = QFileInfo(ledgerPath).size() + QFileInfo(logPath).size();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const double cpuAtStart = processCpuSeconds();
        source.connect(link.get());
        QElapsedTimer sinceCheck;
        sinceCheck.start();
        const bool reached = BenchSupport::spinUntil(
            [newcomer, &sinceCheck] {
                if (sinceCheck.elapsed() < 10) {
                    return false;
                }
                sinceCheck.restart();
                return newcomer->getBlockchainHeight() >= quint64(blockCount());
            },
            1800000);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += processCpuSeconds() - cpuAtStart;

        state.PauseTiming();
        source.disconnect();
        bytes += link->deliveredBytes();
        if (!reached || newcomer->getBlockchainHeight() != quint64(blockCount())) {
            state.SkipWithError("the newcomer did not reach the source's height");
            return;
        }
        // What the catch-up left on disk besides the ledger itself, once the log has been
        // copied back after the pull.
        QElapsedTimer settling;
        settling.start();
        BenchSupport::spinUntil([&logPath] { return QFileInfo(logPath).size() == 0; }, 10000);
        logBytes = std::max(logBytes, QFileInfo(logPath).size());
        const qint64 endBytes = QFileInfo(ledgerPath).size() + QFileInfo(logPath).size();
        growthBytes = std::max(growthBytes, QFileInfo(ledgerPath).size() - startBytes);
        onDiskBytes = std::max(onDiskBytes, endBytes - startBytes);
        state.counters["log_settled_ms"] = double(settling.elapsed());
        fixture.destroyStore(newcomer);
        state.ResumeTiming();
    }
    const double transactions = double(state.iterations()) * blockCount() * s_transactionsPerBlock;
    state.SetItemsProcessed(static_cast<int64_t>(transactions));
    s_catchUpPerSecond = transactions / seconds;
    state.counters["tx_per_s"] = s_catchUpPerSecond;
    state.counters["store_only_tx_per_s"] = double(blockCount()) * s_transactionsPerBlock / storeOnlySeconds;
    state.counters["answer_MB"] = double(bytes) / 1e6;
    state.counters["newcomer_log_MB"] = double(logBytes) / 1e6;
    state.counters["ledger_growth_MB"] = double(growthBytes) / 1e6;
    if (growthBytes > 0) {
        state.counters["on_disk_per_growth"] = double(onDiskBytes) / double(growthBytes);
    }
    state.counters["process_cpu_us_per_tx"] = cpuSeconds * 1e6 / transactions;
    if (s_verificationsPerSecond > 0.0) {
        state.counters["ratio_to_verify"] = s_catchUpPerSecond / s_verificationsPerSecond;
    }
}
BENCHMARK(BM_CatchUpFromPeer)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_VerifyRsa4096After(benchmark::State& state)
{
    const double secondsPerVerification = LedgerBench::timeTransactionVerification(state);
    s_verificationsAfter = secondsPerVerification > 0.0 ? 1.0 / secondsPerVerification : 0.0;
}
BENCHMARK(BM_VerifyRsa4096After)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

// The application hands log lines to its asynchronous logger; writing each debug line to the
// terminal here would measure the terminal, not the store.
void dropDebugLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_ledger_catchup");
    // A node runs with the allocator policy its network manager sets; the store is measured so.
    HeapPolicy::keepMessageBuffers();
    qInstallMessageHandler(dropDebugLines);
    QCoreApplication application(argc, argv);
    LedgerTestFixture::installFixtureFounder();
    if (StreamBench::listedBenchmarksOnly(&argc, argv)) {
        return 0;
    }
    {
        BlockchainStorage codec(nullptr, QStringLiteral("CatchUpChainCodec"));
        s_chain = CatchUpChain::loadChain(LedgerTestFixture::genesisHash(), blockCount(), s_transactionsPerBlock,
            founderKeys(), LedgerTestFixture::fixtureFounderUserId(), codec);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_catchUpPerSecond > 0.0) {
        const auto ratio = [](double rate) { return rate > 0.0 ? s_catchUpPerSecond / rate : 0.0; };
        std::printf("CATCH-UP %.0f transactions/s; ratio to verification before %.2f, after %.2f, "
                    "raw OpenSSL %.2f, raw OpenSSL over this chain's transactions %.2f "
                    "(targets 0.4 pinned to two cores, 0.6 on all)\n",
            s_catchUpPerSecond, ratio(s_verificationsPerSecond), ratio(s_verificationsAfter),
            ratio(s_rawVerifications), ratio(s_chainVerifications));
    }
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
