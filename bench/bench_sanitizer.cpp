// The HTML sanitiser on a 5 MiB page as peers send them, beside its raw counterpart in the same
// run: a bare single pass that does the least a tag filter must (copies the text, finds every
// tag, looks its lower-cased name up in an allow-list of the same 40 tags, keeps an allowed tag
// as it stands and drops the others, skips comments and script bodies), with no attribute
// rewriting and no URL or CSS checks. Printed at the end: the sanitiser's time per page over the
// bare pass's (limit 4). Qt's own HTML reader (QTextDocument::setHtml) on the same page is
// measured too, as what a full layout engine would cost (speedup_vs_qtextdocument). Then 5 MiB
// of openers that never close ("<a", "<!--", "<script>", quotes), which make pattern-based
// filters quadratic: it should run at least half as fast as the page (ratio_to_page >= 0.5).
//
// The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_sanitizer
#include "content/htmlsanitizer.h"
#include "pinnedrun.h"
#include "ratioreporter.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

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

// The tag names a filter of the same vocabulary keeps, lower case, sorted.
constexpr std::array<QLatin1StringView, 40> s_bareAllowedTags { QLatin1StringView("a"),
    QLatin1StringView("b"), QLatin1StringView("blockquote"), QLatin1StringView("br"),
    QLatin1StringView("caption"), QLatin1StringView("code"), QLatin1StringView("col"),
    QLatin1StringView("colgroup"), QLatin1StringView("div"), QLatin1StringView("em"),
    QLatin1StringView("font"), QLatin1StringView("h1"), QLatin1StringView("h2"), QLatin1StringView("h3"),
    QLatin1StringView("h4"), QLatin1StringView("h5"), QLatin1StringView("h6"), QLatin1StringView("hr"),
    QLatin1StringView("i"), QLatin1StringView("img"), QLatin1StringView("li"), QLatin1StringView("ol"),
    QLatin1StringView("p"), QLatin1StringView("pre"), QLatin1StringView("s"), QLatin1StringView("span"),
    QLatin1StringView("strike"), QLatin1StringView("strong"), QLatin1StringView("sub"),
    QLatin1StringView("sup"), QLatin1StringView("table"), QLatin1StringView("tbody"), QLatin1StringView("td"),
    QLatin1StringView("tfoot"), QLatin1StringView("th"), QLatin1StringView("thead"), QLatin1StringView("tr"),
    QLatin1StringView("tt"), QLatin1StringView("u"), QLatin1StringView("ul") };

bool bareAllowed(QStringView name)
{
    QChar lower[16];
    if (name.isEmpty() || name.size() > 15) {
        return false;
    }
    for (qsizetype i = 0; i < name.size(); ++i) {
        lower[i] = name.at(i).toLower();
    }
    const QStringView key(lower, name.size());
    const auto found = std::lower_bound(s_bareAllowedTags.begin(), s_bareAllowedTags.end(), key,
        [](QLatin1StringView tag, QStringView value) { return QStringView(value).compare(tag) > 0; });
    return found != s_bareAllowedTags.end() && key.compare(*found) == 0;
}

// The raw counterpart: one pass, text copied, allowed tags kept verbatim, the rest dropped.
QString bareTagFilter(const QString& html)
{
    QString out;
    out.reserve(html.size());
    const QStringView text(html);
    qsizetype position = 0;
    while (position < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('<'), position);
        if (open < 0) {
            out.append(text.sliced(position));
            break;
        }
        out.append(text.sliced(position, open - position));
        if (text.sliced(open).startsWith(QLatin1StringView("<!--"))) {
            const qsizetype end = text.indexOf(QLatin1StringView("-->"), open + 4);
            position = end < 0 ? text.size() : end + 3;
            continue;
        }
        const qsizetype close = text.indexOf(QLatin1Char('>'), open + 1);
        if (close < 0) {
            break;
        }
        qsizetype nameStart = open + 1 + (open + 1 < close && text.at(open + 1) == QLatin1Char('/') ? 1 : 0);
        qsizetype nameEnd = nameStart;
        while (nameEnd < close && text.at(nameEnd).isLetterOrNumber()) {
            ++nameEnd;
        }
        const QStringView name = text.sliced(nameStart, nameEnd - nameStart);
        position = close + 1;
        if (bareAllowed(name)) {
            out.append(text.sliced(open, close + 1 - open));
        } else if (name.compare(QLatin1StringView("script"), Qt::CaseInsensitive) == 0
            && text.at(open + 1) != QLatin1Char('/')) {
            const qsizetype end = text.indexOf(QLatin1StringView("</script"), position, Qt::CaseInsensitive);
            position = end < 0 ? text.size() : end;
        }
    }
    return out;
}

void BM_BareTagFilter_Page(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareTagFilter(page()).size());
    }
    state.SetBytesProcessed(state.iterations() * page().size() * 2);
}
BENCHMARK(BM_BareTagFilter_Page)->Unit(benchmark::kMillisecond)->Iterations(10);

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
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_Sanitize_Page/iterations:10", "BM_BareTagFilter_Page/iterations:10", 4.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
