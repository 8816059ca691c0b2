// The HTML sanitiser on a 5 MiB page as peers send them, beside Qt's own HTML reader
// (QTextDocument::setHtml) on the same page in the same run: the sanitiser should take at
// most half its time (speedup_vs_qtextdocument >= 2). Then 5 MiB of openers that never
// close ("<a", "<!--", "<script>", quotes), which make pattern-based filters quadratic: it
// should run at least half as fast as the page (ratio_to_page >= 0.5).
//
// Run it as it is (all cores) and pinned: taskset -c 0,1 build/bench/bench_sanitizer
#include "content/htmlsanitizer.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype PageBytes = 5 * 1024 * 1024;

double s_qtSecondsPerPage = 0.0;
double s_sanitizerSecondsPerPage = 0.0;

// Rich text as the editor writes it, with what a hostile sender adds.
QString realisticPage()
{
    const QString block = QStringLiteral(
        "<h2 style=\"color: #333333; font-size: 18pt\">Chapter heading</h2>\n"
        "<p style=\"margin-top: 0px; margin-bottom: 12px; text-indent: 0px\">Some <b>bold</b>, "
        "<i>italic</i> and <span style=\"color: #aa0000; background-color: #ffffcc\">marked</span> text "
        "with a <a href=\"zirova-page:ZN-PAGE:eyJwYWdlSWQiOiJhYmMifQ\">link to a page</a> &amp; an "
        "entity.</p>\n"
        "<ul><li>first point</li><li>second <code>point</code></li></ul>\n"
        "<table border=\"1\" cellpadding=\"4\"><tr><td width=\"50%\">cell</td><td "
        "align=\"right\">42</td></tr></table>\n"
        "<p><img src=\"zirova-image://att_1700000000000_123456\" width=\"320\" height=\"180\" "
        "alt=\"picture\">"
        "<img src=\"x.png\" onerror=\"steal()\"></p>\n"
        "<script>steal(document.cookie)</script><div onclick=\"f()\" style=\"position:fixed\">x</div>\n"
        "<!-- a comment --><p class=note>unquoted <font face='Arial' size=3>font</font></p>\n");
    QString page;
    page.reserve(PageBytes + block.size());
    while (page.size() < PageBytes) {
        page += block;
    }
    return page;
}

QString unclosedOpeners()
{
    const QString piece = QStringLiteral("<a href=\"x <!-- <script> <img src='y <p style=\"color: ");
    QString text;
    text.reserve(PageBytes + piece.size());
    while (text.size() < PageBytes) {
        text += piece;
    }
    return text;
}

const QString& page()
{
    static const QString text = realisticPage();
    return text;
}

const QString& openers()
{
    static const QString text = unclosedOpeners();
    return text;
}

void BM_QTextDocumentSetHtml_Page(benchmark::State& state)
{
    double seconds = 0.0;
    for (auto _ : state) {
        QTextDocument document;
        const auto start = std::chrono::steady_clock::now();
        document.setHtml(page());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(document.characterCount());
    }
    s_qtSecondsPerPage = seconds / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * page().size() * 2);
}
BENCHMARK(BM_QTextDocumentSetHtml_Page)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sanitize_Page(benchmark::State& state)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(HtmlSanitizer::sanitize(page()).size());
    }
    s_sanitizerSecondsPerPage
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * page().size() * 2);
    if (s_qtSecondsPerPage > 0.0) {
        state.counters["speedup_vs_qtextdocument"] = s_qtSecondsPerPage / s_sanitizerSecondsPerPage;
    }
}
BENCHMARK(BM_Sanitize_Page)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Sanitize_UnclosedOpeners(benchmark::State& state)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(HtmlSanitizer::sanitize(openers()).size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * openers().size() * 2);
    if (s_sanitizerSecondsPerPage > 0.0) {
        state.counters["ratio_to_page"] = s_sanitizerSecondsPerPage / seconds;
    }
}
BENCHMARK(BM_Sanitize_UnclosedOpeners)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
