/*
 * Turns keystrokes and clicks in m_textArea into lists, headers, tick boxes, bold, italic and page
 * links, and pastes clipboard content. eventFilter gets an event before the text area does:
 * returning true consumes it, returning false lets the text area handle it. Space is dealt with at
 * once because a marker replaces it, whereas an asterisk must first land in the text, where
 * handleInlineMarkdownFormatting reads it back. Both click routes end in toggleCheckboxAt.
 * applySpaceMarker and pasteImage do not test isEditable() themselves; their callers here do so
 * first.
 */
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/richtexteditor.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

namespace {

// Each of the two is a single QChar, so swapping one for the other keeps the text length and the
// positions after it.
const QChar s_unchecked(0x2610);
const QChar s_checked(0x2611);

} // namespace

// ---- keys and mouse events that reach the text area ----

bool RichTextEditor::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_textArea) {
        return QWidget::eventFilter(watched, event);
    }
    // A read-only page passes everything on: its own handling changes nothing.
    if (!isEditable()) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool inList = m_textArea->textCursor().currentList() != nullptr;
        // Tab is taken over only inside a list; elsewhere it falls through to the final return
        // false and the text area handles it.
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier) && inList) {
            increaseIndent();
            return true;
        }
        if ((key->key() == Qt::Key_Backtab
                || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier)))
            && inList) {
            decreaseIndent();
            return true;
        }
        if (key->key() == Qt::Key_Space) {
            // True drops the typed space, since the marker has been replaced; false lets it be
            // inserted as usual.
            return applySpaceMarker();
        }
        // Either test is enough: the text catches layouts that report another key code for the
        // asterisk.
        if (key->key() == Qt::Key_Asterisk || key->text() == QLatin1String("*")) {
            // After the key is processed, so the typed asterisk is in the text.
            QTimer::singleShot(0, this, &RichTextEditor::handleInlineMarkdownFormatting);
        }
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool rightPress
            = event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::RightButton;
        const bool leftRelease
            = event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton;
        // The right button acts on its press and the left on its release. The other half of each
        // click passes through, so one click toggles a box once, not twice.
        if (rightPress) {
            qDebug() << "Right mouse button press detected at position:" << mouse->position();
        } else if (leftRelease) {
            qDebug() << "Left mouse button release detected at position:" << mouse->position();
        } else {
            return false;
        }
        qDebug() << "Processing checkbox click for button:" << (leftRelease ? "Left" : "Right");
        return toggleCheckboxAt(mouse->position().toPoint());
    }
    return QWidget::eventFilter(watched, event);
}

// Compares the whole trimmed line with the markers, so "##" followed by Space becomes a header
// while "## a" does not match, wherever the cursor stands in the line. Returns false with the text
// untouched when nothing matches.
bool RichTextEditor::applySpaceMarker()
{
    struct Marker
    {
        const char* text;
        int header; // 1..5, 0 for the others
        qreal pointSize;
    };
    static const Marker markers[] = { { "#", 1, 24 }, { "##", 2, 20 }, { "###", 3, 16 }, { "####", 4, 14 },
        { "#####", 5, 12 }, { "[]", 0, 0 }, { "*", 0, 0 }, { "-", 0, 0 } };
    QTextCursor cursor = m_textArea->textCursor();
    const QString line = cursor.block().text().trimmed();
    const Marker* found = nullptr;
    for (const Marker& marker : markers) {
        if (line == QLatin1String(marker.text)) {
            found = &marker;
            break;
        }
    }
    if (!found) {
        return false;
    }
    // Only the characters of this line go; the line itself and its neighbours stay.
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (found->header > 0) {
        // applyHeader and insertList take no position, so the text area must hold the cursor on
        // the emptied line before they are called.
        m_textArea->setTextCursor(cursor);
        applyHeader(found->header);
        // The line is empty now and has no characters to carry a format, so size and weight are
        // set for what is typed next: "###" gives 16 points at weight 700.
        QTextCharFormat typing;
        typing.setFontPointSize(found->pointSize);
        typing.setFontWeight(700);
        m_textArea->setCurrentCharFormat(typing);
    } else if (line == QLatin1String("[]")) {
        // The typed space is consumed by the caller, so the box brings its own.
        cursor.insertText(QString(s_unchecked) + QLatin1Char(' '), cursor.charFormat());
        m_textArea->setTextCursor(cursor);
    } else {
        m_textArea->setTextCursor(cursor);
        insertList();
    }
    return true;
}

// ---- inline Markdown ----

void RichTextEditor::handleInlineMarkdownFormatting()
{
    // Tested again because this runs from a timer, after the key event is over, and the page may
    // have changed state since.
    if (!isEditable()) {
        return;
    }
    const QTextCursor cursor = m_textArea->textCursor();
    const QString text = cursor.block().text();
    const int blockStart = cursor.block().position();
    const int i = cursor.positionInBlock();
    // Replaces everything from the opening mark up to the cursor, both marks included, with the
    // inner text in one insertion. The inner text carries just the format given here.
    const auto replaceWith = [&](int open, const QString& inner, const QTextCharFormat& format) {
        QTextCursor range(m_textArea->document());
        range.setPosition(blockStart + open);
        range.setPosition(blockStart + i, QTextCursor::KeepAnchor);
        range.insertText(inner, format);
        m_textArea->setTextCursor(range);
    };
    // For "**ab**" with the cursor at the end, i is 6: the search for the opening pair starts at 2
    // and finds 0, and the inner text is mid(2, 2), "ab". Below i = 4 the start would be negative,
    // which lastIndexOf counts from the end of the text.
    if (i >= 2 && text.mid(i - 2, 2) == QLatin1String("**")) {
        // The opening pair must end before the closing pair begins ("***" alone is no pair).
        const int open = i >= 4 ? int(text.lastIndexOf(QLatin1String("**"), i - 4)) : -1;
        if (open < 0 || open + 2 > i - 2) {
            return;
        }
        QTextCharFormat bold;
        bold.setFontWeight(700);
        replaceWith(open, text.mid(open + 2, i - open - 4), bold);
        return;
    }
    if (i < 1 || text.at(i - 1) != QLatin1Char('*')) {
        return;
    }
    // For "*ab*", i is 4: the search starts at 2, just before the closing asterisk, and finds 0,
    // so the inner text is mid(1, 2), "ab".
    const int open = i >= 2 ? int(text.lastIndexOf(QLatin1Char('*'), i - 2)) : -1;
    if (open < 0 || open >= i - 1) {
        return;
    }
    // In "**ab*" the opening asterisk belongs to a pair: bold is still being typed, so the text
    // waits for its second closing asterisk.
    if (open > 0 && text.at(open - 1) == QLatin1Char('*')) {
        return;
    }
    if (i < text.size() && text.at(i) == QLatin1Char('*')) {
        return;
    }
    QTextCharFormat italic;
    italic.setFontItalic(true);
    replaceWith(open, text.mid(open + 1, i - open - 2), italic);
}

// ---- checkboxes ----

bool RichTextEditor::handleCheckboxClick(QMouseEvent* event)
{
    qDebug() << "RichTextEditor::handleCheckboxClick called with event at:" << event->position();
    return toggleCheckboxAt(event->position().toPoint());
}

bool RichTextEditor::toggleCheckboxAt(const QPoint& position)
{
    // Ticking a box edits the page: not in a page the user may only read.
    if (!isEditable()) {
        return false;
    }
    const QTextCursor clicked = m_textArea->cursorForPosition(position);
    const QTextBlock block = clicked.block();
    const QString text = block.text();
    qDebug() << "Block text:" << text;
    const int unchecked = int(text.indexOf(s_unchecked));
    const int checked = int(text.indexOf(s_checked));
    qDebug() << "Unchecked checkbox position:" << unchecked << "Checked checkbox position:" << checked;
    if (unchecked < 0 && checked < 0) {
        qDebug() << "No checkbox found in line";
        return false;
    }
    // Only one box per line is considered: the first unticked one, or the first ticked one when
    // none is unticked.
    const int index = unchecked >= 0 ? unchecked : checked;
    QTextCursor box(m_textArea->document());
    box.setPosition(block.position() + index);
    const QRect rect = m_textArea->cursorRect(box);
    const QPoint centre((rect.left() + rect.right()) / 2, (rect.top() + rect.bottom()) / 2);
    // Horizontal and vertical offsets are added: a click 20 pixels aside and 8 below counts as 28
    // and toggles, 25 and 6 makes 31 and does not.
    const int distance = std::abs(position.x() - centre.x()) + std::abs(position.y() - centre.y());
    qDebug() << "Checkbox character rect:" << rect << "Mouse click position:" << position
             << "Distance from checkbox center:" << distance;
    if (distance > 30) {
        qDebug() << "Click too far from checkbox (distance:" << distance << "pixels)";
        return false;
    }
    qDebug() << "Toggling checkbox!";
    box.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    if (unchecked >= 0) {
        qDebug() << "Changing unchecked to checked";
        box.insertText(QString(s_checked));
    } else {
        qDebug() << "Changing checked to unchecked";
        box.insertText(QString(s_unchecked));
    }
    return true;
}

// ---- page links ----

bool RichTextEditor::handlePageLinkClick(QMouseEvent* event)
{
    const QString href = m_textArea->anchorAt(event->position().toPoint());
    if (!href.startsWith(QLatin1String("zirova-page:"))) {
        return false;
    }
    // The prefix is 12 characters long; the slashes after it are optional, so "//abc" and "abc"
    // both give "abc".
    QString code = href.mid(12);
    if (code.startsWith(QLatin1String("//"))) {
        code = code.mid(2);
    }
    qDebug() << "[RichTextEditor] Page link clicked, share code:" << code;
    if (code.isEmpty()) {
        return false;
    }
    Q_EMIT pageLinkClicked(code);
    return true;
}

// ---- paste ----

bool RichTextEditor::pasteImage(const QImage& image, const char* logTag)
{
    const QString folder = imagesFolder();
    QDir().mkpath(folder);
    // The random part, 0 to 9998, makes a clash unlikely between two pastes in the same
    // millisecond.
    const QString path = folder
        + QStringLiteral("/clipboard_%1_%2.png")
              .arg(QDateTime::currentMSecsSinceEpoch())
              .arg(QRandomGenerator::global()->bounded(9999));
    // Saved before it is inserted, so a failed save leaves the document unchanged.
    if (!image.save(path, "PNG")) {
        qWarning() << logTag << "Failed to save clipboard image to:" << path;
        return false;
    }
    qDebug() << logTag << "Pasted clipboard image to:" << path;
    insertImageAtCursor(path, image.width(), image.height());
    return true;
}

void RichTextEditor::paste()
{
    if (!isEditable()) {
        return;
    }
    const QMimeData* data = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data && data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull()) {
            if (!pasteImage(image, "[RichTextEditor]")) {
                qWarning() << "[RichTextEditor] Failed to save clipboard image";
            }
            // A readable image ends the paste even when saving failed; only a null one falls
            // through to the ordinary paste.
            return;
        }
    }
    // The pasted range: images that came in with it get ids of their own.
    const QTextCursor before = m_textArea->textCursor();
    // With 100 characters and 10 to 15 selected, 95 remain after removal; if the paste leaves 102,
    // then 7 came in and the range is 10 to 17. This must be measured before pasting, which
    // replaces the selection.
    const int start = before.selectionStart();
    const int lengthAfterRemoval = m_textArea->document()->characterCount() - (before.selectionEnd() - start);
    m_textArea->paste();
    const int inserted = m_textArea->document()->characterCount() - lengthAfterRemoval;
    if (inserted > 0) {
        assignIdsToImagesIn(start, start + inserted);
    }
}
