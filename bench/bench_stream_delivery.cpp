// Delivery of a 1920 x 1080 stream at 15 frames per second to three viewer nodes: real network
// managers on loopback, with proven accounts and encrypted sessions, each message framed,
// sealed, sent over TCP and routed by the receiving node. Reports frames decoded per frame
// sent for every viewer (target: at least 0.95 without congestion), then one viewer's cost to
// reassemble and decode a chunked frame from its JSON messages against libjpeg-turbo decoding
// the same JPEG (target: at most 1.5 times). Everything runs again pinned with taskset -c 0,1.
//
// ZIROVA_BENCH_SECONDS sets the length of the delivery run (default 10).
#include "loopbackstreambus.h"
#include "loopbackstreamnode.h"
#include "ratioreporter.h"
#include "streambench.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <memory>

namespace {

const QSize s_frameSize(1920, 1080);
const QString s_broadcasterId = QStringLiteral("broadcaster-id");

// Chunk messages of a few frames, as JSON text, and the JPEG each frame carried.
struct RecordedFrame
{
    QList<QByteArray> messages;
    QByteArray jpeg;
};
QList<RecordedFrame> s_recorded;

struct Viewer
{
    Viewer(LoopbackStreamBus& bus, const QString& id)
        : router(bus.addNode(id, id))
        , session(&router)
    {
        session.setAudioPlaybackEnabled(false);
        QObject::connect(&session, &StreamSession::frameReady, [this](const QImage&) { ++framesDecoded; });
    }
    StreamRouter router;
    StreamSession session;
    int framesDecoded = 0;
};

struct NetworkViewer
{
    explicit NetworkViewer(const QString& account)
        : network(account)
        , session(&network.router)
    {
        session.setAudioPlaybackEnabled(false);
        QObject::connect(&session, &StreamSession::frameReady, [this](const QImage&) { ++framesDecoded; });
    }
    LoopbackStreamNode network;
    StreamSession session;
    int framesDecoded = 0;
};

bool deliveryRun(int seconds)
{
    LoopbackStreamNode broadcasterNode(QStringLiteral("alice"));
    StreamCaptureManager capture;
    StreamSession broadcaster(&broadcasterNode.router, &capture);
    std::vector<std::unique_ptr<NetworkViewer>> viewers;
    for (const char* account : { "bob", "carol", "founder_test" }) {
        viewers.push_back(std::make_unique<NetworkViewer>(QString::fromLatin1(account)));
    }
    const QString broadcasterId = broadcasterNode.node.userId();
    for (auto& viewer : viewers) {
        viewer->network.node.dial(broadcasterNode.node);
        if (!viewer->network.node.waitForPeer(broadcasterId, true, 15000)
            || !broadcasterNode.node.waitForPeer(viewer->network.node.userId(), true, 15000)) {
            std::printf("A viewer node could not connect to the broadcaster.\n");
            return false;
        }
    }

    // Keep the chunk messages of a few frames, as the first viewer received them, for the
    // decoding comparison.
    QMap<qint64, RecordedFrame> byFrame;
    QObject::connect(&viewers.front()->network.transport, &StreamTransport::streamMessageArrived,
        [&byFrame](const QString&, const QJsonObject& message) {
            const qint64 frameId = message.value("frameId").toInteger();
            if (message.value("type").toString() == QLatin1String("stream_frame_chunk") && frameId < 10) {
                byFrame[frameId].messages.append(QJsonDocument(message).toJson(QJsonDocument::Compact));
            }
        });

    broadcaster.startBroadcasting(QStringLiteral("Delivery"), QString(), StreamSession::Screen);
    for (auto& viewer : viewers) {
        viewer->session.startViewing(broadcaster.streamInfo().streamId, broadcasterId);
    }
    StreamBench::runEventLoopFor(2000, [&] { return broadcaster.getViewerCount() == int(viewers.size()); });

    QList<QImage> pictures;
    for (int i = 0; i < 15; ++i) {
        pictures.append(StreamBench::desktopFrame(s_frameSize, i));
    }
    int framesSent = 0;
    QObject::connect(&broadcaster, &StreamSession::frameSent, [&framesSent](qint64, int) { ++framesSent; });
    QTimer clock;
    clock.setInterval(1000 / 15);
    int tick = 0;
    QObject::connect(&clock, &QTimer::timeout, [&] {
        Q_EMIT capture.screenFrameCaptured(
            pictures.at(tick % pictures.size()), QDateTime::currentMSecsSinceEpoch());
        ++tick;
    });
    clock.start();
    StreamBench::runEventLoopFor(qint64(seconds) * 1000);
    clock.stop();
    // Let what is on the way arrive.
    const auto allArrived = [&] {
        for (const auto& viewer : viewers) {
            if (viewer->framesDecoded < framesSent) {
                return false;
            }
        }
        return true;
    };
    StreamBench::runEventLoopFor(5000, allArrived);

    for (auto it = byFrame.begin(); it != byFrame.end(); ++it) {
        for (const QByteArray& text : it->messages) {
            const QByteArray chunk = QByteArray::fromBase64(
                QJsonDocument::fromJson(text).object().value("data").toString().toLatin1());
            it->jpeg += chunk.mid(12);
        }
        s_recorded.append(*it);
    }

    for (std::size_t i = 0; i < viewers.size(); ++i) {
        const double ratio = framesSent > 0 ? double(viewers[i]->framesDecoded) / framesSent : 0.0;
        std::printf("DELIVERY viewer %zu: %d frames decoded of %d sent = %.3f (at least 0.95) %s\n", i + 1,
            viewers[i]->framesDecoded, framesSent, ratio, ratio >= 0.95 ? "OK" : "UNDER");
    }
    std::fflush(stdout);
    broadcaster.stopBroadcasting();
    return true;
}

// A viewer that is already watching, fed straight with its messages' JSON text.
struct WatchingViewer
{
    WatchingViewer()
        : broadcasterRouter(bus.addNode(s_broadcasterId, "broadcaster"))
        , broadcaster(&broadcasterRouter, &capture)
        , viewer(bus, QStringLiteral("viewer-1"))
    {
        broadcaster.startBroadcasting(QStringLiteral("Decode"), QString(), StreamSession::Screen);
        bus.settle();
        viewer.session.startViewing(broadcaster.streamInfo().streamId, s_broadcasterId);
        bus.settle();
        bus.setLogging(false);
    }
    LoopbackStreamBus bus;
    StreamRouter broadcasterRouter;
    StreamCaptureManager capture;
    StreamSession broadcaster;
    Viewer viewer;
};

void BM_ViewerReassembleDecode(benchmark::State& state)
{
    WatchingViewer watching;
    const QString streamId = watching.broadcaster.streamInfo().streamId;
    // The recorded messages name the delivery run's stream; give them this one's.
    QList<QList<QByteArray>> frames;
    for (const RecordedFrame& frame : std::as_const(s_recorded)) {
        QList<QByteArray> texts;
        for (const QByteArray& text : frame.messages) {
            QJsonObject message = QJsonDocument::fromJson(text).object();
            message.insert("streamId", streamId);
            texts.append(QJsonDocument(message).toJson(QJsonDocument::Compact));
        }
        frames.append(texts);
    }
    qsizetype index = 0;
    for (auto _ : state) {
        for (const QByteArray& text : frames.at(index++ % frames.size())) {
            watching.viewer.router.routeMessage(s_broadcasterId, QJsonDocument::fromJson(text).object());
        }
    }
    if (watching.viewer.framesDecoded != int(state.iterations())) {
        state.SkipWithError("not every frame was decoded");
    }
}

void BM_RawLibjpegTurboDecode(benchmark::State& state)
{
    qsizetype index = 0;
    for (auto _ : state) {
        const QImage picture = StreamBench::rawDecode(s_recorded.at(index++ % s_recorded.size()).jpeg);
        benchmark::DoNotOptimize(picture.constBits());
    }
}

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_stream_delivery");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::RegisterBenchmark("BM_ViewerReassembleDecode", BM_ViewerReassembleDecode)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RawLibjpegTurboDecode", BM_RawLibjpegTurboDecode)
        ->Unit(benchmark::kMillisecond);
    if (StreamBench::listedBenchmarksOnly(&argc, argv)) {
        return 0;
    }
    const int seconds = qEnvironmentVariableIsSet("ZIROVA_BENCH_SECONDS")
        ? qEnvironmentVariableIntValue("ZIROVA_BENCH_SECONDS")
        : 10;
    if (!deliveryRun(qMax(1, seconds))) {
        return 1;
    }
    if (s_recorded.isEmpty()) {
        std::printf("No chunked frames were recorded.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_ViewerReassembleDecode", "BM_RawLibjpegTurboDecode", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    s_recorded.clear();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
