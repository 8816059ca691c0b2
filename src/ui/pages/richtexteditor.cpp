/*
 * Builds a rich text editor: toolbar rows above a text area, with a find bar below and spell marks
 * that appear once a dictionary has loaded. The constructor creates the widgets, fills the toolbar
 * and then connects it, so setting the starting values triggers no command. Page content enters
 * through loadDocument, which clears m_modified, while later edits pass onTextChanged, which sets
 * it and emits textChanged. Changes that are no edits, such as loading and marking, run inside
 * whileLoading. Spell marks are laid in steps by continueSpellPass, with m_spellPassNextBlock
 * holding the place where the next step starts.
 */
#include "ui/pages/richtexteditor.h"

#include "content/pageattachmentmanager.h"
#include "core/datapathmanager.h"
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/findbar.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/spellchecker.h"
#include "ui/pages/spellcheckhighlighter.h"

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QFontComboBox>
#include <QSpinBox>
#include <QSplitter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

const QString RichTextEditor::DEFAULT_FONT_FAMILY = QStringLiteral("Arial");

// The order matters: setupToolbar needs the first row from setupUI, and connectSignals needs the
// actions and choosers from setupToolbar. Spell checking comes last, as its handler works on the
// finished text area.
RichTextEditor::RichTextEditor(QWidget* parent)
    : QWidget(parent)
{
    setupUI();
    setupToolbar();
    setupEditor();
    connectSignals();
    setupSpellChecking();
}

RichTextEditor::~RichTextEditor() = default;

// Falls back to the default location when no path manager instance exists, so the caller gets a
// folder path in both cases.
QString RichTextEditor::imagesFolder()
{
    DataPathManager* paths = DataPathManager::instance();
    return paths ? paths->path(DataPathManager::Images)
                 : DataPathManager::defaultPathFor(DataPathManager::Images);
}

void RichTextEditor::setPrompts(PagePrompts* prompts)
{
    m_prompts = prompts;
}

// With no prompts set, or after setPrompts(nullptr), the standard ones are used, so callers need
// no null check.
PagePrompts& RichTextEditor::prompts() const
{
    return m_prompts ? *m_prompts : PagePrompts::standardPages();
}

// ---- construction ----

void RichTextEditor::setupUI()
{
    m_mainLayout = new QVBoxLayout(this);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->setSpacing(2);

    // Must come before the text area is added: the layout is still empty, so this first row lands
    // at position 0, on top.
    addToolbarRow();

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_mainLayout->addWidget(m_splitter);

    // Created without a parent; adding it to the splitter below gives it one, and with that its
    // owner.
    m_textArea = new CheckboxTextEdit;
    m_textArea->setParentEditor(this);
    m_textArea->setAcceptRichText(true);
    // The style sheet's font is the document's default, the size of unformatted body text. It
    // is 12 points like the body text the editor writes itself (after a heading, in lists), so
    // that a line typed after a heading is not larger than the paragraphs around it.
    m_textArea->setStyleSheet(
        QStringLiteral("QTextEdit { background-color: white; color: #2c3e50; font-family: Arial, sans-serif; "
                       "font-size: 12pt; "
                       "border: 1px solid #bdc3c7; border-radius: 4px; padding: 8px; }"));
    m_textArea->setPlaceholderText(tr("Start writing your content here...\n\nUse the toolbar above to format "
                                      "your text with bold, italic, headers, lists, and more."));
    m_splitter->addWidget(m_textArea);
    m_splitter->setSizes({ 100 });

    m_findBar = new FindBar(m_textArea, this);
    m_mainLayout->addWidget(m_findBar);
}

// New rows go directly under the last one. The first call finds no row and appends to the empty
// layout. The second, from setupToolbar, finds the layout holding row, splitter and find bar: the
// row has index 0, so the new one is inserted at 1. Appending would put it at 3, below the find
// bar.
void RichTextEditor::addToolbarRow()
{
    auto* row = new QToolBar(this);
    row->setToolButtonStyle(Qt::ToolButtonIconOnly);
    row->setIconSize(QSize(16, 16));
    const int below = m_toolbarRows.isEmpty() ? m_mainLayout->count() : m_mainLayout->indexOf(m_toolbarRows.last()) + 1;
    m_mainLayout->insertWidget(below, row);
    // m_toolbar keeps pointing to the first row; later ones are reached through m_toolbarRows.
    if (!m_toolbar) {
        m_toolbar = row;
    }
    m_toolbarRows.append(row);
    // A narrow window still folds the last tools behind the row's own "more" button.
    if (auto* more = row->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        more->setToolTip(tr("More tools"));
        more->setAccessibleName(tr("More tools"));
    }
}

// Adds to the newest row, so the order of calls in setupToolbar is the order on screen, and a call
// to addToolbarRow moves everything after it down. The tool tip is also the key by which
// toolbarAction finds the action, so changing it affects those lookups.
QAction* RichTextEditor::addToolbarAction(const QString& text, const QString& toolTip, bool checkable)
{
    QAction* action = m_toolbarRows.last()->addAction(text);
    action->setToolTip(toolTip);
    action->setCheckable(checkable);
    // A screen reader reads the words, not the letter or symbol on the button.
    if (QWidget* button = m_toolbarRows.last()->widgetForAction(action)) {
        button->setAccessibleName(toolTip);
    }
    return action;
}

// The rows show icons only, so the words do not appear on the button while the icon is there.
// Actions made without an icon, such as "B" or "H1", show their text instead.
QAction* RichTextEditor::addToolbarAction(
    UiIcons::Kind icon, const QString& words, const QString& toolTip, bool checkable)
{
    QAction* action = addToolbarAction(words, toolTip, checkable);
    action->setIcon(UiIcons::icon(icon));
    return action;
}

void RichTextEditor::setupToolbar()
{
    m_saveAction = addToolbarAction(UiIcons::Save, tr("Save"), tr("Save (Ctrl+S)"));
    m_toolbarRows.last()->addSeparator();
    m_undoAction = addToolbarAction(UiIcons::Undo, tr("Undo"), tr("Undo"));
    m_undoAction->setShortcut(QKeySequence::Undo);
    m_redoAction = addToolbarAction(UiIcons::Redo, tr("Redo"), tr("Redo"));
    m_redoAction->setShortcut(QKeySequence::Redo);
    m_toolbarRows.last()->addSeparator();
    m_cutAction = addToolbarAction(UiIcons::Cut, tr("Cut"), tr("Cut"));
    m_cutAction->setShortcut(QKeySequence::Cut);
    m_copyAction = addToolbarAction(UiIcons::Copy, tr("Copy"), tr("Copy"));
    m_copyAction->setShortcut(QKeySequence::Copy);
    m_pasteAction = addToolbarAction(UiIcons::Paste, tr("Paste"), tr("Paste"));
    m_pasteAction->setShortcut(QKeySequence::Paste);
    m_toolbarRows.last()->addSeparator();

    m_fontChooser = new QFontComboBox(m_toolbarRows.last());
    m_fontChooser->setCurrentFont(QFont(DEFAULT_FONT_FAMILY));
    m_fontChooser->setStyleSheet(QStringLiteral("QFontComboBox { border: 1px solid #bdc3c7; border-radius: "
                                                "3px; padding: 4px; background-color: white; "
                                                "color: #2c3e50; font-family: Arial, sans-serif; font-size: "
                                                "11px; } QFontComboBox:focus { border-color: "
                                                "#3498db; } QFontComboBox::drop-down { border: none; }"));
    m_toolbarRows.last()->addWidget(m_fontChooser);
    m_sizeChooser = new QSpinBox(m_toolbarRows.last());
    // The chooser clamps to this range, so a size outside 8 to 72 cannot be picked. The starting
    // value of 12 agrees with the style sheet in setupUI and the font in setupEditor.
    m_sizeChooser->setRange(8, 72);
    m_sizeChooser->setValue(12);
    m_sizeChooser->setSuffix(QStringLiteral("pt"));
    m_sizeChooser->setStyleSheet(QStringLiteral("QSpinBox { border: 1px solid #bdc3c7; border-radius: 3px; "
                                                "padding: 4px; background-color: white; color: "
                                                "#2c3e50; font-family: Arial, sans-serif; font-size: 11px; } "
                                                "QSpinBox:focus { border-color: #3498db; }"));
    m_toolbarRows.last()->addWidget(m_sizeChooser);
    m_toolbarRows.last()->addSeparator();

    m_boldAction = addToolbarAction(QStringLiteral("B"), tr("Bold"), true);
    m_boldAction->setShortcut(QKeySequence::Bold);
    m_italicAction = addToolbarAction(QStringLiteral("I"), tr("Italic"), true);
    m_italicAction->setShortcut(QKeySequence::Italic);
    m_underlineAction = addToolbarAction(QStringLiteral("U"), tr("Underline"), true);
    m_underlineAction->setShortcut(QKeySequence::Underline);
    // U+0336 is a combining stroke that is drawn through the letter before it, so the button shows
    // an S struck out.
    m_strikethroughAction = addToolbarAction(QStringLiteral("S\u0336"), tr("Strikethrough"), true);
    m_toolbarRows.last()->addSeparator();

    // Level n ends up at index n - 1 of m_headerActions; connectSignals pairs the list with
    // setHeader1 to setHeader5 by that index. Both %1 marks in the tool tip take the same number:
    // level 2 gives "Header 2 (Ctrl+2)".
    for (int level = 1; level <= 5; ++level) {
        QAction* header
            = addToolbarAction(QStringLiteral("H%1").arg(level), tr("Header %1 (Ctrl+%1)").arg(level), true);
        header->setShortcut(QKeySequence(QStringLiteral("Ctrl+%1").arg(level)));
        m_headerActions.append(header);
    }
    m_toolbarRows.last()->addSeparator();

    m_textColorAction = addToolbarAction(QStringLiteral("A"), tr("Text Color"));
    m_backgroundColorAction = addToolbarAction(UiIcons::BackgroundColor, tr("Background Color"), tr("Background Color"));

    // Paragraphs and insertions get a row of their own: in one row the last tools would fold
    // away behind the toolbar's "more" button in a window of ordinary width.
    addToolbarRow();
    m_alignLeftAction = addToolbarAction(UiIcons::AlignLeft, tr("Align Left"), tr("Align Left"), true);
    m_alignLeftAction->setChecked(true);
    m_alignCenterAction = addToolbarAction(UiIcons::AlignCenter, tr("Align Center"), tr("Align Center"), true);
    m_alignRightAction = addToolbarAction(UiIcons::AlignRight, tr("Align Right"), tr("Align Right"), true);
    m_alignJustifyAction = addToolbarAction(UiIcons::Justify, tr("Justify"), tr("Justify"), true);
    m_alignmentGroup = new QActionGroup(this);
    // Checking one alignment unchecks the others, so the buttons show a single alignment at a
    // time.
    m_alignmentGroup->setExclusive(true);
    for (QAction* action :
        { m_alignLeftAction, m_alignCenterAction, m_alignRightAction, m_alignJustifyAction }) {
        m_alignmentGroup->addAction(action);
    }
    m_toolbarRows.last()->addSeparator();

    m_bulletListAction = addToolbarAction(UiIcons::BulletList, tr("Bullet List"), tr("Bullet List"));
    m_numberedListAction = addToolbarAction(UiIcons::NumberedList, tr("Numbered List"), tr("Numbered List"));
    m_decreaseIndentAction = addToolbarAction(UiIcons::DecreaseIndent, tr("Decrease Indent"), tr("Decrease Indent"));
    m_increaseIndentAction = addToolbarAction(UiIcons::IncreaseIndent, tr("Increase Indent"), tr("Increase Indent"));
    m_toolbarRows.last()->addSeparator();

    m_linkAction = addToolbarAction(UiIcons::Link, tr("Insert Link"), tr("Insert Link"));
    m_imageAction = addToolbarAction(UiIcons::Image, tr("Insert Image"), tr("Insert Image"));
    m_videoAction = addToolbarAction(UiIcons::Video, tr("Insert Video"), tr("Insert Video"));
    m_tableAction = addToolbarAction(UiIcons::Table, tr("Insert Table"), tr("Insert Table"));
    m_ruleAction = addToolbarAction(UiIcons::HorizontalRule, tr("Insert Horizontal Rule"), tr("Insert Horizontal Rule"));
    m_toolbarRows.last()->addSeparator();

    // The spell-check toggle starts unchecked: no highlighter exists while the toolbar is built.
    QAction* spellToggle = addToolbarAction(QStringLiteral("ABC"), tr("Toggle Spell Check"), true);
    connect(spellToggle, &QAction::toggled, this, &RichTextEditor::setSpellCheckEnabled);

}

void RichTextEditor::setupEditor()
{
    m_textArea->setTabStopDistance(20.0);
    m_textArea->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable);
    m_textArea->setFont(QFont(DEFAULT_FONT_FAMILY, 12));
    // Breaks inside a word when it is wider than the line, so a long address wraps instead of
    // running out of view.
    m_textArea->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_textArea->installEventFilter(this);
}

// Unique connections keep a slot from being called twice should this run again. Qt can recognise a
// repeat for member functions but not for lambdas, which is why the font chooser's connection goes
// without the flag.
void RichTextEditor::connectSignals()
{
    qDebug() << "RichTextEditor: Connecting signals...";
    connect(m_textArea, &QTextEdit::textChanged, this, &RichTextEditor::onTextChanged, Qt::UniqueConnection);
    connect(m_textArea, &QTextEdit::cursorPositionChanged, this, &RichTextEditor::onCursorPositionChanged,
        Qt::UniqueConnection);
    connect(m_textArea, &QTextEdit::currentCharFormatChanged, this,
        &RichTextEditor::onCurrentCharFormatChanged, Qt::UniqueConnection);
    qDebug() << "RichTextEditor: Editor signals connected";

    const auto onTrigger = [this](QAction* action, void (RichTextEditor::*slot)()) {
        connect(action, &QAction::triggered, this, slot, Qt::UniqueConnection);
    };
    onTrigger(m_saveAction, &RichTextEditor::save);
    onTrigger(m_undoAction, &RichTextEditor::undo);
    onTrigger(m_redoAction, &RichTextEditor::redo);
    onTrigger(m_cutAction, &RichTextEditor::cut);
    onTrigger(m_copyAction, &RichTextEditor::copy);
    onTrigger(m_pasteAction, &RichTextEditor::paste);
    connect(m_fontChooser, &QFontComboBox::currentFontChanged, this,
        [this](const QFont& font) { setFontFamily(font.family()); });
    connect(m_sizeChooser, &QSpinBox::valueChanged, this, &RichTextEditor::setFontSize, Qt::UniqueConnection);
    // These four use toggled, which passes the new state to the slot and also fires when code
    // calls setChecked. The plain commands use triggered, which setChecked does not set off.
    connect(m_boldAction, &QAction::toggled, this, &RichTextEditor::setBold, Qt::UniqueConnection);
    connect(m_italicAction, &QAction::toggled, this, &RichTextEditor::setItalic, Qt::UniqueConnection);
    connect(m_underlineAction, &QAction::toggled, this, &RichTextEditor::setUnderline, Qt::UniqueConnection);
    connect(m_strikethroughAction, &QAction::toggled, this, &RichTextEditor::setStrikethrough,
        Qt::UniqueConnection);
    // Same order as m_headerActions, which must hold at least as many entries as this list,
    // because at() does not tolerate an index out of range.
    const QList<void (RichTextEditor::*)()> headers
        = { &RichTextEditor::setHeader1, &RichTextEditor::setHeader2, &RichTextEditor::setHeader3,
              &RichTextEditor::setHeader4, &RichTextEditor::setHeader5 };
    for (int i = 0; i < headers.size(); ++i) {
        onTrigger(m_headerActions.at(i), headers.at(i));
    }
    onTrigger(m_textColorAction, &RichTextEditor::setTextColor);
    onTrigger(m_backgroundColorAction, &RichTextEditor::setBackgroundColor);
    onTrigger(m_alignLeftAction, &RichTextEditor::setAlignLeft);
    onTrigger(m_alignCenterAction, &RichTextEditor::setAlignCenter);
    onTrigger(m_alignRightAction, &RichTextEditor::setAlignRight);
    onTrigger(m_alignJustifyAction, &RichTextEditor::setAlignJustify);
    onTrigger(m_bulletListAction, &RichTextEditor::insertList);
    onTrigger(m_numberedListAction, &RichTextEditor::insertNumberedList);
    onTrigger(m_decreaseIndentAction, &RichTextEditor::decreaseIndent);
    onTrigger(m_increaseIndentAction, &RichTextEditor::increaseIndent);
    onTrigger(m_linkAction, &RichTextEditor::insertLink);
    onTrigger(m_imageAction, &RichTextEditor::insertImage);
    onTrigger(m_videoAction, &RichTextEditor::insertVideo);
    onTrigger(m_tableAction, &RichTextEditor::insertTable);
    onTrigger(m_ruleAction, &RichTextEditor::insertHorizontalRule);
    qDebug() << "RichTextEditor: All signals connected successfully";
}

void RichTextEditor::setupSpellChecking()
{
    m_spellChecker = new SpellChecker(this);
    // Connected before loading starts, so the result cannot be missed. The highlighter is created
    // on the first success; a failed load leaves the editor without marks, and a later success
    // finds the highlighter present and returns.
    connect(m_spellChecker, &SpellChecker::dictionaryLoaded, this, [this](bool success) {
        if (!success || m_spellHighlighter) {
            return;
        }
        // Marking the words re-lays out the document, which is no edit of the page. The marks
        // come in steps, like those of a newly opened page.
        whileLoading([this] {
            m_spellHighlighter = new SpellCheckHighlighter(m_textArea->document(), m_spellChecker);
            settleHighlighterFirstPass();
        });
        // The highlighter's own first pass marked nothing, so the stepwise pass has to cover the
        // document from its first block.
        m_spellPassNextBlock = 0;
        continueSpellPass();
        qDebug() << "[RichTextEditor] Spell checker loaded asynchronously and active";
    });
    const QString path = SpellChecker::findDictionary();
    if (!path.isEmpty()) {
        m_spellChecker->loadDictionaryAsync(path);
    }
    if (!m_spellChecker->isLoaded()) {
        const QStringList candidates = SpellChecker::dictionarySearchPaths();
        qDebug().noquote()
            << "[RichTextEditor] Dictionary loading in background — spell checking will activate "
               "when ready. Place a word list at: "
            << candidates.value(0);
    }
}

void RichTextEditor::loadSpellDictionary(const QString& path)
{
    m_spellChecker->loadDictionaryAsync(path);
}

// Compares with the full translated tool tip, for example "Save (Ctrl+S)" rather than "Save". Rows
// are searched from the top and the first match wins; null means that no button has this tip.
QAction* RichTextEditor::toolbarAction(const QString& toolTip) const
{
    for (const QToolBar* row : m_toolbarRows) {
        for (QAction* action : row->actions()) {
            if (action->toolTip() == toolTip) {
                return action;
            }
        }
    }
    return nullptr;
}

// ---- editing commands ----

void RichTextEditor::undo()
{
    m_textArea->undo();
}

void RichTextEditor::redo()
{
    m_textArea->redo();
}

void RichTextEditor::cut()
{
    m_textArea->cut();
}

void RichTextEditor::copy()
{
    m_textArea->copy();
}

void RichTextEditor::selectAll()
{
    m_textArea->selectAll();
}

// Emptying the text area this way also discards its undo history. A spell pass still under way
// ends by itself: one block is left, and the pass has already counted past it.
void RichTextEditor::clear()
{
    whileLoading([this] { m_textArea->clear(); });
    m_modified = false;
}

// Asks for the save and leaves the writing to whoever handles the signal. Directly connected
// handlers run inside the emit, so they still see m_modified as it was before.
void RichTextEditor::save()
{
    Q_EMIT saveRequested();
    m_modified = false;
    qDebug() << "RichTextEditor: Save requested via Ctrl+S";
}

// ---- content ----

QString RichTextEditor::toHtml() const
{
    return m_textArea->toHtml();
}

// Needs an existing highlighter and belongs right after its creation, inside whileLoading.
void RichTextEditor::settleHighlighterFirstPass()
{
    // A highlighter that meets a document with text plans one pass over all of it from the
    // event loop, and follows no change until then. Running that pass now, with nothing
    // marked, settles it; the marks then come in steps (continueSpellPass).
    m_spellHighlighter->setDeferred(true);
    m_spellHighlighter->rehighlight();
    m_spellHighlighter->setDeferred(false);
}

// Runs load before returning, which is why callers may capture their text by reference. The flag
// is cleared after the load, so a new page starts unmodified whatever the old one was.
void RichTextEditor::loadDocument(const std::function<void()>& load)
{
    whileLoading([this, &load] {
        // The highlighter looks away while the document is replaced: it would otherwise go
        // over every character of the new page before the page shows.
        if (m_spellHighlighter) {
            m_spellHighlighter->stopFollowingDocument();
        }
        load();
        if (m_spellHighlighter) {
            m_spellHighlighter->followDocument();
        }
    });
    m_modified = false;
    // Starting again from block 0 also redirects a pass left over from the former page: if its
    // timer is still due, it carries on with the new page from this counter.
    m_spellPassNextBlock = 0;
    continueSpellPass();
}

// Whole blocks are marked until the step has reached its limit. With blocks of 3000, 2000 and 500
// characters the first two are taken, since 3000 is still under 4096, and the third waits for the
// next step. A single block of 10000 is done in one go.
void RichTextEditor::continueSpellPass()
{
    // A few thousand characters per step, the first at once and the rest from the event loop.
    constexpr int charactersPerStep = 4096;
    QTextDocument* document = m_textArea->document();
    // Checked anew on each step, because spell checking may be switched off or the document shrink
    // between two of them. Either one ends the pass without further cleanup.
    if (!m_spellHighlighter || !m_spellHighlighter->isEnabled()
        || m_spellPassNextBlock >= document->blockCount()) {
        return;
    }
    // Marking is no edit of the page.
    whileLoading([this, document] {
        int characters = 0;
        for (QTextBlock block = document->findBlockByNumber(m_spellPassNextBlock);
             block.isValid() && characters < charactersPerStep; block = block.next()) {
            m_spellHighlighter->rehighlightBlock(block);
            // A block's length includes its paragraph separator, so even an empty one counts as 1
            // and a long run of blank lines is split into steps as well.
            characters += block.length();
            ++m_spellPassNextBlock;
        }
    });
    if (m_spellPassNextBlock < document->blockCount()) {
        if (!m_spellPassTimer) {
            m_spellPassTimer = new QTimer(this);
            m_spellPassTimer->setSingleShot(true);
            connect(m_spellPassTimer, &QTimer::timeout, this, &RichTextEditor::continueSpellPass);
        }
        // A zero interval lets the event loop handle input and painting between steps. The one
        // timer is reused, and being single-shot it stops unless there is more to mark.
        m_spellPassTimer->start(0);
    }
}

void RichTextEditor::setHtml(const QString& html)
{
    // Video thumbnails are painted as the layout reaches them (CheckboxTextEdit::loadResource),
    // so a page with many videos opens without painting them all first.
    loadDocument([this, &html] { m_textArea->setHtml(html); });
}

void RichTextEditor::setPlainText(const QString& text)
{
    loadDocument([this, &text] { m_textArea->setPlainText(text); });
}

QString RichTextEditor::toPlainText() const
{
    return m_textArea->toPlainText();
}

// The text is not interpreted: "# Title" stays these seven characters, and toMarkdown gives them
// back as plain text. Formatting applied in the editor is not part of that result.
void RichTextEditor::setMarkdown(const QString& text)
{
    setPlainText(text);
}

QString RichTextEditor::toMarkdown() const
{
    return toPlainText();
}

// Blank paragraphs and spaces count as empty. An image does not, because it stands in the plain
// text as an object replacement character, which trimming keeps.
bool RichTextEditor::isEmpty() const
{
    return m_textArea->toPlainText().trimmed().isEmpty();
}

QTextEdit* RichTextEditor::getCurrentEditor() const
{
    return m_textArea;
}

void RichTextEditor::setAttachmentManager(PageAttachmentManager* manager)
{
    // Cuts every connection from the old manager to this editor, not just the one made below.
    // Without it, setting the same manager again would show the warning twice.
    if (m_attachmentManager) {
        disconnect(m_attachmentManager, nullptr, this, nullptr);
    }
    m_attachmentManager = manager;
    if (manager) {
        // A video file deleted on request goes once its page's list is on the disk; when that
        // fails the file stays, and the user hears of it.
        connect(manager, &PageAttachmentManager::attachmentNotRemoved, this,
            [this](const QString& pageId, const QString&, const QString&) {
                // Compared when the signal arrives, so the warning concerns the page open at that
                // time; failures on other pages are passed over.
                if (pageId == m_pageId) {
                    prompts().warning(this, tr("Remove Video"),
                        tr("The video file could not be deleted from this page's attachments; it is kept."));
                }
            });
    }
}

void RichTextEditor::setCurrentPageId(const QString& pageId)
{
    m_pageId = pageId;
}

// With m_loading set, a change neither marks the page as modified nor reaches listeners of
// textChanged.
void RichTextEditor::onTextChanged()
{
    if (m_loading) {
        return;
    }
    m_modified = true;
    Q_EMIT textChanged();
}

void RichTextEditor::onCursorPositionChanged()
{
    updateFormatActions();
}

// ---- modes ----

void RichTextEditor::setEditorMode(EditorMode mode)
{
    if (mode == m_mode) {
        return;
    }
    m_mode = mode;
    // setReadOnly sets the interaction flags itself, so the flags for editing have to be applied
    // after it.
    m_textArea->setReadOnly(mode == ReadOnly);
    // Read-only still lets the reader select, copy and follow page links.
    if (mode == Editable) {
        m_textArea->setTextInteractionFlags(
            Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable);
    }
    for (QToolBar* row : std::as_const(m_toolbarRows)) {
        row->setEnabled(mode == Editable);
    }
    Q_EMIT modeChanged(mode);
}

// ---- spell checking ----

void RichTextEditor::setSpellCheckEnabled(bool enabled)
{
    if (!m_spellHighlighter || m_spellHighlighter->isEnabled() == enabled) {
        return;
    }
    // Switching off clears every mark at once; switching on marks the page in steps.
    whileLoading([this, enabled] {
        m_spellHighlighter->setDeferred(true);
        m_spellHighlighter->setEnabled(enabled);
        m_spellHighlighter->setDeferred(false);
    });
    m_spellPassNextBlock = 0;
    continueSpellPass();
}

bool RichTextEditor::isSpellCheckEnabled() const
{
    return m_spellHighlighter && m_spellHighlighter->isEnabled();
}

// ---- block highlights ----

QStringList RichTextEditor::blockPlainTexts() const
{
    QStringList texts;
    for (QTextBlock block = m_textArea->document()->begin(); block.isValid(); block = block.next()) {
        texts.append(block.text());
    }
    return texts;
}

void RichTextEditor::setBlockHighlightColors(const QList<QColor>& colors)
{
    QList<QTextEdit::ExtraSelection> highlights;
    int index = 0;
    for (QTextBlock block = m_textArea->document()->begin(); block.isValid() && index < colors.size();
         block = block.next(), ++index) {
        const QColor& color = colors.at(index);
        if (!color.isValid()) {
            continue;
        }
        QTextEdit::ExtraSelection highlight;
        highlight.cursor = QTextCursor(block);
        highlight.cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        highlight.format.setBackground(QBrush(color));
        highlight.format.setProperty(QTextFormat::FullWidthSelection, true);
        highlights.append(highlight);
    }
    m_textArea->setExtraSelections(highlights);
}

void RichTextEditor::clearBlockHighlights()
{
    m_textArea->setExtraSelections({});
}

// ---- find ----

void RichTextEditor::showFindBar()
{
    m_findBar->showFindBar();
}

void RichTextEditor::hideFindBar()
{
    m_findBar->hideFindBar();
}

void RichTextEditor::findNext()
{
    m_findBar->findNext();
}

void RichTextEditor::findPrevious()
{
    m_findBar->findPrevious();
}
