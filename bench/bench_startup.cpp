// Start-up of the node as a returning user has it: the main window composes every service
// (ledger opened, identity manager loaded, peer server listening), the start-up decision finds
// the user signed in and the dashboard is shown. Measured wall time from the start of the
// construction to the window on screen (target: at most 1.5 s), against a baseline of a bare
// main window with the same tiles in the same run; then the resident memory of the idle node
// after a minute (target: at most 150 MB), against the process before the node existed.
//
// While it idles, the processor time of the GUI thread and how often it woke are measured too
// (target: under 0.2 % of a core), beside the bare main window idling as long.
//
// Then the real executable, as a user starts it on a fresh home: from exec until its first
// usable window (the registration dialog, shown with the GUI thread answering) under an X
// server of its own, against a bare Qt dialog program started and watched the same way. The
// main window decides one second after its construction what to show; that fixed wait is
// reported apart (target without it: 1.2 s on all cores, 1.5 s pinned). The program runs in a
// network namespace of its own with only loopback.
//
// ZIROVA_BENCH_IDLE_SECONDS shortens the idle minute for quick runs; ZIROVA_BENCH_STARTS sets how
// many starts are timed (5). The peer server listens on a free loopback port (no router
// discovery). Everything runs again pinned with taskset -c 0,1.
#include "processmemory.h"
#include "streambench.h"
#include "ui/main/accountdialogs.h"
#include "ui/main/tilemainwindow.h"

#ifdef ZIROVA_APP_BINARY
#include "journeynode.h"
#endif

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <csignal>
#include <ctime>

namespace {

// The returning user: an account exists and is signed in from the remembered login.
class SignedInAccounts : public AccountDialogs
{
public:
    bool isRegistrationRequired(GlobalIdentityManager*) override { return false; }
    bool isLoginRequired(GlobalIdentityManager*) override { return false; }
    QDialog* createRegistrationDialog(
        GlobalIdentityManager*, BlockchainStorage*, QWidget*, const RegistrationOutcome&) override
    {
        return nullptr;
    }
    QDialog* createLoginDialog(
        GlobalIdentityManager*, BlockchainStorage*, QWidget*, const LoginOutcome&) override
    {
        return nullptr;
    }
    void logout(GlobalIdentityManager*) override { }
};

SignedInAccounts s_accounts;
// Wall times of the measured iterations, milliseconds.
QList<double> s_nodeTimes;
QList<double> s_bareTimes;

double mean(const QList<double>& values)
{
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return values.isEmpty() ? 0 : sum / double(values.size());
}

TileMainWindow::Options nodeOptions()
{
    TileMainWindow::Options options;
    options.server.address = QHostAddress::LocalHost;
    options.accountDialogs = &s_accounts;
    options.startupDecisionDelayMs = 0;
    options.systemTray = false;
    return options;
}

using BenchMemory::residentKilobytes;

void waitUntilShown(QWidget& window)
{
    while (!window.isVisible()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

void BM_MainWindowToShown(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto window = std::make_unique<TileMainWindow>(nodeOptions());
        waitUntilShown(*window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        s_nodeTimes.append(double(timer.nsecsElapsed()) / 1e6);
        window.reset();
        QCoreApplication::processEvents();
    }
}

void BM_BareMainWindowShown(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto window = std::make_unique<QMainWindow>();
        auto* tiles = new QWidget;
        auto* grid = new QGridLayout(tiles);
        for (int tile = 0; tile < 7; ++tile) {
            auto* button = new QPushButton(QStringLiteral("Tile %1").arg(tile));
            button->setFixedSize(220, 150);
            grid->addWidget(button, tile / 3, tile % 3);
        }
        window->setCentralWidget(tiles);
        window->show();
        waitUntilShown(*window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        s_bareTimes.append(double(timer.nsecsElapsed()) / 1e6);
        window.reset();
        QCoreApplication::processEvents();
    }
}

// Processor time of the calling thread, seconds.
double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// How often the calling thread has gone to sleep: each wake-up of an idle event loop is one.
qint64 threadSleeps()
{
    QFile status(QStringLiteral("/proc/thread-self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:")) {
            return line.mid(24).trimmed().toLongLong();
        }
    }
    return 0;
}

struct IdleLoad
{
    double percentOfCore = 0;
    double wakeupsPerSecond = 0;
};

// The GUI thread's share of a core and its wake-ups while the event loop idles.
IdleLoad measureIdle(int seconds)
{
    const double cpuBefore = threadCpuSeconds();
    const qint64 sleepsBefore = threadSleeps();
    StreamBench::runEventLoopFor(qint64(seconds) * 1000);
    IdleLoad load;
    load.percentOfCore = 100.0 * (threadCpuSeconds() - cpuBefore) / double(seconds);
    load.wakeupsPerSecond = double(threadSleeps() - sleepsBefore) / double(seconds);
    return load;
}

void reportIdleMemory()
{
    const int idleSeconds = qEnvironmentVariableIsSet("ZIROVA_BENCH_IDLE_SECONDS")
        ? qMax(1, qEnvironmentVariableIntValue("ZIROVA_BENCH_IDLE_SECONDS"))
        : 60;
    // The bare window first, on a process that has not yet started a node's services.
    IdleLoad bare;
    {
        QMainWindow window;
        window.setCentralWidget(new QPushButton(QStringLiteral("Tile")));
        window.show();
        waitUntilShown(window);
        StreamBench::runEventLoopFor(500);
        bare = measureIdle(qMin(idleSeconds, 10));
    }
    const qint64 before = residentKilobytes();
    auto window = std::make_unique<TileMainWindow>(nodeOptions());
    waitUntilShown(*window);
    // What the node does right after start-up (the ledger's deferred loads) is not idling.
    constexpr int SettleSeconds = 3;
    StreamBench::runEventLoopFor(qint64(SettleSeconds) * 1000);
    const IdleLoad node = measureIdle(qMax(1, idleSeconds - SettleSeconds));
    const qint64 idle = residentKilobytes();
    std::printf(
        "IDLE_MEMORY after %d s: %.1f MB resident (process before the node: %.1f MB; target 150 MB) %s\n",
        idleSeconds, double(idle) / 1024.0, double(before) / 1024.0, idle <= 150 * 1024 ? "OK" : "OVER");
    std::printf("IDLE_CPU GUI thread %.3f %% of a core, %.1f wake-ups/s (target under 0.2 %%) %s; "
                "bare main window %.3f %%, %.1f wake-ups/s\n",
        node.percentOfCore, node.wakeupsPerSecond, node.percentOfCore < 0.2 ? "OK" : "OVER", bare.percentOfCore,
        bare.wakeupsPerSecond);
}

#ifdef ZIROVA_APP_BINARY
// Milliseconds from exec until the program's window called `window` is shown and its GUI thread
// answers; -1 when it did not come within half a minute. The home is emptied first: a fresh
// start each time.
double timeToFirstWindow(JourneyNode& program, const QString& window, QString* error)
{
    for (const char* folder : { "home", "config", "data", "cache", "tmp" }) {
        QDir(program.root() + QLatin1Char('/') + QLatin1String(folder)).removeRecursively();
    }
    QElapsedTimer sinceExec;
    sinceExec.start();
    if (!program.start(error)) {
        return -1;
    }
    double milliseconds = -1;
    while (sinceExec.elapsed() < 30000 && program.isRunning()) {
        if (program.call({ { "cmd", "read" }, { "window", window } }).value(QStringLiteral("ok")).toBool()) {
            milliseconds = double(sinceExec.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::msleep(5);
    }
    if (milliseconds < 0) {
        *error = QStringLiteral("%1 showed no window \"%2\" within 30 s").arg(program.name(), window);
    }
    program.signalAndWait(SIGTERM, 20000, error);
    return milliseconds;
}

// The first start (the X server's own start-up, the files read from disk for the first time)
// is left out; then the given number of starts.
QList<double> timeStarts(JourneyNode& program, const QString& window, int starts, QString* error)
{
    QList<double> times;
    for (int start = 0; start <= starts; ++start) {
        const double milliseconds = timeToFirstWindow(program, window, error);
        if (milliseconds < 0) {
            return {};
        }
        if (start > 0) {
            times.append(milliseconds);
        }
    }
    return times;
}

void reportExecutableStartup(const QString& root)
{
    const int starts = qEnvironmentVariableIsSet("ZIROVA_BENCH_STARTS")
        ? qBound(1, qEnvironmentVariableIntValue("ZIROVA_BENCH_STARTS"), 50)
        : 5;
    const bool pinned = qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED");
    QString error;
    JourneyNode node(QStringLiteral("node"), root + QStringLiteral("/node"), QStringLiteral(ZIROVA_APP_BINARY),
        QStringLiteral(ZIROVA_AUTOMATION_PLUGINS));
    const QList<double> nodeTimes = timeStarts(node, QStringLiteral("Create ZirovaNet Account"), starts, &error);
    JourneyNode bare(QStringLiteral("bare"), root + QStringLiteral("/bare"),
        QStringLiteral(ZIROVA_BARE_WINDOW_BINARY), QStringLiteral(ZIROVA_AUTOMATION_PLUGINS));
    const QList<double> bareTimes
        = nodeTimes.isEmpty() ? QList<double>() : timeStarts(bare, QStringLiteral("Bare Window"), starts, &error);
    if (nodeTimes.isEmpty() || bareTimes.isEmpty()) {
        std::printf("EXEC_TO_WINDOW not measured: %s\n", qPrintable(error));
        return;
    }
    const double fixedDelay = AuthenticationFlow::DefaultDecisionDelayMs;
    const double withoutDelay = mean(nodeTimes) - fixedDelay;
    const double target = pinned ? 1500 : 1200;
    std::printf("EXEC_TO_WINDOW fresh home, %d starts: node %.0f ms (fastest %.0f), of which the fixed "
                "decision delay %.0f ms; without it %.0f ms (target %.0f ms %s) %s; bare Qt dialog %.0f ms; "
                "RATIO without the delay %.2f\n",
        int(nodeTimes.size()), mean(nodeTimes), *std::min_element(nodeTimes.cbegin(), nodeTimes.cend()),
        fixedDelay, withoutDelay, target, pinned ? "pinned" : "all cores", withoutDelay <= target ? "OK" : "OVER",
        mean(bareTimes), mean(bareTimes) > 0 ? withoutDelay / mean(bareTimes) : 0.0);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    // A home of its own, so the benchmark never touches the user's settings or ledger.
    for (const char* variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
        qputenv(variable, (home.path() + QLatin1Char('/') + QLatin1String(variable)).toLocal8Bit());
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The node composed in this process runs on the machine's own network: no LAN broadcasts,
    // mesh or overlay daemon from it (the executable below runs in a namespace of its own).
    for (const char* variable : { "ZIROVA_OVERLAY_DISABLED", "ZIROVA_MESH_DISABLED", "ZIROVA_LAN_DISCOVERY_DISABLED" }) {
        qputenv(variable, "1");
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZirovaNet"));
    QCoreApplication::setApplicationName(QStringLiteral("ZirovaNet"));

    benchmark::RegisterBenchmark("BM_MainWindowToShown", BM_MainWindowToShown)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("BM_BareMainWindowShown", BM_BareMainWindowShown)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The first composition creates the ledger (a cold start); the later ones open it.
    const double first = s_nodeTimes.value(0);
    std::printf(
        "COLD_START first %.1f ms, mean %.1f ms (target 1500 ms) %s; bare main window %.1f ms; RATIO %.1f\n",
        first, mean(s_nodeTimes), first <= 1500 ? "OK" : "OVER", mean(s_bareTimes),
        mean(s_bareTimes) > 0 ? mean(s_nodeTimes) / mean(s_bareTimes) : 0.0);
    reportIdleMemory();
#ifdef ZIROVA_APP_BINARY
    reportExecutableStartup(home.path());
#endif
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
