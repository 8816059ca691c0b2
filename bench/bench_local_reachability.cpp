// Local reachability, each against its baseline in the same run:
//
// - LAN discovery intake: "peer_discovery" datagrams from 50 peers on loopback, handled by the
//   node's intake (20 per readiness signal: sender checks, parse, self and duplicate tests,
//   cache, answer, dial decision), against a plain QUdpSocket loop that reads and parses the
//   same datagrams. Counter: ratio (handled per second / raw per second), at least 0.3.
// - Remembered peers: saving 1,000 manual peer records through the encrypted settings store
//   (the settings file written whole), against writing the same JSON with QSaveFile alone,
//   the two in turns within one batch. Counter: ratio (save time / plain write time), at most 3.
//
// It runs itself again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "benchsupport.h"
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "network/landiscovery.h"
#include "network/localnetworks.h"
#include "network/manualpeercache.h"
#include "pinnedrun.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int PeerCount = 50;
constexpr int DatagramsPerBurst = 40;
constexpr int RecordCount = 1000;

using BenchSupport::spinUntil;

QByteArray discoveryDatagram(int peer)
{
    const QString id = QStringLiteral("%1").arg(0x1000000000000000ULL + quint64(peer) * 7919, 16, 16, QLatin1Char('0'));
    const QJsonObject message { { "type", "peer_discovery" }, { "userId", id },
        { "deviceId", QStringLiteral("device-%1").arg(peer) }, { "username", QStringLiteral("peer %1").arg(peer) },
        { "port", 54321 }, { "udpPort", 50000 + peer }, { "timestamp", 1765700000000.0 + peer },
        { "buildTrack", "stable" }, { "overlayEnabled", true }, { "overlayAvailable", peer % 2 == 0 },
        { "overlayAddresses", QJsonArray { QStringLiteral("200:%1::1").arg(peer, 0, 16) } } };
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// Peers on loopback, each with a socket of its own, sending their discovery datagrams.
struct IntakeBed
{
    std::vector<std::unique_ptr<QUdpSocket>> peers;
    std::vector<QByteArray> datagrams;

    IntakeBed()
    {
        for (int index = 0; index < PeerCount; ++index) {
            auto peer = std::make_unique<QUdpSocket>();
            peer->bind(QHostAddress::LocalHost, 0);
            peers.push_back(std::move(peer));
            datagrams.push_back(discoveryDatagram(index));
        }
    }

    // Sends bursts to port until total datagrams were sent, waiting after each burst until
    // counted() has taken it; the wall time of the whole.
    double run(quint16 port, int total, const std::function<quint64()>& counted)
    {
        const quint64 start = counted();
        QElapsedTimer timer;
        timer.start();
        int sent = 0;
        while (sent < total) {
            for (int index = 0; index < DatagramsPerBurst; ++index, ++sent) {
                const size_t peer = size_t(sent % PeerCount);
                peers[peer]->writeDatagram(datagrams[peer], QHostAddress::LocalHost, port);
            }
            // Datagrams the kernel dropped are not waited for.
            spinUntil([&] { return counted() - start >= quint64(sent); }, 200);
        }
        return timer.nsecsElapsed() / 1e9;
    }
};

void BM_LanDiscoveryIntake(benchmark::State& state)
{
    IntakeBed bed;
    LocalNetworks networks;
    LanDiscovery discovery(&networks);
    LanDiscovery::Hooks hooks;
    hooks.self = [] {
        LanDiscovery::Self self;
        self.userId = QStringLiteral("00000000000000aa");
        self.deviceId = QStringLiteral("device-self");
        self.username = QStringLiteral("me");
        // Another port than the peers': on loopback they are other nodes of this machine, which
        // pass the self tests and take the whole path.
        self.serverPort = 54400;
        self.buildTrack = QStringLiteral("stable");
        return self;
    };
    hooks.localModeOn = [] { return true; };
    hooks.acceptsTrack = [](const QString& track) { return track.isEmpty() || track == QLatin1String("stable"); };
    hooks.knownPeerKey = [](const QString&, const QString&, const QString&) { return QString(); };
    quint64 dials = 0;
    hooks.dial = [&dials](const QString&, quint16, const QString&, const QStringList&) { ++dials; };
    hooks.send = [](const QByteArray& datagram, const QHostAddress&, quint16) { return qint64(datagram.size()); };
    discovery.setHooks(hooks);

    QUdpSocket intake;
    intake.bind(QHostAddress::LocalHost, 0);
    quint64 handled = 0;
    QObject::connect(&intake, &QUdpSocket::readyRead, [&] {
        // The node reads 20 per signal; the socket signals again for what is left.
        handled += quint64(discovery.readDatagrams(&intake));
    });

    QUdpSocket raw;
    raw.bind(QHostAddress::LocalHost, 0);
    quint64 rawCount = 0;
    QObject::connect(&raw, &QUdpSocket::readyRead, [&] {
        while (raw.hasPendingDatagrams()) {
            QByteArray datagram(raw.pendingDatagramSize(), Qt::Uninitialized);
            QHostAddress sender;
            quint16 port = 0;
            if (raw.readDatagram(datagram.data(), datagram.size(), &sender, &port) > 0
                && QJsonDocument::fromJson(datagram).isObject()) {
                ++rawCount;
            }
        }
    });

    const int total = int(state.range(0));
    double intakeSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        rawSeconds = bed.run(raw.localPort(), total, [&] { return rawCount; });
        intakeSeconds = bed.run(intake.localPort(), total, [&] { return handled; });
    }
    state.counters["handled_per_s"] = total / intakeSeconds;
    state.counters["raw_per_s"] = total / rawSeconds;
    state.counters["ratio"] = rawSeconds / intakeSeconds;
    state.counters["dials"] = double(dials);
}
BENCHMARK(BM_LanDiscoveryIntake)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

ManualPeerRecord recordFor(int index)
{
    ManualPeerRecord record;
    record.peerId = QStringLiteral("%1").arg(0x2000000000000000ULL + quint64(index) * 104729, 16, 16, QLatin1Char('0'));
    record.username = QStringLiteral("remembered peer %1").arg(index);
    record.nodeHash = QString(64, QLatin1Char('a' + index % 6));
    record.publicIP = QStringLiteral("203.0.%1.%2").arg(index / 250).arg(index % 250 + 1);
    record.directAddresses = { record.publicIP, QStringLiteral("192.168.1.%1").arg(index % 250 + 1) };
    record.overlayAddresses = { QStringLiteral("200:%1::1").arg(index, 0, 16) };
    record.overlayListeners.insert(QStringLiteral("yggdrasil"),
        { QStringLiteral("tls://%1:45000").arg(record.publicIP) });
    record.serverPort = 54321;
    record.publicP2PPort = 7777;
    record.localP2PPort = 7777;
    record.fallbackP2PPort = 7777;
    record.lastUpdated = 1765700000000LL + index;
    return record;
}

void BM_ManualPeerSave(benchmark::State& state)
{
    QTemporaryDir folder;
    DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, folder.path());
    // A node's second run: the key made by the first one is loaded.
    {
        SecureSettingsManager first;
        first.initializeUserSecurity();
        first.sync();
    }
    SecureSettingsManager store;
    store.initializeUserSecurity();
    ManualPeerCache cache;
    cache.setStore(&store);
    ManualPeerCache::Hooks hooks;
    hooks.secureStorageUsable = [] { return true; };
    cache.setHooks(hooks);
    QVariantList list;
    for (int index = 0; index < RecordCount; ++index) {
        list.append(ManualPeerCache::recordToMap(recordFor(index)));
    }
    // Stored as a whole and loaded, as after a restart.
    store.setSecureValue(QString::fromLatin1(ManualPeerCache::SettingsKey), list);
    cache.load();
    if (cache.records().size() != RecordCount) {
        state.SkipWithError("the records did not load");
        return;
    }
    const QByteArray json = QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact);
    const QString plainPath = folder.filePath("plain.json");

    const auto seconds = [](const std::function<void()>& work) {
        QElapsedTimer timer;
        timer.start();
        work();
        return timer.nsecsElapsed() / 1e9;
    };
    const std::function<void()> plainWrite = [&] {
        QSaveFile file(plainPath);
        file.open(QIODevice::WriteOnly);
        file.write(json);
        file.commit();
    };
    const std::function<void()> save = [&] { cache.save(); };
    double saveSeconds = 1e9;
    double plainSeconds = 1e9;
    for (auto _ : state) {
        // Each round writes once each way, in turns and in alternating order, so that both
        // sides meet the same state of a shared disk; the best round of each side is kept.
        for (int round = 0; round < 10; ++round) {
            const bool plainFirst = round % 2 == 0;
            const double first = seconds(plainFirst ? plainWrite : save);
            const double second = seconds(plainFirst ? save : plainWrite);
            plainSeconds = std::min(plainSeconds, plainFirst ? first : second);
            saveSeconds = std::min(saveSeconds, plainFirst ? second : first);
        }
    }
    state.counters["save_ms"] = saveSeconds * 1000;
    state.counters["plain_ms"] = plainSeconds * 1000;
    state.counters["ratio"] = saveSeconds / plainSeconds;
    state.counters["json_KiB"] = json.size() / 1024.0;
}
BENCHMARK(BM_ManualPeerSave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_local_reachability");
    QCoreApplication application(argc, argv);
    QObject registryOwner;
    DataPathManager::createInstance(&registryOwner);
    // Per-datagram diagnostics would dominate what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nzirova.*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
