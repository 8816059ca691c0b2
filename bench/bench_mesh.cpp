// Mesh intake: peer announcements that real peers send to a node's mesh socket, merged into
// its peer table, against a plain C UDP socket read by a thread of its own with blocking calls
// that parses the same datagrams with Qt's JSON reader, in the same run. 200 peers, each with a socket of its
// own, announce 2,000 different ids in turn (more than the table holds), so the run also shows the table
// staying within its cap. Counter: ratio (merged per second / read-and-parsed per second; at least 0.3).
//
// The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_mesh
#include "benchsupport.h"
#include "network/meshpeertable.h"
#include "network/p2pmanager.h"
#include "pinnedrun.h"
#include "rawsockets.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int PeerSockets = 200;
constexpr int AnnouncedIds = 2000;
constexpr int DatagramsPerBurst = 50;

// What a node announces: the descriptor of a node with two LAN addresses and a public one.
QByteArray announcementOf(int index)
{
    const QJsonObject announcement {
        { "type", "peer_announcement" },
        { "peerId", QStringLiteral("peer-%1-0123456789abcdef0123456789abcdef").arg(index) },
        { "username", QStringLiteral("user%1").arg(index) },
        { "nodeHash", "0123456789abcdef0123456789abcdef" },
        { "port", 40000 + index % 1000 },
        { "localPort", 40000 + index % 1000 },
        { "publicPort", 50000 + index % 1000 },
        { "publicIP", QStringLiteral("203.0.113.%1").arg(index % 250) },
        { "timestamp", 1765700000000LL + index },
        { "addresses",
            QJsonArray { QStringLiteral("10.0.%1.%2").arg(index / 250).arg(index % 250), "192.168.1.20" } },
    };
    return QJsonDocument(announcement).toJson(QJsonDocument::Compact);
}

struct AnnouncingPeers
{
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    std::vector<QByteArray> datagrams;

    AnnouncingPeers()
    {
        for (int index = 0; index < PeerSockets; ++index) {
            auto socket = std::make_unique<QUdpSocket>();
            socket->bind(QHostAddress::LocalHost, 0);
            sockets.push_back(std::move(socket));
        }
        for (int index = 0; index < AnnouncedIds; ++index) {
            datagrams.push_back(announcementOf(index));
        }
    }

    // Sends total announcements to port in bursts, waiting after each until counted() has
    // taken it; the wall time of the whole.
    double run(quint16 port, int total, const std::function<quint64()>& counted)
    {
        const quint64 start = counted();
        QElapsedTimer timer;
        timer.start();
        int sent = 0;
        while (sent < total) {
            for (int index = 0; index < DatagramsPerBurst; ++index, ++sent) {
                sockets[size_t(sent % PeerSockets)]->writeDatagram(
                    datagrams[size_t(sent % AnnouncedIds)], QHostAddress::LocalHost, port);
            }
            // Datagrams the kernel dropped are not waited for.
            BenchSupport::spinUntil([&] { return counted() - start >= quint64(sent); }, 200);
        }
        return timer.nsecsElapsed() / 1e9;
    }
};

void BM_MeshIntake(benchmark::State& state)
{
    QCoreApplication& application = *QCoreApplication::instance();
    AnnouncingPeers peers;
    P2PManager mesh;
    mesh.setUserInfo("bench-node", "bench");
    // No broadcasts and no announcing: only intake is measured.
    mesh.setAutoDiscoveryEnabled(false);
    mesh.startP2PNetwork();

    RawSockets::UdpReader raw(
        [](const char* bytes, size_t size) {
            return QJsonDocument::fromJson(QByteArray::fromRawData(bytes, qsizetype(size)))
                .object()
                .value("type")
                .isString();
        },
        [&application] {
            QMetaObject::invokeMethod(
                &application, [] {}, Qt::QueuedConnection);
        });

    const int total = int(state.range(0));
    double merged = 0;
    double baseline = 0;
    for (auto _ : state) {
        baseline = peers.run(raw.port(), total, [&] { return quint64(raw.handled()); });
        merged = peers.run(mesh.getLocalPort(), total, [&] { return mesh.datagramsHandled(); });
    }
    const int known = mesh.getDiscoveredPeers().size();
    if (known > MeshPeerTable::MaxPeers) {
        state.SkipWithError("the peer table outgrew its cap");
    }
    state.counters["merged_per_s"] = total / merged;
    state.counters["raw_per_s"] = total / baseline;
    state.counters["ratio"] = baseline / merged;
    state.counters["peers_known"] = known;
    mesh.stopP2PNetwork();
}
BENCHMARK(BM_MeshIntake)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_mesh");
    QCoreApplication application(argc, argv);
    // Per-datagram diagnostics would dominate what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nzirova.*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
