/*
 * Builds and runs the context menu of the text area. The click first settles the caret, and the
 * character there then decides between a video menu, a picture menu and the standard menu. On an
 * editable page with spell checking active, the standard menu gains entries for a misspelled word.
 * The menu lives only for this one call.
 */
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"
#include "ui/pages/spellchecker.h"
#include "ui/pages/spellcheckhighlighter.h"

#include <QMenu>
#include <QTextCursor>

void RichTextEditor::showImageContextMenu(const QPoint& pos)
{
    const QTextCursor clicked = m_textArea->cursorForPosition(pos);
    const QTextCursor current = m_textArea->textCursor();
    // Both ends count as inside. Keeping the selection lets the standard entries, such as copy,
    // act on it; a click elsewhere moves the caret, which the tests below read.
    const bool insideSelection = current.hasSelection() && clicked.position() >= current.selectionStart()
        && clicked.position() <= current.selectionEnd();
    if (!insideSelection) {
        m_textArea->setTextCursor(clicked);
    }

    QMenu* menu = nullptr;
    // Removing or resizing edits the page: a read-only page gets the standard menu only.
    if (isEditable() && isVideoAtCursor()) {
        menu = new QMenu(this);
        menu->addAction(tr("Remove Video"), this, &RichTextEditor::removeVideoAtCursor);
    } else if (isEditable() && isImageAtCursor()) {
        menu = new QMenu(this);
        menu->addAction(tr("Resize Image..."), this, &RichTextEditor::resizeSelectedImage);
    } else {
        menu = m_textArea->createStandardContextMenu();
        const bool spelling = m_spellChecker && m_spellChecker->isLoaded() && m_spellHighlighter
            && m_spellHighlighter->isEnabled();
        if (spelling && isEditable()) {
            QTextCursor word = m_textArea->textCursor();
            QString text;
            bool severalWords = false;
            if (word.hasSelection()) {
                text = word.selectedText().trimmed();
                // selectedText() marks paragraph breaks with U+2029 instead of a newline, so a
                // selection across two paragraphs also counts as several words.
                severalWords = text.contains(QLatin1Char(' ')) || text.contains(QChar(0x2029));
            } else {
                word.select(QTextCursor::WordUnderCursor);
                text = word.selectedText().trimmed();
            }
            if (!text.isEmpty() && !severalWords && !m_spellChecker->checkWord(text)) {
                // Everything is inserted before this original first entry, so the additions appear
                // on top in the order they are made. In an empty menu it is null and insertAction
                // appends.
                QAction* first = menu->actions().value(0);
                const auto insert = [menu, first](QAction* action) { menu->insertAction(first, action); };
                auto* title = new QAction(tr("Spelling: \"%1\"").arg(text), menu);
                title->setEnabled(false);
                insert(title);
                const QStringList suggestions = m_spellChecker->suggest(text, 5);
                for (const QString& suggestion : suggestions) {
                    auto* choice = new QAction(QStringLiteral("  ") + suggestion, menu);
                    QFont bold = choice->font();
                    bold.setWeight(QFont::Bold);
                    choice->setFont(bold);
                    // The captured cursor still has the word selected, so insertText replaces it.
                    // The lambda is mutable because insertText changes its own copy of the cursor.
                    connect(choice, &QAction::triggered, this,
                        [word, suggestion]() mutable { word.insertText(suggestion); });
                    insert(choice);
                }
                if (suggestions.isEmpty()) {
                    auto* none = new QAction(tr("  (no suggestions)"), menu);
                    none->setEnabled(false);
                    insert(none);
                }
                menu->insertSeparator(first);
                auto* add = new QAction(tr("Add \"%1\" to Dictionary").arg(text), menu);
                connect(add, &QAction::triggered, this, [this, text] {
                    m_spellChecker->addToUserDictionary(text);
                    whileLoading([this] { m_spellHighlighter->rehighlight(); });
                });
                insert(add);
                auto* ignore = new QAction(tr("Ignore \"%1\"").arg(text), menu);
                connect(ignore, &QAction::triggered, this, [this, text] {
                    m_spellChecker->ignoreWord(text);
                    whileLoading([this] { m_spellHighlighter->rehighlight(); });
                });
                insert(ignore);
                menu->insertSeparator(first);
            }
        }
    }
    // runMenu has to return only after the menu is closed, since the menu is released next. The
    // position is relative to the viewport, as cursorForPosition expects.
    prompts().runMenu(menu, m_textArea->viewport()->mapToGlobal(pos));
    // Deferred deletion lets a triggered action finish first; the added actions are children of
    // the menu and go with it.
    menu->deleteLater();
}
