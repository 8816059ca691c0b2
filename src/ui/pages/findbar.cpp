/*
 * Searches a QTextEdit for the typed text and says which match is current. The bar keeps no
 * position of its own: each match found becomes the text area's selection, and the next search
 * starts from there. Typing, Enter and the down button run findNext(), which tints the matches
 * afresh; the up button and Shift+Enter run findPrevious(), which leaves the tints alone. Both
 * wrap around once and hand a match they find to showMatch(), which numbers it by walking from the
 * top.
 */
#include "ui/pages/findbar.h"

#include "ui/icons/uiicons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// The tool tip is also the accessible name, since the button's own text is only an arrow or
// nothing.
QPushButton* barButton(
    const QString& text, const QString& toolTip, const QString& styleSheet, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setFixedSize(28, 28);
    button->setStyleSheet(styleSheet);
    return button;
}

} // namespace

FindBar::FindBar(QTextEdit* textArea, QWidget* parent)
    : QWidget(parent)
    , m_textArea(textArea)
{
    setStyleSheet(QStringLiteral("QWidget { background-color: #ecf0f1; border-top: 1px solid #bdc3c7; }"));
    setFixedHeight(36);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->setSpacing(6);

    auto* searchIcon = new QLabel(this);
    searchIcon->setObjectName(QStringLiteral("findIconLabel"));
    searchIcon->setPixmap(UiIcons::icon(UiIcons::Search).pixmap(16, 16));
    layout->addWidget(searchIcon);
    m_findField = new QLineEdit(this);
    m_findField->setPlaceholderText(tr("Find in page..."));
    m_findField->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid #bdc3c7; border-radius: 3px; padding: 4px 8px; "
                       "background-color: white; color: #2c3e50; font-size: 12px; }"));
    m_findField->setClearButtonEnabled(true);
    layout->addWidget(m_findField, 1);
    m_status = new QLabel(this);
    // The bar's QWidget style rule reaches its children too, so the label has to switch off the
    // border and background itself.
    m_status->setStyleSheet(
        QStringLiteral("QLabel { color: #566573; font-size: 11px; border: none; background: transparent; }"));
    layout->addWidget(m_status);
    const QString stepStyle = QStringLiteral(
        "QPushButton { background-color: #bdc3c7; border: none; border-radius: 3px; font-size: 12px; "
        "}QPushButton:hover { background-color: #95a5a6; }");
    QPushButton* previous
        = barButton(QStringLiteral("▲"), tr("Previous match (Shift+Enter)"), stepStyle, this);
    QPushButton* next = barButton(QStringLiteral("▼"), tr("Next match (Enter)"), stepStyle, this);
    QPushButton* close = barButton(QString(), tr("Close (Escape)"),
        QStringLiteral("QPushButton { background-color: transparent; border: none; font-size: 14px; color: "
                       "#7f8c8d; }QPushButton:hover { color: #e74c3c; }"),
        this);
    close->setIcon(UiIcons::icon(UiIcons::Close));
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(close);
    // Hidden explicitly, or Qt would show the bar together with its parent.
    hide();

    connect(m_findField, &QLineEdit::textChanged, this, &FindBar::findNext);
    connect(m_findField, &QLineEdit::returnPressed, this, &FindBar::findNext);
    connect(next, &QPushButton::clicked, this, &FindBar::findNext);
    connect(previous, &QPushButton::clicked, this, &FindBar::findPrevious);
    connect(close, &QPushButton::clicked, this, &FindBar::hideFindBar);

    // Owned by the parent, not the bar: the key must work while the bar is still hidden.
    m_findShortcut = new QShortcut(QKeySequence::Find, parent ? parent : this);
    m_findShortcut->setContext(Qt::WindowShortcut);
    connect(m_findShortcut, &QShortcut::activated, this, &FindBar::showFindBar);
    // Shortcuts whose parent is hidden do not fire: these two act only while the bar shows.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &FindBar::hideFindBar);
    // QLineEdit emits returnPressed for Shift+Enter as well; the shortcut takes the key first, so
    // the search does not step forwards.
    auto* backwards = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Return), m_findField);
    backwards->setContext(Qt::WindowShortcut);
    connect(backwards, &QShortcut::activated, this, &FindBar::findPrevious);
}

void FindBar::showFindBar()
{
    // The last search text is still in the field; selecting it lets typing replace it, while Enter
    // searches for it again. Selecting emits no textChanged, so opening the bar starts no search.
    show();
    m_findField->setFocus(Qt::OtherFocusReason);
    m_findField->selectAll();
}

void FindBar::hideFindBar()
{
    hide();
    m_status->clear();
    m_textArea->setExtraSelections({});
    m_textArea->setFocus(Qt::OtherFocusReason);
}

bool FindBar::hasSearchText()
{
    if (!m_findField->text().isEmpty()) {
        return true;
    }
    m_status->clear();
    m_textArea->setExtraSelections({});
    return false;
}

int FindBar::highlightAllMatches()
{
    QTextCharFormat tint;
    tint.setBackground(QColor(255, 255, 0, 100));
    QList<QTextEdit::ExtraSelection> highlights;
    const QTextDocument* document = m_textArea->document();
    QTextCursor match = document->find(m_findField->text(), 0);
    // Each search starts behind the previous match, so matches never overlap and the loop ends.
    // With no match the empty list still goes out and removes old tints.
    while (!match.isNull()) {
        highlights.append({ match, tint });
        match = document->find(m_findField->text(), match);
    }
    m_textArea->setExtraSelections(highlights);
    return int(highlights.size());
}

// With three matches and the second one current, firstEqual stops there with number 2 and total 2,
// so the caller must already know the full count. Without firstEqual the walk goes on and gives
// number 2, total 3.
void FindBar::countMatches(int start, bool firstEqual, int* number, int* total) const
{
    const QTextDocument* document = m_textArea->document();
    *number = 0;
    *total = 0;
    QTextCursor match = document->find(m_findField->text(), 0);
    while (!match.isNull()) {
        ++*total;
        if (match.selectionStart() == start) {
            *number = *total;
            if (firstEqual) {
                return;
            }
        }
        match = document->find(m_findField->text(), match);
    }
    // A search from the cursor can hit a match that the walk from the top steps over: in "aaa"
    // with the cursor after the first letter, "aa" is found at 1, but the walk knows only the one
    // at 0. The last number, here 1, is shown then.
    if (firstEqual && *number == 0) {
        *number = *total;
    }
}

void FindBar::showMatch(const QTextCursor& match, bool firstEqual, int total)
{
    m_textArea->setTextCursor(match);
    m_textArea->ensureCursorVisible();
    int number = 0;
    int walked = 0;
    countMatches(match.selectionStart(), firstEqual, &number, &walked);
    m_status->setText(tr("%1 of %2").arg(number).arg(total >= 0 ? total : walked));
}

void FindBar::findNext()
{
    if (!hasSearchText()) {
        return;
    }
    const int total = highlightAllMatches();
    const QString text = m_findField->text();
    const QTextDocument* document = m_textArea->document();
    // With a selection Qt searches on from its end, so repeated calls move from match to match.
    QTextCursor match = document->find(text, m_textArea->textCursor());
    if (match.isNull()) {
        match = document->find(text, 0);
    }
    if (match.isNull()) {
        m_status->setText(tr("No matches"));
        return;
    }
    showMatch(match, true, total);
}

void FindBar::findPrevious()
{
    if (!hasSearchText()) {
        return;
    }
    const QString text = m_findField->text();
    const QTextDocument* document = m_textArea->document();
    QTextCursor from = m_textArea->textCursor();
    // Collapsing to the start makes the search look before the current match. This cursor is a
    // copy; the visible one moves only in showMatch().
    if (from.hasSelection()) {
        from.setPosition(from.selectionStart());
    }
    QTextCursor match = document->find(text, from, QTextDocument::FindBackward);
    if (match.isNull()) {
        QTextCursor end(m_textArea->document());
        end.movePosition(QTextCursor::End);
        match = document->find(text, end, QTextDocument::FindBackward);
    }
    if (match.isNull()) {
        m_status->setText(tr("No matches"));
        return;
    }
    showMatch(match, false, -1);
}
