/*
 * Applies character, paragraph, list, table and link formatting to the page's document, and
 * mirrors the format at the cursor back into the toolbar. Commands check for edit mode first, then
 * work on a copy of the text area's cursor; where the selection or typing format must carry on,
 * that copy is handed back with setTextCursor. The header sizes in one table serve both
 * directions: applying a header and deciding which header button is ticked. Toolbar actions and
 * the text area are used without null checks, so the editor must be fully set up before any
 * command or update runs.
 */
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include <QAction>
#include <QFontComboBox>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>

#include <cmath>

namespace {

// The look of one header level. The table below is indexed by level minus 1, so its order is part
// of the contract with applyHeader and updateFormatActions.
struct HeaderStyle
{
    qreal pointSize;
    qreal topMargin;
    qreal bottomMargin;
};

// Headers 1 to 5.
const HeaderStyle s_headers[5] = {
    { 24.0, 12.0, 8.0 },
    { 20.0, 10.0, 6.0 },
    { 16.0, 8.0, 4.0 },
    { 14.0, 6.0, 3.0 },
    { 12.0, 4.0, 2.0 },
};

// A format that sets no weight counts as normal, 400, so callers can compare the result with 700
// directly.
int weightOf(const QTextCharFormat& format)
{
    return format.hasProperty(QTextFormat::FontWeight) ? format.fontWeight() : 400;
}

// Takes the first family named by the format. Text without an explicit family falls back to the
// text area's current font, so the result can go straight into bodyTextFormat.
QString familyOf(const QTextCharFormat& format, const QTextEdit* textArea)
{
    const QStringList families = format.fontFamilies().toStringList();
    return families.isEmpty() ? textArea->currentFont().family() : families.first();
}

// The paragraph's format without heading level or margins, and the normal text format on it.
void resetToNormalText(QTextCursor& cursor, QTextEdit* textArea, bool mergeBlock)
{
    // Read before anything is changed: the family is the one property taken over from the current
    // text.
    const QTextCharFormat text = RichTextEditor::bodyTextFormat(familyOf(cursor.charFormat(), textArea));
    // When merging, the format starts empty and carries just the three properties set below, so
    // each selected paragraph keeps its own alignment, indent and list. Otherwise the paragraph's
    // full format is edited and written back.
    QTextBlockFormat block = mergeBlock ? QTextBlockFormat() : cursor.blockFormat();
    // Zeros are set explicitly because a merge overrides only the properties it contains: a header
    // 1 top margin of 12 would survive if it were left unset here.
    block.setHeadingLevel(0);
    block.setTopMargin(0.0);
    block.setBottomMargin(0.0);
    if (mergeBlock) {
        cursor.mergeBlockFormat(block);
    } else {
        cursor.setBlockFormat(block);
    }
    // The block's character format covers a paragraph without text; the merge below covers
    // selected text or, without a selection, the cursor's own format.
    cursor.setBlockCharFormat(text);
    cursor.mergeCharFormat(text);
    textArea->setTextCursor(cursor);
    // Must follow setTextCursor, because it acts on the widget's own cursor, which that call
    // replaces.
    textArea->setCurrentCharFormat(text);
}

// An empty or heading-like paragraph becomes plain body text before it turns into a list item.
void normalizeBlockForNewList(QTextCursor& cursor, QTextEdit* textArea)
{
    // Ordinary text is left as it is. A blank paragraph is reset even when it doesn't look like a
    // heading, so leftover formats don't reach the new list item.
    if (!cursor.block().text().trimmed().isEmpty()
        && !RichTextEditor::looksLikeHeading(cursor.blockFormat(), cursor.charFormat())) {
        return;
    }
    resetToNormalText(cursor, textArea, false);
}

// One step in one of two closed cycles: disc, circle, square for bullets, and decimal, lower
// alpha, lower roman, upper alpha, upper roman for numbers. A bullet list therefore never turns
// into a numbered one by indenting. Other styles come back unchanged.
QTextListFormat::Style deeperStyle(QTextListFormat::Style style)
{
    switch (style) {
    case QTextListFormat::ListDisc:
        return QTextListFormat::ListCircle;
    case QTextListFormat::ListCircle:
        return QTextListFormat::ListSquare;
    case QTextListFormat::ListSquare:
        return QTextListFormat::ListDisc;
    case QTextListFormat::ListDecimal:
        return QTextListFormat::ListLowerAlpha;
    case QTextListFormat::ListLowerAlpha:
        return QTextListFormat::ListLowerRoman;
    case QTextListFormat::ListLowerRoman:
        return QTextListFormat::ListUpperAlpha;
    case QTextListFormat::ListUpperAlpha:
        return QTextListFormat::ListUpperRoman;
    case QTextListFormat::ListUpperRoman:
        return QTextListFormat::ListDecimal;
    default:
        return style;
    }
}

// Finds the style whose deeper style is the given one by trying each candidate, so a change to
// deeperStyle carries over here. Qt's list styles are negative numbers, from upper roman at -8 up
// to disc at -1, which is why the loop counts upwards. For circle, the match is disc.
QTextListFormat::Style outerStyle(QTextListFormat::Style style)
{
    // The inverse of the deeper cycle.
    for (int value = QTextListFormat::ListUpperRoman; value <= QTextListFormat::ListDisc; ++value) {
        const auto candidate = QTextListFormat::Style(value);
        if (deeperStyle(candidate) == style && candidate != style) {
            return candidate;
        }
    }
    // Reached by a style outside both cycles, such as an undefined one.
    return style;
}

} // namespace

QTextCharFormat RichTextEditor::bodyTextFormat(const QString& family)
{
    // Underline, strikeout and colours are left unset, so merging this format does not touch them.
    QTextCharFormat format;
    format.setFontFamilies({ family });
    format.setFontPointSize(12.0);
    format.setFontWeight(400);
    format.setFontItalic(false);
    format.setVerticalAlignment(QTextCharFormat::AlignNormal);
    return format;
}

bool RichTextEditor::looksLikeHeading(const QTextBlockFormat& block, const QTextCharFormat& text)
{
    // Header 5 is 12 points, below the text limit, so it is recognised by its level or margins
    // alone. Bold 14 point text counts as a heading even without them; bold 12 point text does
    // not.
    return block.headingLevel() > 0 || block.topMargin() > 0 || block.bottomMargin() > 0
        || (text.hasProperty(QTextFormat::FontWeight) && text.fontWeight() == 700
            && text.fontPointSize() > 12.5);
}

// ---- character toggles ----

void RichTextEditor::setCharacterToggle(QAction* action, int property, const QVariant& onValue,
    const QVariant& offValue, bool currentlyOn, bool enabled)
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    QTextCharFormat format;
    // With a selection the requested state decides, so mixed text becomes uniform. Without one,
    // enabled is ignored and the state at the cursor is flipped.
    if (cursor.hasSelection()) {
        format.setProperty(property, enabled ? onValue : offValue);
    } else {
        format.setProperty(property, currentlyOn ? offValue : onValue);
        // The button is set to match the flipped state; blocking its signals keeps this from
        // running the toggle again.
        const QSignalBlocker blocker(action);
        action->setChecked(!currentlyOn);
    }
    // Without a selection the merge changes only the format held by this cursor copy. Handing the
    // copy back makes it apply to the text typed next.
    cursor.mergeCharFormat(format);
    m_textArea->setTextCursor(cursor);
}

void RichTextEditor::setBold(bool enabled)
{
    const QTextCharFormat current = m_textArea->textCursor().charFormat();
    // Only a weight of exactly 700 counts as bold: at a bare cursor in text of weight 600, this
    // call switches to 700 rather than to 400.
    setCharacterToggle(m_boldAction, QTextFormat::FontWeight, 700, 400, weightOf(current) == 700, enabled);
}

void RichTextEditor::setItalic(bool enabled)
{
    const QTextCharFormat current = m_textArea->textCursor().charFormat();
    setCharacterToggle(m_italicAction, QTextFormat::FontItalic, true, false, current.fontItalic(), enabled);
}

void RichTextEditor::setUnderline(bool enabled)
{
    const QTextCharFormat current = m_textArea->textCursor().charFormat();
    // Sets the underline style, the property fontUnderline() reads; that is true only for a single
    // underline.
    setCharacterToggle(m_underlineAction, QTextFormat::TextUnderlineStyle,
        int(QTextCharFormat::SingleUnderline), int(QTextCharFormat::NoUnderline), current.fontUnderline(),
        enabled);
}

void RichTextEditor::setStrikethrough(bool enabled)
{
    const QTextCharFormat current = m_textArea->textCursor().charFormat();
    setCharacterToggle(
        m_strikethroughAction, QTextFormat::FontStrikeOut, true, false, current.fontStrikeOut(), enabled);
}

// ---- headers and normal text ----

void RichTextEditor::applyHeader(int level)
{
    if (!isEditable()) {
        return;
    }
    // The level must be 1 to 5, as it is not checked here. Level 2 reads entry 1: 20 points, with
    // margins of 10 above and 6 below.
    const HeaderStyle& style = s_headers[level - 1];
    QTextCursor cursor = m_textArea->textCursor();
    QTextBlockFormat block;
    block.setHeadingLevel(level);
    block.setTopMargin(style.topMargin);
    block.setBottomMargin(style.bottomMargin);
    QTextCharFormat text;
    text.setFontPointSize(style.pointSize);
    text.setFontWeight(700);
    // The block format applies to whole paragraphs, while the character format applies to the
    // selection or to what is typed next.
    cursor.mergeBlockFormat(block);
    cursor.mergeCharFormat(text);
    m_textArea->setTextCursor(cursor);
    m_textArea->setCurrentCharFormat(text);
}

void RichTextEditor::setHeader1()
{
    applyHeader(1);
}

void RichTextEditor::setHeader2()
{
    applyHeader(2);
}

void RichTextEditor::setHeader3()
{
    applyHeader(3);
}

void RichTextEditor::setHeader4()
{
    applyHeader(4);
}

void RichTextEditor::setHeader5()
{
    applyHeader(5);
}

void RichTextEditor::setNormalText()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    // Merging lets a selection over several paragraphs lose its headings while each keeps its own
    // alignment and indent.
    resetToNormalText(cursor, m_textArea, true);
}

// ---- font, size, colours, alignment ----

void RichTextEditor::setFontFamily(const QString& family)
{
    if (!isEditable()) {
        return;
    }
    // Holds the family alone, so the merge leaves size, weight and colour of the selected text as
    // they are.
    QTextCharFormat format;
    format.setFontFamilies({ family });
    m_textArea->textCursor().mergeCharFormat(format);
}

void RichTextEditor::setFontSize(int size)
{
    if (!isEditable()) {
        return;
    }
    QTextCharFormat format;
    format.setFontPointSize(qreal(size));
    m_textArea->textCursor().mergeCharFormat(format);
}

void RichTextEditor::setTextColor()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    QColor initial = cursor.charFormat().foreground().color();
    if (!initial.isValid()) {
        initial = Qt::black;
    }
    const QColor chosen = prompts().color(initial, this, tr("Select Text Color"));
    // An invalid colour ends the command with the text unchanged.
    if (!chosen.isValid()) {
        return;
    }
    QTextCharFormat format;
    format.setForeground(QBrush(chosen));
    cursor.mergeCharFormat(format);
    m_textArea->setTextCursor(cursor);
    // With a selection, setCurrentCharFormat would replace the selected text's whole format by one
    // holding only the colour, undoing what the merge preserved.
    if (!cursor.hasSelection()) {
        m_textArea->setCurrentCharFormat(format);
    }
}

void RichTextEditor::setBackgroundColor()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    QColor initial = cursor.charFormat().background().color();
    if (!initial.isValid() || initial == QColor(Qt::transparent)) {
        initial = Qt::white;
    }
    const QColor chosen = prompts().color(initial, this, tr("Select Background Color"));
    if (!chosen.isValid()) {
        return;
    }
    QTextCharFormat format;
    format.setBackground(QBrush(chosen));
    cursor.mergeCharFormat(format);
    m_textArea->setTextCursor(cursor);
    // Same guard as for the text colour: the selection has its background from the merge and must
    // keep its other properties.
    if (!cursor.hasSelection()) {
        m_textArea->setCurrentCharFormat(format);
    }
}

void RichTextEditor::setAlignLeft()
{
    if (isEditable()) {
        m_textArea->setAlignment(Qt::AlignLeft);
    }
}

void RichTextEditor::setAlignCenter()
{
    if (isEditable()) {
        m_textArea->setAlignment(Qt::AlignCenter);
    }
}

void RichTextEditor::setAlignRight()
{
    if (isEditable()) {
        m_textArea->setAlignment(Qt::AlignRight);
    }
}

void RichTextEditor::setAlignJustify()
{
    if (isEditable()) {
        m_textArea->setAlignment(Qt::AlignJustify);
    }
}

// ---- toolbar state ----

void RichTextEditor::updateFormatActions()
{
    const QTextCharFormat format = m_textArea->textCursor().charFormat();
    const Qt::Alignment alignment = m_textArea->alignment();
    m_alignLeftAction->setChecked(alignment & Qt::AlignLeft);
    // AlignCenter also contains a vertical flag, so only the horizontal part is tested.
    m_alignCenterAction->setChecked(alignment & Qt::AlignHCenter);
    m_alignRightAction->setChecked(alignment & Qt::AlignRight);
    m_alignJustifyAction->setChecked(alignment & Qt::AlignJustify);

    const qreal size = format.fontPointSize();
    const bool bold = weightOf(format) == 700;
    for (int i = 0; i < m_headerActions.size(); ++i) {
        // Entry i belongs to header i + 1, so the header actions must be in level order and at
        // most five. The windows of half a point either way cannot overlap, as sizes are at least
        // 2 apart: bold 14.4 ticks header 4, bold 15 ticks none.
        const qreal target = s_headers[i].pointSize;
        const QSignalBlocker blocker(m_headerActions.at(i));
        m_headerActions.at(i)->setChecked(bold && size >= target - 0.5 && size <= target + 0.5);
    }
}

void RichTextEditor::onCurrentCharFormatChanged(const QTextCharFormat& format)
{
    // The controls are only being made to show the format, so their signals are held back until
    // the method returns; otherwise showing a format could apply it to the text.
    const QSignalBlocker bold(m_boldAction);
    const QSignalBlocker italic(m_italicAction);
    const QSignalBlocker underline(m_underlineAction);
    const QSignalBlocker strike(m_strikethroughAction);
    const QSignalBlocker font(m_fontChooser);
    const QSignalBlocker size(m_sizeChooser);
    m_boldAction->setChecked(format.hasProperty(QTextFormat::FontWeight) && format.fontWeight() == 700);
    m_italicAction->setChecked(format.fontItalic());
    m_underlineAction->setChecked(format.fontUnderline());
    m_strikethroughAction->setChecked(format.fontStrikeOut());
    const QStringList families = format.fontFamilies().toStringList();
    // Without a named family the chooser keeps showing the previous font.
    if (!families.isEmpty()) {
        m_fontChooser->setCurrentFont(QFont(families.first()));
    }
    // The size comes from the format, else from the text area's font, else it is 12. A font sized
    // in pixels reports a point size of -1 and so ends at 12. Fractions are rounded for the spin
    // box: 13.5 shows as 14.
    int points = 12;
    if (format.fontPointSize() > 0) {
        points = int(std::lround(format.fontPointSize()));
    } else if (m_textArea->currentFont().pointSizeF() > 0) {
        points = int(std::lround(m_textArea->currentFont().pointSizeF()));
    }
    m_sizeChooser->setValue(points);
}

// ---- lists and indentation ----

void RichTextEditor::insertList()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    // Must come first: insertList opens a new paragraph that inherits the current formats, so a
    // heading's size and margins would otherwise pass into the item.
    normalizeBlockForNewList(cursor, m_textArea);
    cursor.insertList(QTextListFormat::ListDisc);
    m_textArea->setTextCursor(cursor);
}

void RichTextEditor::insertNumberedList()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    normalizeBlockForNewList(cursor, m_textArea);
    cursor.insertList(QTextListFormat::ListDecimal);
    m_textArea->setTextCursor(cursor);
}

void RichTextEditor::increaseIndent()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    if (QTextList* list = cursor.currentList()) {
        QTextListFormat format = list->format();
        format.setIndent(format.indent() + 1);
        format.setStyle(deeperStyle(format.style()));
        // A new list is created for this paragraph instead of changing the existing one, whose
        // format is shared by its other items and would move them too. A disc item at indent 1
        // becomes a circle item at indent 2.
        cursor.createList(format);
        return;
    }
    QTextBlockFormat block = cursor.blockFormat();
    block.setIndent(block.indent() + 1);
    cursor.setBlockFormat(block);
}

void RichTextEditor::decreaseIndent()
{
    if (!isEditable()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    if (QTextList* list = cursor.currentList()) {
        QTextListFormat format = list->format();
        // Items at indent 2 or deeper move out one level, again into a list of their own: lower
        // alpha at indent 2 becomes decimal at indent 1. At indent 1 there is no outer level, so
        // the code below takes the paragraph out of the list.
        if (format.indent() >= 2) {
            format.setIndent(format.indent() - 1);
            format.setStyle(outerStyle(format.style()));
            cursor.createList(format);
            return;
        }
        QTextBlockFormat own = cursor.blockFormat();
        own.setIndent(0);
        cursor.setBlockFormat(own);
        // A fresh format takes the paragraph out of the list.
        QTextBlockFormat fresh;
        fresh.setIndent(0);
        cursor.setBlockFormat(fresh);
        // Covers a paragraph that still reports a list after its format was replaced.
        if (QTextList* stale = cursor.currentList()) {
            stale->remove(cursor.block());
        }
        return;
    }
    QTextBlockFormat block = cursor.blockFormat();
    // The indent never goes below 0; a paragraph already there is left alone.
    if (block.indent() > 0) {
        block.setIndent(block.indent() - 1);
        cursor.setBlockFormat(block);
    }
}

// ---- tables, links, rules ----

void RichTextEditor::insertTable()
{
    if (!isEditable()) {
        return;
    }
    bool accepted = false;
    // Both prompts are given a lower limit of 1, which the jump to cell (0, 0) at the end relies
    // on. Cancelling either one leaves the document unchanged.
    const int rows = prompts().integer(this, tr("Insert Table"), tr("Rows:"), 3, 1, 20, &accepted);
    if (!accepted) {
        return;
    }
    const int columns = prompts().integer(this, tr("Insert Table"), tr("Columns:"), 3, 1, 10, &accepted);
    if (!accepted) {
        return;
    }
    QTextTableFormat tableFormat;
    tableFormat.setBorder(1.0);
    tableFormat.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    tableFormat.setBorderBrush(QBrush(Qt::black));
    tableFormat.setCellPadding(8.0);
    tableFormat.setCellSpacing(2.0);
    tableFormat.setBackground(QBrush(Qt::white));
    tableFormat.setWidth(QTextLength(QTextLength::PercentageLength, 100));

    QTextTableCellFormat cellFormat;
    cellFormat.setBackground(QBrush(Qt::white));
    cellFormat.setPadding(6.0);
    cellFormat.setBorder(1.0);
    cellFormat.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    cellFormat.setBorderBrush(QBrush(Qt::black));
    QTextCharFormat cellText;
    cellText.setFontFamilies({ QStringLiteral("Arial") });
    cellText.setFontPointSize(12.0);
    // The cells are painted white whatever the palette, so the text colour is set to black
    // explicitly.
    cellText.setForeground(QBrush(Qt::black));

    QTextCursor cursor = m_textArea->textCursor();
    QTextTable* table = cursor.insertTable(rows, columns, tableFormat);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            QTextTableCell cell = table->cellAt(row, column);
            cell.setFormat(cellFormat);
            QTextCursor cellCursor = cell.firstCursorPosition();
            // The space carries the font, size and colour into the cell. At the start of a
            // paragraph with text, Qt takes the typing format from the character that follows, so
            // text typed in front of the space looks the same.
            cellCursor.insertText(QStringLiteral(" "), cellText);
        }
    }
    m_textArea->setTextCursor(table->cellAt(0, 0).firstCursorPosition());
}

void RichTextEditor::insertLink()
{
    if (!isEditable()) {
        return;
    }
    bool accepted = false;
    const QString url = prompts().textWithDefault(this, tr("Insert Link"), tr("URL:"), QString(), &accepted);
    if (!accepted || url.isEmpty()) {
        return;
    }
    // The address is offered as the link text, so accepting it unchanged shows the address itself.
    // An empty answer to either prompt inserts nothing.
    const QString text = prompts().textWithDefault(this, tr("Insert Link"), tr("Link Text:"), url, &accepted);
    if (!accepted || text.isEmpty()) {
        return;
    }
    QTextCharFormat link;
    link.setAnchor(true);
    link.setAnchorHref(url);
    // The anchor properties don't change the look, so the blue and the underline are set as
    // ordinary formatting.
    link.setForeground(QBrush(QColor(0, 0, 255)));
    link.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    m_textArea->textCursor().insertText(text, link);
}

void RichTextEditor::insertHorizontalRule()
{
    if (isEditable()) {
        // Qt's HTML import turns this into a paragraph property that draws the line, not into a
        // character in the text.
        m_textArea->textCursor().insertHtml(QStringLiteral("<hr>"));
    }
}
