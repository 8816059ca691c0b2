// Encrypted payload throughput between two real nodes on loopback, beside plain C sockets moving
// the same payload bytes in the same run, and the one-way latency of a 1 KiB message.
//
// Each node runs on a thread of its own with its own event loop, as two processes would: the
// sender serialises, seals and writes while the receiver reads, frames, opens and parses. The
// messages are what peers really send in bulk: JSON whose "data" member carries Base64 of the
// payload (as update and attachment chunks do), through the network manager's send and its
// registered-handler dispatch. The payload counted is the bytes before Base64, what the service
// has to move; the raw side writes buffers of that size from one thread into a plain loopback
// TCP pair and reads them on another, blocking calls and nothing else.
//
// Counters: MBps (payload megabytes per second, best of three), raw_MBps, ratio (encrypted / raw,
// at least 0.4 with 256 KiB messages); latency_median_us for the 1 KiB one-way latency. The same
// run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_peer_session
#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "pinnedrun.h"
#include "rawsockets.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

// Sends stop while this much waits in the socket's buffer; between sends the event loop runs
// once, as it does between the work items of a real node, so the socket hands its buffer to
// the kernel while the next message is prepared. Both sides are driven the same way.
constexpr qint64 WriteHighWater = 1024 * 1024;

qint64 steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs the event loop of the calling thread until done() holds or the time runs out. A coarse
// timer wakes the loop for conditions another thread changes.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.start(1);
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The receiving node, on a thread of its own.
class ReceiverThread : public QThread
{
public:
    std::atomic<quint16> port { 0 };
    std::atomic<int> messages { 0 };
    QString userId;
    std::vector<qint64> latencies; // nanoseconds, read after the thread ends
    std::atomic<int> latencyCount { 0 };

protected:
    void run() override
    {
        LoopbackNode bob(QStringLiteral("bob"));
        userId = bob.userId();
        // The handler takes the message as a service would; what it does with the payload is the
        // service's cost, not the session's.
        bob.manager().registerMessageHandler(
            QStringLiteral("bench_payload"), &bob, [this](const PeerMessage& message) {
                ++messages;
                const qint64 sent = qint64(message.body.value(QLatin1String("sentAt")).toDouble());
                if (sent > 0) {
                    latencies.push_back(steadyNanoseconds() - sent);
                    ++latencyCount;
                }
            });
        port = bob.port();
        exec();
    }
};

QByteArray payloadOf(qsizetype size);

// A message carrying size payload bytes: their Base64 under "data", as chunks of update files
// and attachments travel.
QJsonObject messageOf(qsizetype size, int sequence)
{
    return QJsonObject { { "type", "bench_payload" }, { "seq", sequence },
        { "data", QString::fromLatin1(payloadOf(size).toBase64()) } };
}

QByteArray payloadOf(qsizetype size)
{
    QByteArray payload(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (qsizetype index = 0; index < size; ++index) {
        payload[index] = char(generator.bounded(256));
    }
    return payload;
}

int messageCountFor(qsizetype size)
{
    // A longer run for a profiler: ZIROVA_BENCH_MESSAGES messages of each size.
    if (qEnvironmentVariableIntValue("ZIROVA_BENCH_MESSAGES") > 0) {
        return qEnvironmentVariableIntValue("ZIROVA_BENCH_MESSAGES");
    }
    // Long enough that the raw side, some ten times faster, still runs for a steady figure.
    return size >= 64 * 1024 ? 2000 : 20000;
}

// Starts the receiving node and connects a sending one to it, both verified.
std::unique_ptr<LoopbackNode> connectedSender(ReceiverThread& receiver)
{
    receiver.start();
    spinUntil([&] { return receiver.port != 0; });
    auto alice = std::make_unique<LoopbackNode>(QStringLiteral("alice"));
    alice->manager().connectToPeer(QStringLiteral("127.0.0.1"), receiver.port, receiver.userId);
    if (!alice->waitForPeer(receiver.userId, true, 10000)) {
        qFatal("The benchmark nodes did not connect");
    }
    return alice;
}

// Payload bytes per second through two nodes.
double encryptedThroughput(qsizetype size)
{
    ReceiverThread receiver;
    const std::unique_ptr<LoopbackNode> sender = connectedSender(receiver);
    LoopbackNode& alice = *sender;
    const QJsonObject message = messageOf(size, 1);
    const int count = messageCountFor(size);
    QElapsedTimer timer;
    timer.start();
    for (int index = 0; index < count; ++index) {
        spinUntil([&] { return alice.manager().getPendingBytesForPeer(receiver.userId) < WriteHighWater; });
        alice.manager().sendMessageToPeer(receiver.userId, message);
        QCoreApplication::processEvents();
    }
    spinUntil([&] { return receiver.messages >= count; });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    receiver.quit();
    receiver.wait();
    return double(count) * double(size) / seconds;
}

double rawThroughput(qsizetype size)
{
    const QByteArray payload = payloadOf(size);
    return RawSockets::tcpThroughput(
        std::vector<char>(payload.cbegin(), payload.cend()), messageCountFor(size));
}

void BM_PeerSessionThroughput(benchmark::State& state)
{
    const qsizetype size = qsizetype(state.range(0));
    double encrypted = 0;
    double raw = 0;
    for (auto _ : state) {
        // Best of three, taken in turns, so a burst of load on the machine does not decide the
        // ratio.
        for (int round = 0; round < 3; ++round) {
            raw = std::max(raw, rawThroughput(size));
            encrypted = std::max(encrypted, encryptedThroughput(size));
        }
        state.SetIterationTime(double(size) * messageCountFor(size) / encrypted);
    }
    state.counters["MBps"] = encrypted / 1e6;
    state.counters["raw_MBps"] = raw / 1e6;
    state.counters["ratio"] = encrypted / raw;
}
BENCHMARK(BM_PeerSessionThroughput)
    ->Arg(1024)
    ->Arg(256 * 1024)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PeerSessionLatency1KiB(benchmark::State& state)
{
    constexpr int Samples = 500;
    ReceiverThread receiver;
    const std::unique_ptr<LoopbackNode> sender = connectedSender(receiver);
    LoopbackNode& alice = *sender;
    const QJsonObject message = messageOf(700, 1);
    for (auto _ : state) {
        for (int index = 0; index < Samples; ++index) {
            const int before = receiver.latencyCount;
            QJsonObject timed = message;
            timed.insert("sentAt", double(steadyNanoseconds()));
            alice.manager().sendMessageToPeer(receiver.userId, timed);
            // One message in flight at a time: latency, not queueing.
            spinUntil([&] { return receiver.latencyCount > before; });
        }
    }
    receiver.quit();
    receiver.wait();
    std::vector<qint64> latencies = receiver.latencies;
    std::sort(latencies.begin(), latencies.end());
    state.counters["latency_median_us"]
        = latencies.empty() ? 0.0 : double(latencies[latencies.size() / 2]) / 1000.0;
}
BENCHMARK(BM_PeerSessionLatency1KiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_peer_session");
    QCoreApplication application(argc, argv);
    // Per-message diagnostics would measure the log, not the session.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
