// The two paths of NAT traversal that carry traffic, each against its baseline in the same run:
//
// - Relay: 256 KiB messages (JSON whose "data" member carries Base64 of the payload, as update
//   and attachment chunks do) from one node to another through a relay-hosting third node, end
//   to end sealed, against the same payload bytes written by one thread into a plain loopback
//   TCP pair, forwarded by a second thread into another pair and read by a third (plain C
//   sockets, blocking calls). The three nodes are real network managers on loopback, each on a
//   thread of its own as on machines of their own. The payload counted is the bytes before
//   Base64. Counters: ratio (relayed throughput / raw relayed throughput), and the same
//   messages over a direct session between the two nodes (direct_MBps) for comparison.
// - Shared UDP demultiplexer: datagrams per second that the shared socket routes to the right
//   one of 100 sessions (each datagram a keep-alive of its session's peer, from that peer's own
//   endpoint), against a plain C UDP socket read by a thread of its own with blocking calls.
//   Counter: ratio.
//
// The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_nat_paths
#include "benchsupport.h"
#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "network/networkencryption.h"
#include "network/relayservice.h"
#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"
#include "pinnedrun.h"
#include "rawsockets.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

constexpr int RelayMessageBytes = 256 * 1024;
constexpr int MessagesPerRound = 16;
constexpr int SessionCount = 100;
constexpr int DatagramsPerBurst = 50;

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    return BenchSupport::spinUntil(done, timeoutMs);
}

QByteArray chunkPayload(int index)
{
    QByteArray payload(RelayMessageBytes, Qt::Uninitialized);
    QRandomGenerator generator(quint32(index + 1));
    generator.fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);
    return payload;
}

QJsonObject chunkMessage(int index)
{
    return QJsonObject { { "type", LoopbackNode::NoteType }, { "index", index },
        { "data", QString::fromLatin1(chunkPayload(index).toBase64()) } };
}

quint16 deadPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A node on a thread of its own with its own event loop, as a node on another machine would
// be; the other threads reach it only through queued calls.
class NodeThread : public QThread
{
public:
    explicit NodeThread(const QString& account)
        : m_account(account)
    { }

    std::atomic<quint16> port { 0 };
    std::atomic<int> notes { 0 };
    QString userId;

    // Runs work on the node's thread and waits for it.
    void call(const std::function<void(NetworkManager&)>& work)
    {
        QMetaObject::invokeMethod(
            m_context, [this, &work] { work(m_node->manager()); }, Qt::BlockingQueuedConnection);
    }
    bool knows(const QString& peer, const QString& connectionType)
    {
        bool known = false;
        call([&](NetworkManager& manager) {
            const auto record = manager.getPeerInfo(peer);
            known = record && record->verified
                && (connectionType.isEmpty() || record->connectionType == connectionType);
        });
        return known;
    }

protected:
    void run() override
    {
        LoopbackNode node(m_account);
        QObject context;
        m_node = &node;
        m_context = &context;
        userId = node.userId();
        node.manager().registerMessageHandler(
            QString::fromLatin1(LoopbackNode::NoteType), &context, [this](const PeerMessage&) { ++notes; });
        port = node.port();
        exec();
        m_node = nullptr;
    }

private:
    QString m_account;
    LoopbackNode* m_node = nullptr;
    QObject* m_context = nullptr;
};

// The same two nodes, first over a direct link, then through the host; the source runs on the
// benchmark's thread, host and target on threads of their own.
struct RelayBed
{
    LoopbackNode source { "alice" };
    NodeThread host { "carol" };
    NodeThread target { "bob" };

    RelayBed()
    {
        host.start();
        target.start();
        spinUntil([this] { return host.port != 0 && target.port != 0; });
    }
    ~RelayBed()
    {
        host.quit();
        target.quit();
        host.wait();
        target.wait();
    }

    bool dial(NodeThread& node)
    {
        source.manager().connectToPeer("127.0.0.1", node.port, node.userId);
        return spinUntil(
            [&] {
                return node.knows(source.userId(), QString()) && source.waitForPeer(node.userId, true, 10);
            },
            10000);
    }

    bool startDirect() { return dial(target); }

    bool dropDirectLink()
    {
        source.manager().disconnectFromPeer(target.userId);
        target.call([this](NetworkManager& manager) { manager.disconnectFromPeer(source.userId()); });
        return spinUntil([this] {
            return !source.manager().isPeerConnected(target.userId)
                && !target.knows(source.userId(), QString());
        });
    }

    bool startRelayed()
    {
        if (!dropDirectLink() || !dial(host)) {
            return false;
        }
        const quint16 hostPort = host.port;
        const QString hostId = host.userId;
        target.call([hostPort, hostId](
                        NetworkManager& manager) { manager.connectToPeer("127.0.0.1", hostPort, hostId); });
        if (!spinUntil([this] { return target.knows(host.userId, QString()); })) {
            return false;
        }
        // The host introduces the two to each other; that direct link goes again.
        spinUntil([] { return false; }, 300);
        if (!dropDirectLink()) {
            return false;
        }
        host.call([](NetworkManager& manager) { manager.setRelayHostingEnabled(true); });
        if (!spinUntil([this] {
                const auto record = source.manager().getPeerInfo(host.userId);
                return record && record->relayEnabled;
            })) {
            return false;
        }
        source.manager().connectToPeer("127.0.0.1", deadPort(), target.userId);
        return spinUntil([this] {
            const auto there = source.manager().getPeerInfo(target.userId);
            return there && there->connectionType == "relay" && there->verified
                && target.knows(source.userId(), "relay");
        });
    }

    // Wall time of one round of messages, from the first send to the last arrival.
    bool round(const std::vector<QJsonObject>& messages, double& seconds)
    {
        const int before = target.notes;
        QElapsedTimer timer;
        timer.start();
        for (const QJsonObject& message : messages) {
            if (!source.manager().sendMessageToPeer(target.userId, message)) {
                return false;
            }
            QCoreApplication::processEvents();
        }
        const bool done = spinUntil([&] { return target.notes - before >= int(messages.size()); });
        seconds = timer.nsecsElapsed() / 1e9;
        return done;
    }
};

void BM_Relay(benchmark::State& state)
{
    RelayBed bed;
    std::vector<QJsonObject> messages;
    for (int index = 0; index < MessagesPerRound; ++index) {
        messages.push_back(chunkMessage(index));
    }
    const auto measure = [&](double& best) {
        best = 1e9;
        for (int attempt = 0; attempt < 5; ++attempt) {
            double seconds = 0;
            if (!bed.round(messages, seconds)) {
                return false;
            }
            best = std::min(best, seconds);
        }
        return true;
    };
    const QByteArray payload = chunkPayload(0);
    const std::vector<char> rawMessage(payload.cbegin(), payload.cend());
    double direct = 0;
    double relayed = 0;
    double raw = 0;
    for (auto _ : state) {
        if (!bed.startDirect() || !measure(direct) || !bed.startRelayed() || !measure(relayed)) {
            state.SkipWithError("the relay bed did not come up");
            return;
        }
        // Best of five, as the product's rounds.
        for (int attempt = 0; attempt < 5; ++attempt) {
            raw = std::max(raw, RawSockets::relayedTcpThroughput(rawMessage, MessagesPerRound));
        }
    }
    const double bytes = double(RelayMessageBytes) * MessagesPerRound;
    state.counters["direct_MBps"] = bytes / direct / 1e6;
    state.counters["relay_MBps"] = bytes / relayed / 1e6;
    state.counters["raw_relay_MBps"] = raw / 1e6;
    state.counters["ratio"] = raw > 0 ? bytes / relayed / raw : 0.0;
}
BENCHMARK(BM_Relay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 peers, each with a socket of its own, sending keep-alives to the node's shared socket.
struct DemultiplexBed
{
    std::vector<std::unique_ptr<QUdpSocket>> peers;

    DemultiplexBed()
    {
        for (int index = 0; index < SessionCount; ++index) {
            auto peer = std::make_unique<QUdpSocket>();
            peer->bind(QHostAddress::LocalHost, 0);
            peers.push_back(std::move(peer));
        }
    }

    // Sends bursts to port until total datagrams were sent, waiting after each burst until
    // counted() has taken it; the wall time of the whole.
    double run(quint16 port, int total, const std::function<quint64()>& counted)
    {
        UdpReliableSocket::PacketHeader header;
        header.type = UdpReliableSocket::KEEPALIVE;
        header.window = UdpReliableSocket::AdvertisedWindow;
        const QByteArray datagram = header.serialize();
        const quint64 start = counted();
        QElapsedTimer timer;
        timer.start();
        int sent = 0;
        while (sent < total) {
            for (int index = 0; index < DatagramsPerBurst; ++index, ++sent) {
                peers[size_t(sent % SessionCount)]->writeDatagram(datagram, QHostAddress::LocalHost, port);
            }
            // Datagrams the kernel dropped are not waited for.
            spinUntil([&] { return counted() - start >= quint64(sent); }, 200);
        }
        return timer.nsecsElapsed() / 1e9;
    }
};

void BM_Demultiplexer(benchmark::State& state)
{
    DemultiplexBed bed;
    UdpSessions sessions;
    sessions.setPort(0);
    sessions.setLoopbackDropped(false);
    sessions.createSharedSocket(QHostAddress::LocalHost);
    for (const auto& peer : bed.peers) {
        sessions.openSession("127.0.0.1", peer->localPort());
    }
    // Drain the SYNs the sessions sent.
    QCoreApplication::processEvents();

    // Reads and counts, as the demultiplexer must at the least.
    QCoreApplication& application = *QCoreApplication::instance();
    RawSockets::UdpReader raw([](const char*, size_t) { return true; },
        [&application] {
            QMetaObject::invokeMethod(
                &application, [] {}, Qt::QueuedConnection);
        });

    const int total = int(state.range(0));
    double routed = 0;
    double baseline = 0;
    for (auto _ : state) {
        baseline = bed.run(raw.port(), total, [&] { return quint64(raw.handled()); });
        routed = bed.run(sessions.boundPort(), total, [&] { return sessions.datagramCount(); });
    }
    state.counters["routed_per_s"] = total / routed;
    state.counters["raw_per_s"] = total / baseline;
    state.counters["ratio"] = baseline / routed;
}
BENCHMARK(BM_Demultiplexer)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_nat_paths");
    QCoreApplication application(argc, argv);
    // Per-message diagnostics would dominate what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nzirova.*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
