// Shared pages rated and gated as the pages window does it for every page a peer sends, over
// every HTML page of Debian's python3-doc, beside the plain-text extraction of the same pages
// by QTextDocument alone in the same run. The gate should keep at least 0.7 of the baseline's
// pages per second (gate_vs_extraction >= 0.7).
//
// Runs itself again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "pinnedrun.h"

#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

const char* const s_corpus = "/usr/share/doc/python3-doc/html";

double s_extractionSecondsPerPage = 0.0;

const QStringList& pages()
{
    static const QStringList corpus = [] {
        QStringList texts;
        QDirIterator it(QString::fromLatin1(s_corpus), { QStringLiteral("*.html") }, QDir::Files,
            QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) {
                texts.append(QString::fromUtf8(file.readAll()));
            }
        }
        return texts;
    }();
    return corpus;
}

void BM_PlainTextExtraction(benchmark::State& state)
{
    if (pages().isEmpty()) {
        state.SkipWithError("python3-doc is not installed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const QString& html : pages()) {
            QTextDocument document;
            document.setHtml(html);
            benchmark::DoNotOptimize(document.toPlainText().size());
        }
    }
    s_extractionSecondsPerPage = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations() * pages().size());
    state.counters["pages_per_second"] = 1.0 / s_extractionSecondsPerPage;
}
BENCHMARK(BM_PlainTextExtraction)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_RateAndGate(benchmark::State& state)
{
    if (pages().isEmpty()) {
        state.SkipWithError("python3-doc is not installed");
        return;
    }
    // A reader whose profile has a ceiling, blocked warnings, keywords and a blocked author.
    ContentPermissionManager permissions;
    permissions.verifyUserAge(QStringLiteral("reader"), 16, ContentPermissionManager::SelfReportedMethod);
    UserSafetyProfile profile = permissions.getUserProfile(QStringLiteral("reader"));
    profile.blockedWarnings = StrongLanguage;
    profile.customBlockedKeywords = { QStringLiteral("casino"), QStringLiteral("lottery ticket") };
    profile.blockedUsers = { QStringLiteral("0123456789abcdef") };
    permissions.updateUserProfile(QStringLiteral("reader"), profile);
    EnhancedContentManager gate;
    gate.setSafetyManagers(&permissions, nullptr, nullptr);

    int shown = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        shown = 0;
        for (const QString& html : pages()) {
            shown += gate.canUserAccessPage(QStringLiteral("reader"), html, QStringLiteral("fedcba9876543210"));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations() * pages().size());
    state.counters["pages_per_second"] = 1.0 / seconds;
    state.counters["pages"] = double(pages().size());
    state.counters["shown"] = double(shown);
    if (s_extractionSecondsPerPage > 0.0) {
        state.counters["gate_vs_extraction"] = s_extractionSecondsPerPage / seconds;
    }
}
BENCHMARK(BM_RateAndGate)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
