// A login as the user does it: the name and password typed into the login dialog, Login
// clicked, until the dialog reports success (remember-me on, so the signing key is cached as
// well). Measured: the wall time per login and how long the GUI thread was blocked meanwhile
// as the time the GUI thread spent running (its own CPU time between the click and the
// success, which is what the login takes from the event loop), and the longest stall a 5 ms
// timer on the GUI thread saw (which also counts the machine's other load).
// The baseline in the same run is the same login done the blocking way, the identity
// manager's synchronous authenticateUser plus setRememberMe on the GUI thread, whose whole
// duration is a stall. Goal: under 50 ms of blocking per login.
// The same run is repeated pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).

#include "accounttestmachine.h"
#include "pinnedrun.h"
#include "ui/accounts/userlogindialog.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

const QString Password = QStringLiteral("correct horse battery");

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Watches the GUI thread: a timer that should fire every 5 ms, and the gaps between its
// firings beyond that.
class StallProbe
{
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(IntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const double gapMs = double(now - m_last) / 1e6;
            m_last = now;
            m_maxMs = std::max(m_maxMs, gapMs - IntervalMs);
        });
    }
    void start()
    {
        m_maxMs = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    void stop()
    {
        m_timer.stop();
        // The stretch since the last firing counts too.
        const double gapMs = double(m_clock.nsecsElapsed() - m_last) / 1e6;
        m_maxMs = std::max(m_maxMs, gapMs - IntervalMs);
    }
    double maxMs() const { return m_maxMs; }

private:
    static constexpr int IntervalMs = 5;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_maxMs = 0;
};

struct Results
{
    double wallMs = 0;
    double stallMaxMs = 0;
    double guiCpuMs = 0;
    int logins = 0;
};

Results s_dialog;
Results s_blocking;

AccountTestMachine& machine()
{
    static std::unique_ptr<AccountTestMachine> s_machine = [] {
        AccountTestMachine::prepareProcess();
        auto made = std::make_unique<AccountTestMachine>();
        if (!made->isReady()
            || !made->manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false)) {
            std::fprintf(stderr, "could not register the benchmark's user\n");
            std::exit(1);
        }
        made->manager().logout();
        return made;
    }();
    return *s_machine;
}

// One login's measurement: started when the user acts, finished when the login is done.
class Measurement
{
public:
    explicit Measurement(StallProbe& probe)
        : m_probe(probe)
    {
        m_probe.start();
        m_wall.start();
        m_cpuAtStart = threadCpuMs();
    }

    // False (the benchmark then stops with an error) when the login failed.
    bool finish(Results& results, benchmark::State& state, bool succeeded)
    {
        const double wallMs = double(m_wall.nsecsElapsed()) / 1e6;
        const double guiCpuMs = threadCpuMs() - m_cpuAtStart;
        m_probe.stop();
        if (!succeeded) {
            state.SkipWithError("the login failed");
            return false;
        }
        state.SetIterationTime(wallMs / 1000.0);
        results.wallMs += wallMs;
        results.guiCpuMs += guiCpuMs;
        results.stallMaxMs = std::max(results.stallMaxMs, m_probe.maxMs());
        ++results.logins;
        return true;
    }

private:
    StallProbe& m_probe;
    QElapsedTimer m_wall;
    double m_cpuAtStart = 0;
};

void finishCounters(const Results& results, benchmark::State& state)
{
    if (results.logins > 0) {
        state.counters["gui_busy_ms_per_login"] = results.guiCpuMs / results.logins;
        state.counters["longest_stall_ms"] = results.stallMaxMs;
    }
}

void BM_LoginDialog(benchmark::State& state)
{
    AccountTestMachine& node = machine();
    StallProbe probe;
    for (auto _ : state) {
        node.manager().logout();
        UserLoginDialog dialog(&node.manager(), node.store());
        dialog.findChild<QLineEdit*>(QStringLiteral("usernameEdit"))->setText(QStringLiteral("alice"));
        dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(Password);
        dialog.findChild<QCheckBox*>(QStringLiteral("rememberMeCheck"))->setChecked(true);
        QEventLoop loop;
        bool succeeded = false;
        QObject::connect(&dialog, &UserLoginDialog::loginSuccessful, &loop, [&] {
            succeeded = true;
            loop.quit();
        });
        QObject::connect(&dialog, &QDialog::rejected, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);

        Measurement measurement(probe);
        dialog.findChild<QPushButton*>(QStringLiteral("loginButton"))->click();
        if (!succeeded && dialog.isLoginInProgress()) {
            loop.exec();
        }
        if (!measurement.finish(s_dialog, state, succeeded)) {
            return;
        }
    }
    finishCounters(s_dialog, state);
}

void BM_LoginBlockingBaseline(benchmark::State& state)
{
    AccountTestMachine& node = machine();
    StallProbe probe;
    for (auto _ : state) {
        node.manager().logout();
        Measurement measurement(probe);
        bool succeeded = false;
        // Posted, so the probe sees the stall as the event loop would.
        QEventLoop loop;
        QTimer::singleShot(0, &loop, [&] {
            succeeded = node.manager().authenticateUser(QStringLiteral("alice"), Password);
            if (succeeded) {
                node.manager().setRememberMe(true);
            }
            QTimer::singleShot(2, &loop, &QEventLoop::quit);
        });
        loop.exec();
        if (!measurement.finish(s_blocking, state, succeeded)) {
            return;
        }
    }
    finishCounters(s_blocking, state);
}

BENCHMARK(BM_LoginDialog)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginBlockingBaseline)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_login");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The services' diagnostics would drown the table.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_dialog.logins > 0 && s_blocking.logins > 0) {
        const double ours = s_dialog.guiCpuMs / s_dialog.logins;
        std::printf("LOGIN wall per login: dialog %.0f ms, blocking baseline %.0f ms (ratio %.2f)\n",
            s_dialog.wallMs / s_dialog.logins, s_blocking.wallMs / s_blocking.logins,
            (s_dialog.wallMs / s_dialog.logins) / (s_blocking.wallMs / s_blocking.logins));
        std::printf(
            "LOGIN GUI-thread busy per login: dialog %.1f ms, blocking baseline %.1f ms (limit 50 ms) %s\n",
            ours, s_blocking.guiCpuMs / s_blocking.logins, ours <= 50.0 ? "OK" : "OVER");
        std::printf("LOGIN longest GUI-thread stall: dialog %.1f ms, blocking baseline %.1f ms\n",
            s_dialog.stallMaxMs, s_blocking.stallMaxMs);
    }
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
