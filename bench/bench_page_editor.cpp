// The page editor as a user meets it, each beside its baseline in the same run.
//
// Typing: a key pressed in a page of 20,000 words (200 paragraphs) with spell checking on
// (Debian's en_US through libhunspell, or a plain list of the page's words where that is not
// installed), against the same editor with spell checking off: the keystroke with checking
// should cost at most twice as much (ratio off/on >= 0.5).
//
// Opening: a 1 MiB page with 50 pictures and 50 videos loaded into the editor (thumbnails
// painted, words checked), against QTextDocument::setHtml of the same HTML: at least half as
// fast (ratio >= 0.5).
//
// Runs itself again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "content/pageattachmentmanager.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "ui/pages/richtexteditor.h"
#include "ui/pages/spellchecker.h"
#include "ui/pages/spellcheckhighlighter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const QStringList& vocabulary()
{
    static const QStringList words = QString::fromLatin1(
        "the page was written late at night while the rain kept falling on the old roof and "
        "nobody in the house could sleep so they talked about cities rivers mountains walked "
        "through gardens remembered friends wrote letters cooked dinners argued about books "
        "played music until morning came with bright light over quiet streets where children "
        "running laughing carried baskets of apples bread cheese flowers to the market square "
        "recieve teh definately seperate occured")
                                         .split(QLatin1Char(' '));
    return words;
}

// count words in paragraphs of perParagraph words, a few of them misspelled.
QString paragraphsHtml(int count, int perParagraph, int* words)
{
    QString html;
    int index = 0;
    for (int paragraph = 0; paragraph * perParagraph < count; ++paragraph) {
        html += QStringLiteral("<p>");
        for (int i = 0; i < perParagraph && index < count; ++i, ++index) {
            html += vocabulary().at((index * 7 + paragraph) % vocabulary().size());
            html += i % 12 == 11 ? QStringLiteral(". ") : QStringLiteral(" ");
        }
        html += QStringLiteral("</p>\n");
    }
    if (words) {
        *words = index;
    }
    return html;
}

struct Fixture
{
    QTemporaryDir directory;
    std::unique_ptr<PageAttachmentManager> attachments;
    QString pageId = QStringLiteral("page_bench");
    QString typingPage;
    QString mediaPage;
};

Fixture& fixture()
{
    static Fixture* shared = [] {
        auto* f = new Fixture;
        f->attachments = std::make_unique<PageAttachmentManager>();
        f->attachments->setDataDirectory(f->directory.path());
        f->typingPage = paragraphsHtml(20000, 100, nullptr);

        // 50 pictures of the images folder and 50 video attachments among 1 MiB of text.
        const QString images = RichTextEditor::imagesFolder();
        QDir().mkpath(images);
        QStringList media;
        for (int i = 0; i < 50; ++i) {
            QImage picture(64 + i, 48, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(i * 7, 200, 200));
            const QString path = images + QStringLiteral("/bench_%1.png").arg(i);
            picture.save(path);
            media
                << QStringLiteral("<p><img src=\"%1\" width=\"%2\" height=\"48\"></p>").arg(path).arg(64 + i);
            const QString video = f->directory.filePath(QStringLiteral("clip_%1.mp4").arg(i));
            QFile file(video);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(1024, char(i)));
            file.close();
            const QString fileId = f->attachments->addAttachment(f->pageId, video);
            media << QStringLiteral("<p><img src=\"zirova-video://%1\" width=\"320\" height=\"180\"></p>")
                         .arg(fileId);
        }
        QString page;
        int words = 0;
        const QString text = paragraphsHtml(180000, 90, &words);
        const QStringList paragraphs = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = 0; i < paragraphs.size(); ++i) {
            page += paragraphs.at(i) + QLatin1Char('\n');
            if (i % qMax(1, int(paragraphs.size() / media.size())) == 0 && !media.isEmpty()) {
                page += media.takeFirst() + QLatin1Char('\n');
            }
            if (page.toUtf8().size() >= 1024 * 1024 && media.isEmpty()) {
                break;
            }
        }
        page += media.join(QLatin1Char('\n'));
        f->mediaPage = page;
        return f;
    }();
    return *shared;
}

// A shown editor whose spell checker has its list.
std::unique_ptr<RichTextEditor> checkingEditor()
{
    auto editor = std::make_unique<RichTextEditor>();
    editor->resize(900, 700);
    editor->show();
    QElapsedTimer waited;
    waited.start();
    while (!editor->spellHighlighter() && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!editor->spellHighlighter()) {
        // No system dictionary: a plain list of the page's own words, less the misspelled ones.
        static QTemporaryDir listFolder;
        const QString list = listFolder.filePath(QStringLiteral("words.txt"));
        QFile file(list);
        file.open(QIODevice::WriteOnly | QIODevice::Text);
        file.write(vocabulary().mid(0, vocabulary().size() - 5).join(QLatin1Char('\n')).toUtf8());
        file.close();
        editor->loadSpellDictionary(list);
        while (!editor->spellHighlighter() && waited.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    return editor;
}

// An editor showing the typing page, spell checking on or off.
std::unique_ptr<RichTextEditor> typingEditor(bool spellChecking)
{
    std::unique_ptr<RichTextEditor> editor = checkingEditor();
    editor->setSpellCheckEnabled(spellChecking);
    editor->setHtml(fixture().typingPage);
    QTextEdit* text = editor->getCurrentEditor();
    QTextCursor cursor(text->document()->findBlockByNumber(100));
    cursor.movePosition(QTextCursor::EndOfBlock);
    text->setTextCursor(cursor);
    text->setFocus();
    QCoreApplication::processEvents();
    return editor;
}

void typeKeys(benchmark::State& state, bool spellChecking)
{
    std::unique_ptr<RichTextEditor> editor = typingEditor(spellChecking);
    QTextEdit* text = editor->getCurrentEditor();
    int typed = 0;
    for (auto _ : state) {
        // Words and spaces, as typing goes; the paragraph is rechecked on every key.
        const char key = (++typed % 6 == 0) ? ' ' : char('a' + typed % 26);
        QTest::keyClick(text, key);
        QCoreApplication::processEvents();
    }
    state.counters["words"] = 20000;
}

void BM_Keystroke_SpellCheckOff(benchmark::State& state)
{
    typeKeys(state, false);
}
BENCHMARK(BM_Keystroke_SpellCheckOff)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_Keystroke_SpellCheckOn(benchmark::State& state)
{
    typeKeys(state, true);
}
BENCHMARK(BM_Keystroke_SpellCheckOn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_QTextDocumentSetHtml_MediaPage(benchmark::State& state)
{
    const QString& html = fixture().mediaPage;
    for (auto _ : state) {
        QTextDocument document;
        document.setHtml(html);
        benchmark::DoNotOptimize(document.characterCount());
    }
    state.counters["bytes"] = double(html.toUtf8().size());
}
BENCHMARK(BM_QTextDocumentSetHtml_MediaPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EditorOpen_MediaPage(benchmark::State& state)
{
    Fixture& f = fixture();
    std::unique_ptr<RichTextEditor> editor = checkingEditor();
    editor->setAttachmentManager(f.attachments.get());
    editor->setCurrentPageId(f.pageId);
    for (auto _ : state) {
        // Opened as the pages window opens a page: its words checked, its thumbnails painted.
        editor->setHtml(f.mediaPage);
        benchmark::DoNotOptimize(editor->getCurrentEditor()->document()->characterCount());
    }
    state.counters["spell_checking"] = editor->isSpellCheckEnabled() ? 1 : 0;
}
BENCHMARK(BM_EditorOpen_MediaPage)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    // Ours over the baseline: the limit 2.0 is the ratio baseline/ours >= 0.5.
    reporter.addPair(
        "BM_Keystroke_SpellCheckOn/min_time:2.000", "BM_Keystroke_SpellCheckOff/min_time:2.000", 2.0);
    reporter.addPair(
        "BM_EditorOpen_MediaPage/iterations:5", "BM_QTextDocumentSetHtml_MediaPage/iterations:5", 2.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
