// Start-up of the node as a returning user has it: the main window composes every service
// (ledger opened, identity manager loaded, peer server listening), the start-up decision finds
// the user signed in and the dashboard is shown. Measured wall time from the start of the
// construction to the window on screen (target: at most 1.5 s), against a baseline of a bare
// main window with the same tiles in the same run; then the resident memory of the idle node
// after a minute (target: at most 150 MB), against the process before the node existed.
//
// ZIROVA_BENCH_IDLE_SECONDS shortens the idle minute for quick runs. The peer server listens
// on a free loopback port (no router discovery). Everything runs again pinned with taskset -c 0,1.
#include "processmemory.h"
#include "streambench.h"
#include "ui/main/accountdialogs.h"
#include "ui/main/tilemainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QPushButton>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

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

void reportIdleMemory()
{
    const int idleSeconds = qEnvironmentVariableIsSet("ZIROVA_BENCH_IDLE_SECONDS")
        ? qMax(1, qEnvironmentVariableIntValue("ZIROVA_BENCH_IDLE_SECONDS"))
        : 60;
    const qint64 before = residentKilobytes();
    auto window = std::make_unique<TileMainWindow>(nodeOptions());
    waitUntilShown(*window);
    StreamBench::runEventLoopFor(qint64(idleSeconds) * 1000);
    const qint64 idle = residentKilobytes();
    std::printf(
        "IDLE_MEMORY after %d s: %.1f MB resident (process before the node: %.1f MB; target 150 MB) %s\n",
        idleSeconds, double(idle) / 1024.0, double(before) / 1024.0, idle <= 150 * 1024 ? "OK" : "OVER");
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    // A home of its own, so the benchmark never touches the user's settings or ledger.
    for (const char* variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
        qputenv(variable, (home.path() + QLatin1Char('/') + QLatin1String(variable)).toLocal8Bit());
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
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
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
