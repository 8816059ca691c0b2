// The debug console as it is used, each beside its baseline in the same run.
//
// Intake: log lines posted by four threads through the real logger reach a console whose store
// is full (10,000 lines) and that has no filter, against the same batches inserted into a bare
// QTextEdit (one plain-text insertion per batch, capped at the same 10,000 lines). The console
// should take at least 0.7 times as many lines per second (limit ours/baseline <= 1/0.7).
//
// Search: one keystroke in the search field over 10,000 stored lines with a module chip
// selected, against one scan of the same lines with the same expressions plus one plain-text
// fill of a bare view with what matched: at most 1.5 times as long.
//
// Both pairs compare processor time of every thread of the process (the logger's, the console's
// helpers' and the GUI thread's), so work moved off the GUI thread still counts. The longest
// time one batch kept the event loop busy is reported as the counter max_stall_ms.
//
// The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_debugconsole
#include "core/asynclogger.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "ui/debug/debugwindow.h"
#include "ui/debug/debugwindowform.h"
#include "ui/debug/loglinefilter.h"
#include "ui/debug/tagfilterwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

constexpr int StoreLines = 10000;
constexpr int Threads = 4;
constexpr int LinesPerThread = 2500;

const QStringList& modules()
{
    static const QStringList names = { "[NetworkManager]", "[BlockchainStorage]", "[PeersWindow]",
        "[FollowManager]", "[AttachmentTransfer]", "[UpdateManager]", "[DebugWindow]", "[CommunityManager]" };
    return names;
}

// A line as the application writes it: time, level, module and a message about a peer.
QString realisticLine(int index)
{
    return QStringLiteral("[12:%1:%2.%3] [DEBUG] %4 Processing message from peer %5 type %6 size %7 bytes")
        .arg(index / 3600 % 60, 2, 10, QLatin1Char('0'))
        .arg(index / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(index % 1000, 3, 10, QLatin1Char('0'))
        .arg(modules().at(index % modules().size()))
        .arg(QStringLiteral("%1").arg(quint64(index) * 2654435761u % 0xffffffffu, 8, 16, QLatin1Char('0')))
        .arg(index % 5 == 0 ? QStringLiteral("peers_update") : QStringLiteral("transaction"))
        .arg(100 + index % 4000);
}

QList<QString> storeLines()
{
    QList<QString> lines;
    for (int i = 0; i < StoreLines; ++i) {
        lines.append(realisticLine(i));
    }
    return lines;
}

// Posts Threads x LinesPerThread lines from as many threads; returns once all are posted.
void postFromThreads(int round)
{
    QList<QThread*> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.append(QThread::create([t, round] {
            for (int i = 0; i < LinesPerThread; ++i) {
                AsyncLogger::postIfRunning(realisticLine(round * 100000 + t * LinesPerThread + i));
            }
        }));
        threads.last()->start();
    }
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
}

// The longest time one batch kept the event loop from turning.
class StallMeter
{
public:
    template<typename Work> void measure(Work work)
    {
        QElapsedTimer clock;
        clock.start();
        work();
        m_longestMs = qMax(m_longestMs, clock.nsecsElapsed() / 1e6);
    }
    double longestMs() const { return m_longestMs; }

private:
    double m_longestMs = 0;
};

// Runs the event loop until received reaches target.
void waitFor(const int& received, int target)
{
    QElapsedTimer clock;
    clock.start();
    while (received < target && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Feeds the logger's batches to take, which handles one on the GUI thread, for as many rounds as
// the benchmark runs: each round four threads post their lines, then the loop runs until all
// of them were taken.
void runIntake(
    benchmark::State& state, QObject* context, const std::function<void(const QList<QString>&)>& take)
{
    int received = 0;
    StallMeter stalls;
    const QMetaObject::Connection connection = QObject::connect(AsyncLogger::instance(),
        &AsyncLogger::batchReady, context, [&received, &stalls, &take](const QList<QString>& batch) {
            stalls.measure([&take, &batch] { take(batch); });
            received += int(batch.size());
        });
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int target = received + Threads * LinesPerThread;
        postFromThreads(++round);
        state.ResumeTiming();
        waitFor(received, target);
    }
    QObject::disconnect(connection);
    state.SetItemsProcessed(state.iterations() * Threads * LinesPerThread);
    state.counters["max_stall_ms"] = stalls.longestMs();
}

void BM_Intake_BareTextEdit(benchmark::State& state)
{
    QTextEdit view;
    view.setReadOnly(true);
    view.document()->setMaximumBlockCount(StoreLines);
    view.setPlainText(storeLines().join(QLatin1Char('\n')));
    runIntake(state, &view, [&view](const QList<QString>& batch) {
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QLatin1Char('\n') + batch.join(QLatin1Char('\n')));
    });
}
BENCHMARK(BM_Intake_BareTextEdit)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();

void BM_Intake_DebugConsole(benchmark::State& state)
{
    DebugWindow console(nullptr);
    console.processBatch(storeLines());
    runIntake(state, &console, [&console](const QList<QString>& batch) { console.processBatch(batch); });
    state.counters["stored"] = double(console.lines().size());
}
BENCHMARK(BM_Intake_DebugConsole)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();

const QStringList s_searches = { QStringLiteral("peer"), QStringLiteral("peers") };
const QString s_chip = QStringLiteral("NetworkManager");

void BM_Search_ScanAndFill(benchmark::State& state)
{
    const QList<QString> lines = storeLines();
    QTextEdit view;
    view.setReadOnly(true);
    int turn = 0;
    for (auto _ : state) {
        const LogLineFilter filter(s_searches.at(turn++ % 2), { s_chip });
        QStringList shown;
        for (const QString& line : lines) {
            if (filter.accepts(line)) {
                shown.append(line);
            }
        }
        view.setPlainText(shown.join(QLatin1Char('\n')));
    }
}
BENCHMARK(BM_Search_ScanAndFill)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

void BM_Search_DebugConsoleKeystroke(benchmark::State& state)
{
    DebugWindow console(nullptr);
    console.processBatch(storeLines());
    console.tagFilter()->setSelectedTags({ s_chip });
    QLineEdit* search = console.form()->searchLineEdit;
    int turn = 0;
    for (auto _ : state) {
        search->setText(s_searches.at(turn++ % 2));
    }
    state.counters["shown"] = double(console.form()->debugLogText->document()->blockCount());
}
BENCHMARK(BM_Search_DebugConsoleKeystroke)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QApplication application(argc, argv);
    AsyncLogger::create();
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    // Ours over the baseline: 1.43 is the ratio of lines per second ours/baseline >= 0.7.
    reporter.addPair("BM_Intake_DebugConsole/iterations:20/process_time",
        "BM_Intake_BareTextEdit/iterations:20/process_time", 1.0 / 0.7);
    reporter.addPair("BM_Search_DebugConsoleKeystroke/min_time:2.000/process_time",
        "BM_Search_ScanAndFill/min_time:2.000/process_time", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    AsyncLogger::destroy();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
