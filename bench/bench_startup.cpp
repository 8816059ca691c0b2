// Start-up of the node as a returning user has it: the main window composes every service
// (ledger opened, identity manager loaded, peer server listening), the start-up decision finds
// the user signed in and the dashboard is shown. Measured wall time from the start of the
// construction to the window on screen (target: at most 1.5 s), against a baseline of a bare
// main window with the same tiles in the same run; then the resident memory of the idle node
// after a minute (target: at most 150 MB), against the process before the node existed.
//
// Then the real executable under an X server of its own, in a network namespace of its own with
// only loopback (so its overlay, mesh and LAN discovery run as on a user's machine):
// - as a user starts it on a fresh home: from exec until its first usable window (the
//   registration dialog, shown with the GUI thread answering), against a bare Qt dialog program
//   started and watched the same way. The main window decides one second after its construction
//   what to show; that fixed wait is taken off (target: at most 1.5 times the bare dialog);
// - signed in (an account registered through that dialog) and left alone: the processor time of
//   the whole process, every thread, and how often its threads woke (target: under 0.2 % of a
//   core), beside the bare dialog idling as long;
// - started again with that sign-in remembered: from exec until the main window is up, against
//   the bare dialog (the same target).
//
// ZIROVA_BENCH_IDLE_SECONDS shortens the idle minute for quick runs; ZIROVA_BENCH_STARTS sets how
// many starts are timed (5). The peer server of the node in this process listens on a free
// loopback port (no router discovery). Everything runs again pinned with taskset (see
// pinnedrun.h for the cores).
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
#include <QHash>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <csignal>

#include <unistd.h>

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

// The idle minute, shortened by ZIROVA_BENCH_IDLE_SECONDS for quick runs.
int benchIdleSeconds()
{
    return qEnvironmentVariableIsSet("ZIROVA_BENCH_IDLE_SECONDS")
        ? qMax(1, qEnvironmentVariableIntValue("ZIROVA_BENCH_IDLE_SECONDS"))
        : 60;
}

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

void reportIdleMemory()
{
    const int idleSeconds = benchIdleSeconds();
    const qint64 before = residentKilobytes();
    auto window = std::make_unique<TileMainWindow>(nodeOptions());
    waitUntilShown(*window);
    StreamBench::runEventLoopFor(qint64(idleSeconds) * 1000);
    const qint64 idle = residentKilobytes();
    std::printf(
        "IDLE_MEMORY after %d s: %.1f MB resident (process before the node: %.1f MB; target 150 MB) %s\n",
        idleSeconds, double(idle) / 1024.0, double(before) / 1024.0, idle <= 150 * 1024 ? "OK" : "OVER");
}

#ifdef ZIROVA_APP_BINARY
double median(QList<double> values)
{
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Milliseconds from exec until the program's window called `window` is shown and its GUI thread
// answers; -1 when it did not come within half a minute. With freshHome the home is emptied
// first (a first start); otherwise the program finds what its last run left (a remembered
// sign-in). The program is ended afterwards.
double timeToFirstWindow(JourneyNode& program, const QString& window, bool freshHome, QString* error)
{
    if (freshHome) {
        for (const char* folder : { "home", "config", "data", "cache", "tmp" }) {
            QDir(program.root() + QLatin1Char('/') + QLatin1String(folder)).removeRecursively();
        }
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
QList<double> timeStarts(JourneyNode& program, const QString& window, bool freshHome, int starts, QString* error)
{
    QList<double> times;
    for (int start = 0; start <= starts; ++start) {
        const double milliseconds = timeToFirstWindow(program, window, freshHome, error);
        if (milliseconds < 0) {
            return {};
        }
        if (start > 0) {
            times.append(milliseconds);
        }
    }
    return times;
}

// Times starts of the node until its window, then as many of the bare dialog, and prints both
// with their ratio; false (and why) when either did not come.
bool compareStarts(const char* label, JourneyNode& node, const QString& window, bool freshHome, JourneyNode& bare,
    int starts, bool pinned)
{
    QString error;
    const QList<double> nodeTimes = timeStarts(node, window, freshHome, starts, &error);
    const QList<double> bareTimes
        = nodeTimes.isEmpty() ? QList<double>() : timeStarts(bare, QStringLiteral("Bare Window"), true, starts, &error);
    if (nodeTimes.isEmpty() || bareTimes.isEmpty()) {
        std::printf("EXEC_TO_WINDOW %s not measured: %s\n", label, qPrintable(error));
        return false;
    }
    const double fixedDelay = AuthenticationFlow::DefaultDecisionDelayMs;
    const double withoutDelay = median(nodeTimes) - fixedDelay;
    const double bareMedian = median(bareTimes);
    const double limit = 1.5;
    const double ratio = bareMedian > 0 ? withoutDelay / bareMedian : 0.0;
    std::printf("EXEC_TO_WINDOW %s, %d starts: node median %.0f ms (mean %.0f, fastest %.0f), of which the fixed "
                "decision delay %.0f ms; without it %.0f ms; bare Qt dialog median %.0f ms (mean %.0f); RATIO "
                "without the delay %.2f (limit %.1f, %s) %s\n",
        label, int(nodeTimes.size()), median(nodeTimes), mean(nodeTimes),
        *std::min_element(nodeTimes.cbegin(), nodeTimes.cend()), fixedDelay, withoutDelay, bareMedian,
        mean(bareTimes), ratio, limit, pinned ? "pinned" : "all cores", ratio <= limit ? "OK" : "OVER");
    return true;
}

// Processor time of a whole process, every thread, user and system, in seconds; -1 when it is gone.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    // The command name may hold spaces; the fields are counted from after its parenthesis, where
    // the state (field 3) comes first: user time is field 14, system time field 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// How often each thread of a process has gone to sleep, by thread id: each wake-up of an idle
// thread is one.
QHash<QString, qint64> threadSleeps(qint64 pid)
{
    QHash<QString, qint64> sleeps;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:")) {
                sleeps.insert(task, line.mid(24).trimmed().toLongLong());
            }
        }
    }
    return sleeps;
}

// The wake-ups between two samples: of the threads alive at the second, those since the first
// (all of them for a thread started in between). A thread that ended in between is not counted.
qint64 sleepsBetween(const QHash<QString, qint64>& before, const QHash<QString, qint64>& after)
{
    qint64 sleeps = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        sleeps += it.value() - before.value(it.key(), 0);
    }
    return sleeps;
}

struct IdleLoad
{
    double percentOfCore = -1;
    double wakeupsPerSecond = 0;
    int threads = 0;
};

// The program's share of a core, all its threads together, and their wake-ups while it sits
// untouched for the given time (after a settling period); nothing is asked of it meanwhile.
IdleLoad measureIdle(JourneyNode& program, int seconds)
{
    constexpr int SettleSeconds = 5;
    const auto idleFor = [&program](int wait) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < qint64(wait) * 1000 && program.isRunning()) {
            QThread::msleep(250);
            program.output(); // keeps its output pipe from filling
        }
    };
    // The automation plugin's stall meter ticks every 20 ms: the harness's wake-ups, not the program's.
    program.call({ { "cmd", "stallMeter" }, { "running", false } });
    idleFor(SettleSeconds);
    const qint64 pid = program.processId();
    const double cpuBefore = processCpuSeconds(pid);
    const QHash<QString, qint64> sleepsBefore = threadSleeps(pid);
    idleFor(seconds);
    const double cpuAfter = processCpuSeconds(pid);
    IdleLoad load;
    if (cpuBefore < 0 || cpuAfter < 0 || !program.isRunning()) {
        return load;
    }
    load.percentOfCore = 100.0 * (cpuAfter - cpuBefore) / double(seconds);
    const QHash<QString, qint64> sleepsAfter = threadSleeps(pid);
    load.wakeupsPerSecond = double(sleepsBetween(sleepsBefore, sleepsAfter)) / double(seconds);
    load.threads = int(sleepsAfter.size());
    return load;
}

// A signed-in node idling as a user leaves it, with its overlay, mesh and LAN discovery on in
// a network namespace of its own, beside the bare Qt dialog idling as long; then starts of that
// node with its sign-in remembered, until its main window is up.
void reportSignedInNode(JourneyNode& node, JourneyNode& bare, int starts, bool pinned)
{
    const QString user = QStringLiteral("benchuser");
    QString error;
    for (const char* folder : { "home", "config", "data", "cache", "tmp" }) {
        QDir(node.root() + QLatin1Char('/') + QLatin1String(folder)).removeRecursively();
    }
    // Registration makes the account's keys: minutes on a loaded machine.
    if (!node.start(&error) || !node.registerAccount(user, QStringLiteral("correct-horse-9"), &error)
        || !node.waitForOutput(QStringLiteral("Main window shown for user: %1").arg(user), 300000)
        || !node.skipAgeVerification(&error)) {
        std::printf("IDLE_CPU not measured: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("no sign-in") : error));
        node.signalAndWait(SIGTERM, 20000, &error);
        return;
    }
    const int idleSeconds = benchIdleSeconds();
    const IdleLoad idle = measureIdle(node, idleSeconds);
    node.signalAndWait(SIGTERM, 20000, &error);
    IdleLoad bareIdle;
    if (bare.start(&error) && bare.waitForWindow(QStringLiteral("Bare Window"), 30000)) {
        bareIdle = measureIdle(bare, idleSeconds);
    }
    bare.signalAndWait(SIGTERM, 20000, &error);
    std::printf("IDLE_CPU signed-in node over %d s, whole process (%d threads): %.3f %% of a core, %.1f wake-ups/s "
                "(target under 0.2 %%) %s; bare Qt dialog %.3f %% (%d threads), %.1f wake-ups/s\n",
        idleSeconds, idle.threads, idle.percentOfCore, idle.wakeupsPerSecond,
        idle.percentOfCore >= 0 && idle.percentOfCore < 0.2 ? "OK" : "OVER", bareIdle.percentOfCore,
        bareIdle.threads, bareIdle.wakeupsPerSecond);

    compareStarts("remembered sign-in", node, QStringLiteral("TileMainWindow"), false, bare, starts, pinned);
}

void reportExecutableStartup(const QString& root)
{
    const int starts = qEnvironmentVariableIsSet("ZIROVA_BENCH_STARTS")
        ? qBound(1, qEnvironmentVariableIntValue("ZIROVA_BENCH_STARTS"), 50)
        : 5;
    const bool pinned = qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED");
    JourneyNode node(QStringLiteral("node"), root + QStringLiteral("/node"), QStringLiteral(ZIROVA_APP_BINARY),
        QStringLiteral(ZIROVA_AUTOMATION_PLUGINS));
    JourneyNode bare(QStringLiteral("bare"), root + QStringLiteral("/bare"),
        QStringLiteral(ZIROVA_BARE_WINDOW_BINARY), QStringLiteral(ZIROVA_AUTOMATION_PLUGINS));
    if (compareStarts("first start", node, QStringLiteral("Create ZirovaNet Account"), true, bare, starts, pinned)) {
        reportSignedInNode(node, bare, starts, pinned);
    }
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
