// The pages window and the editor on a real X display, for tests that type with real key
// events, kill the process, and photograph the screen. Run with QT_QPA_PLATFORM=xcb, DISPLAY
// and a HOME of the test's own.
//
//   pagesessiondriver type <pageId>          opens the page (made when missing) with the caret
//                                            at its end and prints "READY" and the page file;
//                                            then waits
//   pagesessiondriver show <pageId>          prints "TEXT:" and the page as the editor shows it
//   pagesessiondriver screenshot <png path>  shows a page with a heading, a checkbox line and a
//                                            misspelled word, prints "WORD x y width height"
//                                            (the word's caret rectangles, screen pixels),
//                                            saves the whole screen to the path, prints "SAVED"
#include "content/contentmanager.h"
#include "ui/pages/pageswindow.h"
#include "ui/pages/richtexteditor.h"
#include "ui/pages/spellcheckhighlighter.h"

#include <QApplication>
#include <QJsonArray>
#include <QScreen>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int typeSession(const QString& pageId, bool showOnly)
{
    ContentManager store;
    if (store.loadUserPageData(pageId).isEmpty()) {
        store.saveUserPage(pageId, QStringLiteral("Crash test"), QStringLiteral("<p>Start:</p>"),
            QStringLiteral("html"), QJsonArray());
    }
    PagesWindow window(&store);
    window.show();
    window.raise();
    window.activateWindow();
    if (!window.selectPage(pageId)) {
        say(QStringLiteral("NO_PAGE"));
        return 2;
    }
    if (showOnly) {
        say(QStringLiteral("TEXT:") + window.editor()->toPlainText().simplified());
        return 0;
    }
    QTextEdit* text = window.editor()->getCurrentEditor();
    const QString file = store.getPageFilePath(store.effectiveUserId(), pageId);
    QTimer::singleShot(300, &window, [&window, text, file] {
        window.activateWindow();
        text->setFocus(Qt::OtherFocusReason);
        text->moveCursor(QTextCursor::End);
        say(QStringLiteral("READY ") + file);
    });
    return QApplication::exec();
}

int screenshotSession(const QString& path)
{
    RichTextEditor editor;
    editor.setWindowFlags(Qt::FramelessWindowHint);
    editor.setGeometry(40, 40, 700, 420);
    editor.setHtml(QStringLiteral("<h1>Weekly plan</h1><p>☐ buy bread</p><p>the recieve form</p>"));
    editor.show();
    editor.raise();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &editor, [&] {
        if (!editor.spellHighlighter()) {
            return;
        }
        poll.stop();
        QTimer::singleShot(500, &editor, [&] {
            QTextEdit* text = editor.getCurrentEditor();
            const QTextBlock line = text->document()->findBlockByNumber(2);
            const int start = line.text().indexOf(QStringLiteral("recieve"));
            QTextCursor from(line);
            from.setPosition(line.position() + start);
            QTextCursor to(line);
            to.setPosition(line.position() + start + 7);
            const QRect first = text->cursorRect(from);
            const QRect last = text->cursorRect(to);
            const QPoint topLeft = text->viewport()->mapToGlobal(first.topLeft());
            const QPoint bottomRight = text->viewport()->mapToGlobal(last.bottomRight());
            say(QStringLiteral("WORD %1 %2 %3 %4")
                    .arg(topLeft.x())
                    .arg(topLeft.y())
                    .arg(bottomRight.x() - topLeft.x() + 1)
                    .arg(bottomRight.y() - topLeft.y() + 1));
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            say(screen.save(path) ? QStringLiteral("SAVED") : QStringLiteral("SAVE_FAILED"));
            QCoreApplication::quit();
        });
    });
    poll.start(50);
    QTimer::singleShot(30000, &editor, [] {
        say(QStringLiteral("NO_DICTIONARY"));
        QCoreApplication::exit(3);
    });
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString mode = arguments.value(1);
    if (mode == QLatin1String("type") || mode == QLatin1String("show")) {
        return typeSession(arguments.value(2), mode == QLatin1String("show"));
    }
    if (mode == QLatin1String("screenshot")) {
        return screenshotSession(arguments.value(2));
    }
    say(QStringLiteral("USAGE"));
    return 1;
}
