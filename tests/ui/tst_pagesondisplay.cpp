/*
 * Renders a page with a misspelled word, searches the picture for red pixel by pixel, and compares
 * where they lie with the place of the word. One test does this with an editor in its own process;
 * the others start the page session driver as a separate program on the Xvfb display and follow it
 * through the lines it prints, read by waitForLine(). Those processes share one session folder
 * below m_root, which is how the last run can find what the killed one wrote.
 */
#include "ui/pages/richtexteditor.h"
#include "ui/pages/spellcheckhighlighter.h"

#include "xvfbserver.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextEdit>
#include <QTest>

#include <algorithm>

namespace {

// Heading, list line and misspelled line become blocks 0, 1 and 2. The tests address the word
// "recieve" through block 2, so a paragraph added before it would shift that number.
const QString s_page = QStringLiteral("<h1>Weekly plan</h1><p>☐ buy bread</p><p>the recieve form</p>");

// Pure red (255, 0, 0) counts. (160, 100, 100) passes the first three limits but not the last,
// since red leads green by 60 and more than 90 is needed.
bool isRed(QRgb pixel)
{
    return qRed(pixel) > 150 && qGreen(pixel) < 110 && qBlue(pixel) < 110 && qRed(pixel) - qGreen(pixel) > 90;
}

// Every red pixel of the picture; false when one lies outside the area under the word
// (its caret rectangles, widened by a pixel each side and three below for the wave).
bool redOnlyUnder(const QImage& picture, const QRect& word, int* redPixels, QPoint* stray)
{
    // A word at 50,40 of 60 x 18 pixels allows the area at 49,40 of 62 x 21.
    const QRect allowed = word.adjusted(-1, 0, 1, 3);
    *redPixels = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (!isRed(picture.pixel(x, y))) {
                continue;
            }
            ++*redPixels;
            if (!allowed.contains(x, y)) {
                *stray = QPoint(x, y);
                // Stops at the first stray pixel, so the count covers the whole picture only when
                // the result is true.
                return false;
            }
        }
    }
    return true;
}

// Whether the spell checker has marked a word of the block.
bool hasSpellingMark(const QTextBlock& block)
{
    // A syntax highlighter puts its marks into the block's layout and not into the document's own
    // character formats, so they have to be looked up here.
    const QList<QTextLayout::FormatRange> ranges = block.layout()->formats();
    return std::any_of(ranges.cbegin(), ranges.cend(), [](const QTextLayout::FormatRange& range) {
        return range.format.underlineStyle() == QTextCharFormat::WaveUnderline;
    });
}

} // namespace

// Spelling marks and saved typing on a real display: the red wave under a misspelled word
// stays under that word (offscreen and under an X server of the test's own, whose screenshot
// is kept in the build tree), and a page typed with real key events survives a SIGKILL once
// auto-save has written it.
class TestPagesOnDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void offscreenUnderlineLiesUnderTheWord();
    void screenUnderlineLiesUnderTheWord();
    void typedPageSurvivesAKill();

private:
    QProcessEnvironment environment() const;
    // Reads until a line starting with prefix comes; its rest.
    static QString waitForLine(QProcess& process, const QString& prefix, int milliseconds, QByteArray* seen);

    QTemporaryDir m_root;
    XvfbServer m_xvfb;
    // Stays false where Xvfb is not installed, and the two tests that need a screen skip
    // themselves.
    bool m_haveDisplay = false;
};

void TestPagesOnDisplay::initTestCase()
{
    QVERIFY(m_root.isValid());
    if (XvfbServer::isInstalled()) {
        QString error;
        m_haveDisplay = m_xvfb.start(QSize(1024, 768), &error);
        // An installed Xvfb that does not start is a failure and not a reason to skip.
        QVERIFY2(m_haveDisplay, qPrintable(error));
    }
}

// The session folder is the same on each call, so a process started later sees the files of an
// earlier one.
QProcessEnvironment TestPagesOnDisplay::environment() const
{
    QProcessEnvironment env = ZirovaTest::isolatedEnvironment(m_root.filePath(QStringLiteral("session")));
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.displayName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

// Adds the output to seen and searches all of it again on each round, so a line that came earlier
// is still found and callers can print the whole output on failure. An empty result means that the
// time ran out, the process ended, or nothing followed the prefix.
QString TestPagesOnDisplay::waitForLine(
    QProcess& process, const QString& prefix, int milliseconds, QByteArray* seen)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        *seen += process.readAllStandardOutput();
        for (const QByteArray& line : seen->split('\n')) {
            if (line.startsWith(prefix.toUtf8())) {
                // The prefix is measured in characters and the line in bytes. The two agree for
                // plain ASCII prefixes such as "WORD ".
                return QString::fromUtf8(line.mid(prefix.size())).trimmed();
            }
        }
        // Looked at after the search, so the last lines of a process that has ended are still
        // found.
        if (process.state() == QProcess::NotRunning) {
            return QString();
        }
        process.waitForReadyRead(100);
    }
    return QString();
}

void TestPagesOnDisplay::offscreenUnderlineLiesUnderTheWord()
{
    RichTextEditor editor;
    editor.resize(700, 420);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.setHtml(s_page);
    // The highlighter is not there at once, and its marks come later still, so each is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(editor.spellHighlighter(), 20000);
    QTextEdit* text = editor.getCurrentEditor();
    QTRY_VERIFY_WITH_TIMEOUT(hasSpellingMark(text->document()->findBlockByNumber(2)), 30000);
    const QTextBlock line = text->document()->findBlockByNumber(2);
    const int start = int(line.text().indexOf(QStringLiteral("recieve")));
    QTextCursor from(line);
    from.setPosition(line.position() + start);
    QTextCursor to(line);
    // Seven is the length of "recieve".
    to.setPosition(line.position() + start + 7);
    // The caret before the first letter and the caret behind the last one together span the word.
    const QRect word = text->cursorRect(from).united(text->cursorRect(to));
    // cursorRect() counts from the viewport's corner, so the viewport is what gets grabbed.
    const QImage picture = text->viewport()->grab().toImage();
    int red = 0;
    QPoint stray;
    QVERIFY2(redOnlyUnder(picture, word, &red, &stray),
        qPrintable(QStringLiteral("red pixel at %1,%2 outside %3,%4 %5x%6")
                       .arg(stray.x())
                       .arg(stray.y())
                       .arg(word.x())
                       .arg(word.y())
                       .arg(word.width())
                       .arg(word.height())));
    // redOnlyUnder() is also true for a picture without red, so the wave itself needs this check.
    QVERIFY2(red > 10, "the misspelled word is underlined");
    picture.save(
        QStringLiteral(ZIROVA_BINARY_DIR) + QStringLiteral("/test-artefacts/spelling-offscreen.png"));

    // With spell checking off there is no red at all.
    editor.setSpellCheckEnabled(false);
    // A null rectangle, once widened, still allows the first column of the top three rows, so the
    // count is compared with zero as well.
    QVERIFY(redOnlyUnder(text->viewport()->grab().toImage(), QRect(), &red, &stray));
    QCOMPARE(red, 0);
}

void TestPagesOnDisplay::screenUnderlineLiesUnderTheWord()
{
    if (!m_haveDisplay) {
        QSKIP("Needs Xvfb (package xvfb)");
    }
    const QString screenshot
        = QStringLiteral(ZIROVA_BINARY_DIR) + QStringLiteral("/test-artefacts/spelling-xvfb.png");
    QDir().mkpath(QFileInfo(screenshot).absolutePath());
    // A picture left by an earlier run must not pass for this one.
    QFile::remove(screenshot);
    QProcess driver;
    driver.setProcessEnvironment(environment());
    driver.start(QStringLiteral(ZIROVA_PAGE_SESSION_DRIVER), { QStringLiteral("screenshot"), screenshot });
    QVERIFY(driver.waitForStarted(10000));
    QByteArray seen;
    const QStringList word
        = waitForLine(driver, QStringLiteral("WORD "), 120000, &seen).split(QLatin1Char(' '));
    // The line carries x, y, width and height. An empty answer splits into one empty part and
    // fails here.
    QVERIFY2(word.size() == 4, seen.constData());
    QVERIFY(driver.waitForFinished(60000));
    seen += driver.readAllStandardOutput();
    QVERIFY2(seen.contains("SAVED"), seen.constData());
    const QImage picture(screenshot);
    QVERIFY(!picture.isNull());
    const QRect rect(word.at(0).toInt(), word.at(1).toInt(), word.at(2).toInt(), word.at(3).toInt());
    int red = 0;
    QPoint stray;
    QVERIFY2(redOnlyUnder(picture, rect, &red, &stray),
        qPrintable(QStringLiteral("red pixel at %1,%2 outside the word").arg(stray.x()).arg(stray.y())));
    QVERIFY2(red > 10, "the misspelled word is underlined on the screen");
}

void TestPagesOnDisplay::typedPageSurvivesAKill()
{
    if (!m_haveDisplay || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        QSKIP("Needs Xvfb and xdotool (packages xvfb, xdotool)");
    }
    const QString typed = QStringLiteral("typed before the crash");
    QProcess session;
    session.setProcessEnvironment(environment());
    session.start(
        QStringLiteral(ZIROVA_PAGE_SESSION_DRIVER), { QStringLiteral("type"), QStringLiteral("page_crash") });
    QVERIFY(session.waitForStarted(10000));
    QByteArray seen;
    const QString file = waitForLine(session, QStringLiteral("READY "), 120000, &seen);
    QVERIFY2(!file.isEmpty(), seen.constData());

    // Real key events from the X server into the focused text area.
    QProcess xdotool;
    // xdotool keeps the normal environment apart from the display, which points it at the test's
    // own X server.
    QProcessEnvironment display = QProcessEnvironment::systemEnvironment();
    display.insert(QStringLiteral("DISPLAY"), m_xvfb.displayName());
    xdotool.setProcessEnvironment(display);
    // The typed text starts with a blank, which separates it from the "Start:" that the page
    // already holds.
    xdotool.start(QStringLiteral("xdotool"),
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
            QLatin1Char(' ') + typed });
    QVERIFY(xdotool.waitForFinished(60000));
    QCOMPARE(xdotool.exitCode(), 0);

    // Auto-save writes after a pause; then the process dies without any chance to save.
    QTRY_VERIFY_WITH_TIMEOUT(ZirovaTest::readFileBytes(file).contains(typed.toUtf8()), 60000);
    // kill() sends SIGKILL on Unix, so no closing code runs in the process. It comes after the
    // file was seen to hold the text, so this tests what auto-save wrote.
    session.kill();
    QVERIFY(session.waitForFinished(10000));
    QCOMPARE(session.exitStatus(), QProcess::CrashExit);

    QProcess again;
    again.setProcessEnvironment(environment());
    again.start(
        QStringLiteral(ZIROVA_PAGE_SESSION_DRIVER), { QStringLiteral("show"), QStringLiteral("page_crash") });
    QVERIFY(again.waitForStarted(10000));
    QByteArray shown;
    const QString text = waitForLine(again, QStringLiteral("TEXT:"), 120000, &shown);
    again.waitForFinished(60000);
    // The second process reads the page back, so the text must be loadable and not merely present
    // in the file.
    QCOMPARE(text, QStringLiteral("Start: ") + typed);
}

ZIROVA_TEST_GUI_MAIN(TestPagesOnDisplay)
#include "tst_pagesondisplay.moc"
