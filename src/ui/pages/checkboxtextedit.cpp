/*
 * A text edit that steps in before QTextEdit for clicks, Enter, embedded video pictures and pasted
 * data. Clicks, the context menu, image pastes and thumbnails are passed to the RichTextEditor set
 * through setParentEditor. Enter goes to QTextEdit first and the new paragraph's format is then
 * corrected. Pasted data is offered to a chain of special cases, and whatever none of them takes
 * falls through to the normal QTextEdit behaviour.
 */
#include "ui/pages/checkboxtextedit.h"

#include "content/pagesharehelper.h"
#include "ui/pages/richtexteditor.h"

#include <QContextMenuEvent>
#include <QDebug>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QUrl>

CheckboxTextEdit::CheckboxTextEdit(QWidget* parent)
    : QTextEdit(parent)
{ }

// Until this is called with an editor, clicks, the context menu, image pastes and video references
// get plain QTextEdit handling.
void CheckboxTextEdit::setParentEditor(RichTextEditor* editor)
{
    m_parentEditor = editor;
}

void CheckboxTextEdit::mousePressEvent(QMouseEvent* event)
{
    qDebug() << "CheckboxTextEdit mousePressEvent:" << event->button() << "at" << event->position();
    if (event->button() == Qt::LeftButton && m_parentEditor) {
        // Page links are tried before checkboxes. A click that either one handles does not reach
        // QTextEdit, so it neither moves the cursor nor starts a selection.
        if (m_parentEditor->handlePageLinkClick(event)) {
            return;
        }
        if (m_parentEditor->handleCheckboxClick(event)) {
            qDebug() << "Checkbox click handled, not calling parent";
            return;
        }
    }
    QTextEdit::mousePressEvent(event);
}

void CheckboxTextEdit::mouseReleaseEvent(QMouseEvent* event)
{
    qDebug() << "CheckboxTextEdit mouseReleaseEvent:" << event->button() << "at" << event->position();
    QTextEdit::mouseReleaseEvent(event);
}

void CheckboxTextEdit::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_parentEditor) {
        m_parentEditor->showImageContextMenu(event->pos());
        return;
    }
    QTextEdit::contextMenuEvent(event);
}

// ---- Enter ----

void CheckboxTextEdit::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, so that flag is masked out to treat both
    // keys alike. With Shift, Ctrl or Alt held, the key goes to QTextEdit unchanged.
    const Qt::KeyboardModifiers others = event->modifiers() & ~Qt::KeypadModifier;
    // A read-only page takes no Enter rules: they would edit it through cursors.
    if (!enter || others != Qt::NoModifier || isReadOnly()) {
        QTextEdit::keyPressEvent(event);
        return;
    }
    handleEnter(event);
}

// Lets QTextEdit split the paragraph, then sets the format of the new one according to where the
// cursor was: in a list, in a heading or in body text.
void CheckboxTextEdit::handleEnter(QKeyEvent* event)
{
    // All of this is read before the key press is passed on, since afterwards the cursor stands in
    // another paragraph with possibly another format.
    const QTextCursor before = textCursor();
    const QTextBlock block = before.block();
    const QTextCharFormat characters = before.charFormat();
    const QTextBlockFormat blockFormat = block.blockFormat();
    const bool inList = block.textList() != nullptr;
    const int blockNumber = block.blockNumber();
    const int position = before.position();
    const QStringList families = characters.fontFamilies().toStringList();
    const QString family = families.isEmpty() ? currentFont().family() : families.first();
    const bool heading = RichTextEditor::looksLikeHeading(blockFormat, characters);

    QTextEdit::keyPressEvent(event);
    QTextCursor after = textCursor();

    // Same paragraph and same position mean that QTextEdit did not act on the key, so the new
    // paragraph is inserted here. After a heading it gets body format, otherwise the current one.
    if (after.block().blockNumber() == blockNumber && after.position() == position) {
        QTextBlockFormat newBlock;
        QTextCharFormat newText;
        if (heading) {
            newBlock.setHeadingLevel(0);
            newText = RichTextEditor::bodyTextFormat(family);
        } else {
            newBlock = after.blockFormat();
            newText = after.charFormat();
            if (newText.fontPointSize() <= 0) {
                // A format without a point size reports 0 or less. The size from before the key
                // press is used then, or 12 if that is missing too: 14 stays 14, 0 becomes 12.
                newText.setFontPointSize(characters.fontPointSize() > 0 ? characters.fontPointSize() : 12);
            }
        }
        after.insertBlock(newBlock, newText);
        setTextCursor(after);
        setCurrentCharFormat(newText);
        return;
    }

    const QTextBlock newBlock = after.block();
    if (inList) {
        // Touches just a new, empty item that is still in a list; if Enter split an item in the
        // middle, the text carried over keeps its format.
        if (newBlock.isValid() && newBlock.textList() && newBlock.text().isEmpty()) {
            QTextBlockFormat format = after.blockFormat();
            format.setHeadingLevel(0);
            format.setTopMargin(0);
            format.setBottomMargin(0);
            // Starts from the format of the item above, so bold or colour carries on, while
            // superscript and subscript are dropped below.
            QTextCharFormat text = characters;
            text.setFontFamilies({ family });
            if (characters.fontPointSize() <= 0) {
                text.setFontPointSize(12);
            }
            text.setVerticalAlignment(QTextCharFormat::AlignNormal);
            after.setBlockFormat(format);
            after.setBlockCharFormat(text);
            after.mergeCharFormat(text);
            // The cursor in use is a copy, so it is handed back first. setCurrentCharFormat then
            // works on the widget's own cursor and sets the format of the next typed text.
            setTextCursor(after);
            setCurrentCharFormat(text);
        }
        return;
    }
    if (heading) {
        // Enter at the end of a heading gives an empty paragraph, which becomes body text. Enter
        // in the middle moves heading text down, and that part is left as it is.
        if (newBlock.isValid() && newBlock.text().isEmpty()) {
            QTextBlockFormat format = after.blockFormat();
            format.setHeadingLevel(0);
            format.setTopMargin(0);
            format.setBottomMargin(0);
            QTextCharFormat text = after.charFormat();
            text.merge(RichTextEditor::bodyTextFormat(family));
            // Groups the format changes so that undo reverts them in one step.
            after.beginEditBlock();
            after.setBlockFormat(format);
            after.setBlockCharFormat(text);
            after.mergeCharFormat(text);
            after.endEditBlock();
            setTextCursor(after);
            setCurrentCharFormat(text);
        }
        return;
    }
    // Plain paragraphs are corrected only when the new one has no point size; otherwise the format
    // QTextEdit carried over stands.
    if (after.charFormat().fontPointSize() <= 0) {
        QTextCharFormat text = after.charFormat();
        text.setFontFamilies({ family });
        text.setFontPointSize(characters.fontPointSize() > 0 ? characters.fontPointSize() : 12);
        text.setFontWeight(400);
        text.setFontItalic(false);
        text.setVerticalAlignment(QTextCharFormat::AlignNormal);
        after.mergeCharFormat(text);
        setTextCursor(after);
        setCurrentCharFormat(text);
    }
}

QVariant CheckboxTextEdit::loadResource(int type, const QUrl& name)
{
    const QString reference = name.toString();
    if (type == QTextDocument::ImageResource && reference.startsWith(QLatin1String("zirova-video://"))
        && m_parentEditor) {
        const QImage thumbnail = m_parentEditor->videoThumbnail(reference.mid(15));
        document()->addResource(type, name, thumbnail);
        return thumbnail;
    }
    return QTextEdit::loadResource(type, name);
}

// ---- pasting and dropping ----

bool CheckboxTextEdit::canInsertFromMimeData(const QMimeData* source) const
{
    // QTextEdit does not accept data that holds nothing but an image, so without this such a paste
    // would be refused before insertFromMimeData runs.
    return source->hasImage() || QTextEdit::canInsertFromMimeData(source);
}

void CheckboxTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (source->hasImage()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        // A picture that cannot be saved leaves the other forms of the data to paste.
        if (!image.isNull() && m_parentEditor && m_parentEditor->pasteImage(image, "[CheckboxTextEdit]")) {
            return;
        }
    }
    // The first helper to return true ends the paste. Each returns false before it has changed the
    // document, so the next one starts from an untouched text.
    if (insertPageLinkHtml(source) || insertShareCode(source) || insertLinesIntoList(source)) {
        return;
    }
    QTextEdit::insertFromMimeData(source);
}

// Takes HTML that contains a link to a shared page, in single or double quotes, and inserts the
// whole fragment with its formatting.
bool CheckboxTextEdit::insertPageLinkHtml(const QMimeData* source)
{
    static const QRegularExpression pageLinkRx(
        QStringLiteral("href\\s*=\\s*[\"']zirova-page:(ZN-PAGE:[^\"']+)[\"']"),
        QRegularExpression::CaseInsensitiveOption);
    if (!source->hasHtml() || !pageLinkRx.match(source->html()).hasMatch()) {
        return false;
    }
    QTextCursor cursor = textCursor();
    QTextCharFormat plain;
    plain.setFont(currentFont());
    cursor.insertHtml(source->html());
    // The space in plain format ends the link, so that text typed next does not become part of it.
    // insertShareCode does the same.
    cursor.insertText(QStringLiteral(" "), plain);
    setTextCursor(cursor);
    return true;
}

// Turns a pasted share code into a link styled like a button. The code must be the entire text
// apart from surrounding whitespace; a code inside a longer sentence is left to the normal paste.
bool CheckboxTextEdit::insertShareCode(const QMimeData* source)
{
    if (!source->hasText()) {
        return false;
    }
    const QString code = source->text().trimmed();
    if (!PageShareHelper::isPageShareCode(code)) {
        return false;
    }
    const std::optional<PageSharePayload> payload = PageShareHelper::parsePageShareCode(code);
    if (!payload) {
        return false;
    }
    qDebug() << "[CheckboxTextEdit] Intercepted ZN-PAGE paste, converting to button link"
             << "title:" << payload->title << "owner:" << payload->ownerName;
    // An empty title or owner name falls back to its id, so the link does not end up with a blank
    // label.
    const QString title = payload->title.isEmpty() ? payload->pageId : payload->title;
    const QString owner = payload->ownerName.isEmpty() ? payload->ownerId : payload->ownerName;
    QTextCharFormat link;
    link.setFont(currentFont());
    link.setFontWeight(700);
    link.setAnchor(true);
    // The link carries the full code, with the same zirova-page: prefix that insertPageLinkHtml
    // searches for.
    link.setAnchorHref(QStringLiteral("zirova-page:") + code);
    link.setForeground(QBrush(QColor(QStringLiteral("#ffffff"))));
    link.setBackground(QBrush(QColor(QStringLiteral("#8e44ad"))));
    QTextCharFormat plain;
    plain.setFont(currentFont());
    QTextCursor cursor = textCursor();
    // Passing both values in one arg call fills the places in a single pass, so a title that
    // itself contains "%2" is not altered by the owner's name.
    cursor.insertText(tr("%1 (from %2)").arg(title, owner), link);
    cursor.insertText(QStringLiteral(" "), plain);
    setTextCursor(cursor);
    return true;
}

bool CheckboxTextEdit::insertLinesIntoList(const QMimeData* source)
{
    // Strips a number with a dot or bracket, or a bullet followed by a space: "2) Milk" and "-
    // Milk" both become "Milk", while "-5" is kept because no space follows the sign.
    static const QRegularExpression listPrefix(QStringLiteral("^\\s*(?:\\d+[\\.\\)]\\s*|[-*+]\\s+)"));
    QTextCursor cursor = textCursor();
    QTextList* list = cursor.currentList();
    if (!source->hasText() || !list) {
        return false;
    }
    // Formatted text that is not a list goes back to QTextEdit, which keeps its formatting; this
    // method inserts plain lines and would lose it.
    if (source->hasHtml()) {
        const QString html = source->html();
        const bool listHtml = html.contains(QLatin1String("<ol"), Qt::CaseInsensitive)
            || html.contains(QLatin1String("<ul"), Qt::CaseInsensitive)
            || html.contains(QLatin1String("<li"), Qt::CaseInsensitive);
        if (!listHtml) {
            return false;
        }
    }
    const QStringList lines = source->text().split(QLatin1Char('\n'));
    // One edit block makes the whole paste a single undo step, however many items it adds.
    cursor.beginEditBlock();
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        line.remove(listPrefix);
        // The first line continues the item the cursor is in, and the later ones each open a new
        // item. Pasting "1. Tea" and "2. Milk" on two lines adds "Tea" to the current item and
        // "Milk" as the next, and the list supplies its own markers.
        if (i > 0) {
            cursor.insertBlock();
            list->add(cursor.block());
        }
        cursor.insertText(line);
    }
    cursor.endEditBlock();
    setTextCursor(cursor);
    return true;
}
