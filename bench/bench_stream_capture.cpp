// Capture and encode of a 1920 x 1080 X screen at 15 frames per second, as a broadcast does
// it: the capture manager grabs the screen of an Xvfb server showing a desktop-like window,
// and a broadcasting session composes and encodes every picture. Reports the share of one
// core the process used over the run (target: at most 0.5), then the encoder's cost per
// frame against libjpeg-turbo encoding the same captured frames at the same quality
// (target: at most 1.3 times). Everything runs again pinned with taskset -c 0,1.
//
// ZIROVA_BENCH_SECONDS sets the length of the capture run (default 20).
#include "loopbackstreambus.h"
#include "ratioreporter.h"
#include "streambench.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamencoder.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "xvfbserver.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRasterWindow>
#include <QScreen>
#include <QTest>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

const QSize s_screen(1920, 1080);
QList<QImage> s_capturedFrames;

class DesktopWindow : public QRasterWindow
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, StreamBench::desktopFrame(size(), 1));
    }
};

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void captureAndEncodeRun(int seconds)
{
    LoopbackStreamBus bus;
    StreamRouter router(bus.addNode("broadcaster", "broadcaster"));
    StreamCaptureManager capture;
    capture.setScreenSource(QGuiApplication::primaryScreen());
    StreamSession session(&router, &capture);
    session.setFrameRate(15);
    capture.setResolution(QSize()); // keep the full 1920 x 1080
    int framesSent = 0;
    QObject::connect(&session, &StreamSession::frameSent, [&framesSent](qint64, int) { ++framesSent; });
    session.startBroadcasting(QStringLiteral("Benchmark"), QString(), StreamSession::Screen);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    StreamBench::runEventLoopFor(qint64(seconds) * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    session.stopBroadcasting();
    // Frames for the encoder comparison, kept only now so that holding them did not change
    // how the capture above used its buffers.
    QObject::connect(&capture, &StreamCaptureManager::screenFrameCaptured, [](const QImage& frame, qint64) {
        if (s_capturedFrames.size() < 30) {
            s_capturedFrames.append(frame.copy());
        }
    });
    capture.setScreenCaptureEnabled(true);
    capture.startCapture();
    while (s_capturedFrames.size() < 30) {
        StreamBench::runEventLoopFor(100);
    }
    capture.stopCapture();
    const double cores = cpu / elapsed;
    std::printf("CAPTURE+ENCODE %dx%d at 15 fps for %.1f s: %d frames sent, %.2f s CPU, %.3f of one core "
                "(limit 0.50) %s, %.1f ms CPU per frame\n",
        s_screen.width(), s_screen.height(), elapsed, framesSent, cpu, cores, cores <= 0.5 ? "OK" : "OVER",
        framesSent > 0 ? cpu * 1000.0 / framesSent : 0.0);
    std::fflush(stdout);
}

void BM_StreamEncoder(benchmark::State& state)
{
    StreamEncoder encoder;
    qsizetype index = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray jpeg
            = encoder.encodeVideoFrame(s_capturedFrames.at(index++ % s_capturedFrames.size()));
        bytes += jpeg.size();
        benchmark::DoNotOptimize(jpeg.constData());
    }
    state.counters["jpeg_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

void BM_RawLibjpegTurbo(benchmark::State& state)
{
    qsizetype index = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray jpeg = StreamBench::rawEncode(
            s_capturedFrames.at(index++ % s_capturedFrames.size()), StreamEncoder::DefaultQuality);
        bytes += jpeg.size();
        benchmark::DoNotOptimize(jpeg.constData());
    }
    state.counters["jpeg_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_StreamEncoder", BM_StreamEncoder)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RawLibjpegTurbo", BM_RawLibjpegTurbo)->Unit(benchmark::kMillisecond);
    if (StreamBench::listedBenchmarksOnly(&argc, argv)) {
        return 0;
    }
    XvfbServer xvfb;
    QString problem;
    if (!XvfbServer::isInstalled() || !xvfb.start(s_screen, &problem)) {
        std::printf("No X server for the capture benchmark: %s\n", qPrintable(problem));
        return 1;
    }
    qputenv("DISPLAY", xvfb.displayName().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    DesktopWindow desktop;
    desktop.setFlags(Qt::Window | Qt::FramelessWindowHint);
    desktop.setGeometry(QRect(QPoint(0, 0), s_screen));
    desktop.show();
    if (!QTest::qWaitForWindowExposed(&desktop)) {
        std::printf("The desktop window did not appear.\n");
        return 1;
    }
    QTest::qWait(200);

    const int seconds = qEnvironmentVariableIsSet("ZIROVA_BENCH_SECONDS")
        ? qEnvironmentVariableIntValue("ZIROVA_BENCH_SECONDS")
        : 20;
    captureAndEncodeRun(qMax(1, seconds));
    if (s_capturedFrames.isEmpty()) {
        std::printf("No frames were captured.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_StreamEncoder", "BM_RawLibjpegTurbo", 1.3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    s_capturedFrames.clear();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
