/*
 * Drives a RichTextEditor through simulated keys, clicks, clipboard pastes and scripted dialog
 * answers, and compares the resulting document, formats, files and signals with expected values.
 * QtTest calls init before and cleanup after each test function and each data row, so a test
 * starts with a new editor, an empty script and an empty temporary folder. The helpers type and
 * key send input to the text area and then let the event loop run, because part of the editor's
 * work happens after the key event. Tests queue dialog answers in m_prompts before the call that
 * opens the boxes, and read back from it what was shown. Dictionary loading, long-page marking and
 * file removal finish later, so those checks poll with QTRY macros.
 */
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/findbar.h"
#include "ui/pages/imagesizedialog.h"
#include "ui/pages/richtexteditor.h"
#include "ui/pages/spellchecker.h"

#include "content/pageattachmentmanager.h"
#include "content/pagesharehelper.h"
#include "scriptedpageprompts.h"
#include "zirovatest.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QToolBar>
#include <QTest>

#include <memory>

// The editor driven the way a user drives it: keys typed into its text area, clicks at
// pixel positions, toolbar shortcuts and pasted data, with every box answered from a script.
class TestRichTextEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest finds these two slots by name and runs them around each data row as well as each
    // plain test, so a row cannot inherit text, formats or answers from the row before it.
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the slot of the same name without the suffix. The
    // two are matched by name alone, so rename them together.
    void spaceMarkersShapeTheLine_data();
    void spaceMarkersShapeTheLine();
    void inlineAsterisksFormatTheWord_data();
    void inlineAsterisksFormatTheWord();
    void tabMovesListItemsThroughTheStyleCycle_data();
    void tabMovesListItemsThroughTheStyleCycle();
    void enterLeavesHeadingsAndKeepsListFormats();
    void clicksNearABoxToggleIt();
    void readOnlyIgnoresEveryEditingKeyAndClick_data();
    void readOnlyIgnoresEveryEditingKeyAndClick();
    void toolbarFollowsAndDrivesFormats();
    void listsTablesAndLinks();
    void findWorksInBothModes();
    void modifiedFlagFollowsUserEditsOnly();
    void pastedShareCodesBecomeClickablePageLinks();
    void pastedImagesGoToTheImagesFolderWithIds();
    void embeddedImagesAcceptOnlyRealPictures();
    void imageSizeDialogKeepsTheOriginalRatio();
    void insertImageCopiesIntoTheImagesFolder();
    void contextMenuOffersSpellingForMisspelledWords();
    void videosAreAttachmentsWithThumbnails();
    void longPagesAreMarkedInSteps();

private:
    // Private but not slots, so QtTest does not run these helpers as tests.
    void type(const QString& text);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QTextBlock block(int number) const;
    QPoint centreOfCharacter(int position) const;

    // Holds the files a test makes itself. Pictures the editor stores go to
    // RichTextEditor::imagesFolder() instead, which this folder does not clean up.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<RichTextEditor> m_editor;
    // A plain member, so its address stays the same for the whole run; init replaces its contents,
    // not the object, before the editor gets the pointer.
    ScriptedPagePrompts m_prompts;
    // Borrowed from m_editor, which init replaces for each row. It is usable from the end of init
    // until cleanup, and must be fetched again whenever a new editor is made.
    QTextEdit* m_text = nullptr;
};

// Builds the state each test relies on: a shown, active window with the focus in its text area. If
// the window does not become active, QVERIFY returns early and QtTest skips the test body, so no
// test runs with m_text left unset for its editor.
void TestRichTextEditor::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    // Assigning a fresh object drops answers, recorded boxes and any onMenu callback left by the
    // previous test.
    m_prompts = ScriptedPagePrompts();
    m_editor = std::make_unique<RichTextEditor>();
    m_editor->setPrompts(&m_prompts);
    m_editor->resize(800, 600);
    m_editor->show();
    // Keyboard focus and shortcuts such as Ctrl+B depend on an active window, hence the wait
    // before the focus is set.
    m_editor->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_editor.get()));
    m_text = m_editor->getCurrentEditor();
    m_text->setFocus();
}

// Destroys the editor before the temporary folder, so no editor is alive when its files vanish.
// The explicit reset also matters at the end of the run: members die in reverse order, which would
// end m_prompts before an editor that was given its address.
void TestRichTextEditor::cleanup()
{
    m_editor.reset();
    m_directory.reset();
}

// Sends the text one key at a time, since the markers and asterisks are recognised as they are
// typed. A newline goes out as a Return key press, so the editor's own Enter handling runs.
void TestRichTextEditor::type(const QString& text)
{
    for (const QChar character : text) {
        if (character == QLatin1Char('\n')) {
            QTest::keyClick(m_text, Qt::Key_Return);
        } else {
            QTest::keyClicks(m_text, QString(character));
        }
        // The asterisk step runs from the event loop after its key.
        QCoreApplication::processEvents();
    }
}

// Presses one key with its modifiers and then runs pending events, so that deferred formatting is
// done before the caller looks at the document.
void TestRichTextEditor::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(m_text, key, modifiers);
    QCoreApplication::processEvents();
}

// Numbers count from 0. A number past the end gives an invalid block, whose text is empty.
QTextBlock TestRichTextEditor::block(int number) const
{
    return m_text->document()->findBlockByNumber(number);
}

// Gives a point in viewport coordinates, which is why the clicks go to m_text->viewport(). The
// rectangle is that of the caret at the position, so the point lies at the character's left edge,
// halfway up the line.
QPoint TestRichTextEditor::centreOfCharacter(int position) const
{
    QTextCursor cursor(m_text->document());
    cursor.setPosition(position);
    const QRect rect = m_text->cursorRect(cursor);
    return QPoint((rect.left() + rect.right()) / 2, (rect.top() + rect.bottom()) / 2);
}

// ---- typing ----

void TestRichTextEditor::spaceMarkersShapeTheLine_data()
{
    // Each row types a marker on an otherwise empty line and then Space. Where the marker takes
    // effect, lineText is what remains of it; where it does not, the marker and the typed space
    // stay as text.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("lineText");
    QTest::addColumn<int>("headingLevel");
    QTest::addColumn<int>("listStyle"); // 0: no list
    QTest::addColumn<qreal>("typingSize"); // of text typed afterwards, 0 = not checked

    QTest::newRow("# header 1") << "#"
                                << "" << 1 << 0 << 24.0;
    QTest::newRow("## header 2") << "##"
                                 << "" << 2 << 0 << 20.0;
    QTest::newRow("##### header 5") << "#####"
                                    << "" << 5 << 0 << 12.0;
    // Headings stop at level 5: six signs keep their text, including the space that followed them.
    QTest::newRow("###### is text") << "######"
                                    << "###### " << 0 << 0 << 0.0;
    QTest::newRow("[] checkbox") << "[]" << QStringLiteral("☐ ") << 0 << 0 << 0.0;
    QTest::newRow("- bullet") << "-"
                              << "" << 0 << int(QTextListFormat::ListDisc) << 0.0;
    QTest::newRow("* bullet") << "*"
                              << "" << 0 << int(QTextListFormat::ListDisc) << 0.0;
    // A typed number does not start a list; the numbered rows of the Tab test therefore call
    // insertNumberedList() instead.
    QTest::newRow("1. is text") << "1."
                                << "1. " << 0 << 0 << 0.0;
    QTest::newRow("## with a letter") << "##x"
                                      << "##x " << 0 << 0 << 0.0;
    // Blanks before the marker do not stop it and are removed with it: two spaces, "##" and Space
    // leave an empty level 2 heading.
    QTest::newRow("spaces around") << "  ##"
                                   << "" << 2 << 0 << 20.0;
}

void TestRichTextEditor::spaceMarkersShapeTheLine()
{
    QFETCH(QString, typed);
    QFETCH(QString, lineText);
    QFETCH(int, headingLevel);
    QFETCH(int, listStyle);
    QFETCH(qreal, typingSize);

    // The marker line is the second one: the first must keep its text and format.
    type(QStringLiteral("keep\n"));
    // Read after Enter but before the marker is typed, so a marker that also changed the line
    // above would show as a difference in heading level.
    const QTextBlockFormat firstFormat = block(0).blockFormat();
    type(typed);
    key(Qt::Key_Space);

    QCOMPARE(block(0).text(), QStringLiteral("keep"));
    QCOMPARE(block(0).blockFormat().headingLevel(), firstFormat.headingLevel());
    QTextCursor cursor = m_text->textCursor();
    const QTextBlock line = cursor.block();
    QCOMPARE(line.text(), lineText);
    QCOMPARE(line.blockFormat().headingLevel(), headingLevel);
    // Qt's list style values for discs, circles, squares and numbering are negative, so 0 is free
    // to stand for a line that is in no list.
    QCOMPARE(line.textList() ? int(line.textList()->format().style()) : 0, listStyle);
    // The line is empty after such a marker, so the heading's size can only be seen on text typed
    // next.
    if (typingSize > 0) {
        type(QStringLiteral("T"));
        QTextCursor typedChar = m_text->textCursor();
        // charFormat() reads the character before the position, except at the start of a line with
        // text, where it reads the one after. T is the first character of its line, so stepping
        // left of it reads the format of T itself.
        typedChar.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor);
        QCOMPARE(typedChar.charFormat().fontPointSize(), typingSize);
        QCOMPARE(typedChar.charFormat().fontWeight(), 700);
    }
}

// Covers where a closing asterisk completes a pair and where asterisks stay as typed. An empty
// formatted column means that no italic run may appear, since those rows have bold set to false.
void TestRichTextEditor::inlineAsterisksFormatTheWord_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("formatted"); // the text that came out bold or italic
    QTest::addColumn<bool>("bold");

    // The first closing asterisk gives "a **word*", which must not turn italic; only the second
    // one completes the pair and removes all four asterisks.
    QTest::newRow("bold pair") << "a **word**"
                               << "a word"
                               << "word" << true;
    QTest::newRow("italic pair") << "a *word*"
                                 << "a word"
                                 << "word" << false;
    QTest::newRow("two asterisks alone") << "**"
                                         << "**"
                                         << "" << false;
    QTest::newRow("one asterisk alone") << "*"
                                        << "*"
                                        << "" << false;
    QTest::newRow("letter and asterisk") << "a*"
                                         << "a*"
                                         << "" << false;
    // A single asterisk does not close a double one, so nothing is removed or formatted. This is
    // also the state halfway through typing a bold word.
    QTest::newRow("double then single") << "a**b*"
                                        << "a**b*"
                                        << "" << false;
    QTest::newRow("three asterisks") << "***"
                                     << "***"
                                     << "" << false;
    // The pair takes the two opening asterisks nearest the word: of "***x**" the first asterisk
    // stays as text and x becomes bold.
    QTest::newRow("bold after three") << "***x**"
                                      << "*x"
                                      << "x" << true;
}

void TestRichTextEditor::inlineAsterisksFormatTheWord()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);
    QFETCH(QString, formatted);
    QFETCH(bool, bold);

    type(typed);
    QCOMPARE(m_text->toPlainText(), result);
    QString marked;
    // A block's iterator steps through runs of equal character format. Joining the matching runs
    // and comparing the whole string also catches formatting that spreads to neighbours: for "a
    // **word**" the "a " must stay out of it.
    for (QTextBlock::iterator it = block(0).begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        if ((bold && format.fontWeight() == 700) || (!bold && format.fontItalic())) {
            marked += it.fragment().text();
        }
    }
    QCOMPARE(marked, formatted);
}

// For each key the styles and indents columns hold the state expected after it, so both lists need
// as many entries as the keys string has letters.
void TestRichTextEditor::tabMovesListItemsThroughTheStyleCycle_data()
{
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<QString>("keys"); // T = Tab, B = Backtab, S = Shift+Tab
    QTest::addColumn<QList<int>>("styles");
    QTest::addColumn<QList<int>>("indents");

    QTest::newRow("disc deeper three times")
        << false << "TTT"
        << QList<int> { QTextListFormat::ListCircle, QTextListFormat::ListSquare, QTextListFormat::ListDisc }
        << QList<int> { 2, 3, 4 };
    // Backtab and Shift+Tab undo a Tab in style as well as depth: from disc at indent 1 the item
    // goes to circle 2, square 3, back to circle 2 and then disc 1.
    QTest::newRow("disc in and out") << false << "TTBS"
                                     << QList<int> { QTextListFormat::ListCircle, QTextListFormat::ListSquare,
                                            QTextListFormat::ListCircle, QTextListFormat::ListDisc }
                                     << QList<int> { 2, 3, 2, 1 };
    // Numbered lists run through five styles, so the fifth Tab comes round to decimal again, at
    // indent 6. Bullets come round after three.
    QTest::newRow("decimal deeper five times")
        << true << "TTTTT"
        << QList<int> { QTextListFormat::ListLowerAlpha, QTextListFormat::ListLowerRoman,
               QTextListFormat::ListUpperAlpha, QTextListFormat::ListUpperRoman,
               QTextListFormat::ListDecimal }
        << QList<int> { 2, 3, 4, 5, 6 };
}

// Makes a one-item list, plays the keys and checks style and indent after every step rather than
// only at the end, so a wrong turn in the middle cannot cancel out.
void TestRichTextEditor::tabMovesListItemsThroughTheStyleCycle()
{
    QFETCH(bool, numbered);
    QFETCH(QString, keys);
    QFETCH(QList<int>, styles);
    QFETCH(QList<int>, indents);

    if (numbered) {
        m_editor->insertNumberedList();
    } else {
        type(QStringLiteral("-"));
        key(Qt::Key_Space);
    }
    type(QStringLiteral("item"));
    for (int i = 0; i < keys.size(); ++i) {
        if (keys.at(i) == QLatin1Char('T')) {
            key(Qt::Key_Tab);
        } else if (keys.at(i) == QLatin1Char('B')) {
            key(Qt::Key_Backtab);
        } else {
            key(Qt::Key_Tab, Qt::ShiftModifier);
        }
        // Fetched anew on each pass, because moving an item to another level can put it into a
        // different QTextList.
        QTextList* list = m_text->textCursor().currentList();
        QVERIFY(list);
        QCOMPARE(int(list->format().style()), styles.at(i));
        QCOMPARE(list->format().indent(), indents.at(i));
        QVERIFY2(!m_text->toPlainText().contains(QLatin1Char('\t')), "Tab in a list types no tab");
    }
    // Out of the top level, the item becomes a plain paragraph; a further Shift+Tab does nothing.
    while (m_text->textCursor().currentList()) {
        key(Qt::Key_Backtab);
    }
    // Leaving the list must not leave an indentation behind in the paragraph, nor change the
    // item's text.
    QCOMPARE(m_text->textCursor().blockFormat().indent(), 0);
    QCOMPARE(m_text->textCursor().block().text(), QStringLiteral("item"));
    // Outside a list Tab is the text area's: it types a tab.
    key(Qt::Key_Tab);
    QVERIFY(m_text->toPlainText().contains(QLatin1Char('\t')));
}

// Enter after a heading must give an ordinary line, while Enter in a list must carry the list and
// the character format over. The two cases run in one document, one after the other.
void TestRichTextEditor::enterLeavesHeadingsAndKeepsListFormats()
{
    type(QStringLiteral("#"));
    key(Qt::Key_Space);
    type(QStringLiteral("Title\n"));
    QCOMPARE(block(0).blockFormat().headingLevel(), 1);
    QTextCursor cursor = m_text->textCursor();
    QCOMPARE(cursor.blockNumber(), 1);
    QCOMPARE(cursor.blockFormat().headingLevel(), 0);
    // The heading's space above must not be inherited by the paragraph after it.
    QCOMPARE(cursor.blockFormat().topMargin(), 0.0);
    type(QStringLiteral("body"));
    QTextCursor typed = m_text->textCursor();
    // Stepping left puts the position before the y, so the format read is that of the d in "body".
    typed.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor);
    QCOMPARE(typed.charFormat().fontPointSize(), 12.0);
    QCOMPARE(typed.charFormat().fontWeight(), 400);

    // A bold list item: Enter gives an empty item that is still bold, without margins.
    type(QStringLiteral("\n"));
    m_editor->insertList();
    // Pressed with nothing selected, so it sets the format of the text typed next; the item
    // "first" comes out bold.
    key(Qt::Key_B, Qt::ControlModifier);
    type(QStringLiteral("first\n"));
    QVERIFY(m_text->textCursor().currentList());
    QCOMPARE(m_text->textCursor().block().text(), QString());
    // An empty item has no character whose format could be read, so one is typed to show what the
    // new line inherited.
    type(QStringLiteral("x"));
    QTextCursor second = m_text->textCursor();
    second.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor);
    QCOMPARE(second.charFormat().fontWeight(), 700);

    // Shift+Enter is a line break in the paragraph: no new block.
    const int blocks = m_text->document()->blockCount();
    key(Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(m_text->document()->blockCount(), blocks);
}

// A click toggles the box character itself in the text, between ☐ and ☑. The caret must stay where
// the user was typing, here at the end of the line, although the click lands at its start.
void TestRichTextEditor::clicksNearABoxToggleIt()
{
    type(QStringLiteral("[]"));
    key(Qt::Key_Space);
    type(QStringLiteral("task one"));
    QCOMPARE(block(0).text(), QStringLiteral("☐ task one"));
    const int cursorBefore = m_text->textCursor().position();

    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, Qt::NoModifier, centreOfCharacter(0));
    QCOMPARE(block(0).text(), QStringLiteral("☑ task one"));
    QCOMPARE(m_text->textCursor().position(), cursorBefore);
    QVERIFY(m_editor->isModified());

    // Exactly 30 pixels away still toggles; 31 is an ordinary click.
    const QPoint centre = centreOfCharacter(0);
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, Qt::NoModifier, centre + QPoint(30, 0));
    QCOMPARE(block(0).text(), QStringLiteral("☐ task one"));
    // The box is ☐ before this click, so a toggle at 31 pixels would show as ☑.
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, Qt::NoModifier, centre + QPoint(31, 0));
    QCOMPARE(block(0).text(), QStringLiteral("☐ task one"));
}

// ---- read-only ----

void TestRichTextEditor::readOnlyIgnoresEveryEditingKeyAndClick_data()
{
    // Each row prepares a line in which the last key would change the document in editing mode,
    // for example "##" followed by Space. The modifiers list runs parallel to keys, with 0 for
    // none.
    QTest::addColumn<QString>("lineText"); // the line the cursor ends in
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QList<int>>("modifiers");

    QTest::newRow("header marker") << "##" << QList<int> { Qt::Key_Space } << QList<int> { 0 };
    QTest::newRow("checkbox marker") << "[]" << QList<int> { Qt::Key_Space } << QList<int> { 0 };
    QTest::newRow("bullet marker") << "-" << QList<int> { Qt::Key_Space } << QList<int> { 0 };
    QTest::newRow("closing asterisk") << "*word" << QList<int> { Qt::Key_Asterisk } << QList<int> { 0 };
    QTest::newRow("enter") << "text" << QList<int> { Qt::Key_Return } << QList<int> { 0 };
    QTest::newRow("bold and header keys")
        << "text" << QList<int> { Qt::Key_B, Qt::Key_1 }
        << QList<int> { int(Qt::ControlModifier), int(Qt::ControlModifier) };
    // The text "list" is special: it makes the test put the cursor into the list item of the
    // loaded page instead of the last paragraph.
    QTest::newRow("tab in a list") << "list" << QList<int> { Qt::Key_Tab } << QList<int> { 0 };
}

// Loads a page, switches to ReadOnly, sends the row's keys and two clicks, and requires the
// exported HTML to be identical to that taken before the input.
void TestRichTextEditor::readOnlyIgnoresEveryEditingKeyAndClick()
{
    QFETCH(QString, lineText);
    QFETCH(QList<int>, keys);
    QFETCH(QList<int>, modifiers);

    // The page has three blocks: 0 with the box that is clicked later, 1 with the list item, 2
    // with the row's text.
    m_editor->setHtml(
        QStringLiteral("<p>☐ a box</p><ul><li>list</li></ul><p>%1</p>").arg(lineText.toHtmlEscaped()));
    QTextCursor cursor(m_text->document());
    if (lineText == QLatin1String("list")) {
        cursor = QTextCursor(block(1));
    } else {
        cursor.movePosition(QTextCursor::End);
        m_text->selectAll();
        cursor.movePosition(QTextCursor::End);
    }
    // The caret ends behind the marker text, where Space or a closing asterisk would be typed.
    cursor.movePosition(QTextCursor::EndOfBlock);
    m_text->setTextCursor(cursor);
    QSignalSpy modes(m_editor.get(), &RichTextEditor::modeChanged);
    m_editor->setEditorMode(RichTextEditor::ReadOnly);
    // Setting the mode it already has must not send modeChanged a second time.
    m_editor->setEditorMode(RichTextEditor::ReadOnly);
    QCOMPARE(modes.count(), 1);
    for (const QToolBar* row : m_editor->toolbarRows()) {
        QVERIFY(!row->isEnabled());
    }
    // Taken after the mode switch, so only the input that follows can cause a difference.
    const QString before = m_editor->toHtml();

    for (int i = 0; i < keys.size(); ++i) {
        key(Qt::Key(keys.at(i)), Qt::KeyboardModifiers(modifiers.at(i)));
    }
    // Character 0 is the ☐ of the first paragraph, the spot that toggles in an editable page.
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, Qt::NoModifier, centreOfCharacter(0));
    QTest::mouseClick(m_text->viewport(), Qt::RightButton, Qt::NoModifier, centreOfCharacter(0));
    // Gives work posted by the keys and clicks time to run; comparing at once could miss a late
    // change.
    QTest::qWait(10);

    QCOMPARE(m_editor->toHtml(), before);
    QVERIFY(!m_editor->isModified());
}

// ---- toolbar and formats ----

void TestRichTextEditor::toolbarFollowsAndDrivesFormats()
{
    QAction* bold = m_editor->toolbarAction(QStringLiteral("Bold"));
    QAction* header1 = m_editor->toolbarAction(QStringLiteral("Header 1 (Ctrl+1)"));
    QAction* header5 = m_editor->toolbarAction(QStringLiteral("Header 5 (Ctrl+5)"));
    QVERIFY(bold && header1 && header5);
    QVERIFY(m_editor->toolbarAction(QStringLiteral("Align Left"))->isChecked());
    QCOMPARE(m_editor->sizeChooser()->value(), 12);

    type(QStringLiteral("plain "));
    key(Qt::Key_B, Qt::ControlModifier);
    QVERIFY(bold->isChecked());
    type(QStringLiteral("strong"));
    key(Qt::Key_B, Qt::ControlModifier);
    QVERIFY(!bold->isChecked());
    type(QStringLiteral(" plain"));
    QTextCursor cursor(m_text->document());
    // In "plain strong plain" the bold word covers characters 6 to 11. charFormat() reads the
    // character before the position, so position 8 reads the t of "strong" and position 15 the l
    // of the second "plain".
    cursor.setPosition(8);
    QCOMPARE(cursor.charFormat().fontWeight(), 700);
    cursor.setPosition(15);
    QCOMPARE(cursor.charFormat().fontWeight(), 400);

    // Moving into bold text checks "B" and changes nothing.
    const QString html = m_editor->toHtml();
    cursor.setPosition(9);
    // The caret now stands inside the bold word; the button must follow it, while the HTML
    // compared below stays the same.
    m_text->setTextCursor(cursor);
    QVERIFY(bold->isChecked());
    QCOMPARE(m_editor->toHtml(), html);

    // Italic red text made header 1: 24-point bold, no longer italic or red.
    m_editor->setPlainText(QStringLiteral("shout"));
    m_text->selectAll();
    QTextCharFormat styled;
    styled.setFontItalic(true);
    styled.setForeground(Qt::red);
    m_text->textCursor().mergeCharFormat(styled);
    key(Qt::Key_1, Qt::ControlModifier);
    QTextCursor inside(m_text->document());
    inside.setPosition(2);
    QCOMPARE(inside.charFormat().fontPointSize(), 24.0);
    QCOMPARE(inside.charFormat().fontWeight(), 700);
    QVERIFY(!inside.charFormat().fontItalic());
    // The colour must be gone as a property, not replaced by another colour, so the heading takes
    // the default text colour.
    QVERIFY(!inside.charFormat().hasProperty(QTextFormat::ForegroundBrush));
    QCOMPARE(block(0).blockFormat().headingLevel(), 1);
    QCOMPARE(block(0).blockFormat().topMargin(), 12.0);
    QCOMPARE(block(0).blockFormat().bottomMargin(), 8.0);
    m_text->setTextCursor(inside);
    QVERIFY(header1->isChecked());

    // Normal text then bold carries 12 points: "H5" shows.
    m_text->selectAll();
    m_editor->setNormalText();
    m_text->selectAll();
    m_editor->setBold(true);
    m_text->setTextCursor(inside);
    QVERIFY(header5->isChecked());
    QVERIFY(!header1->isChecked());

    // A cancelled colour dialog changes nothing; a chosen one colours the selection.
    const QString beforeColour = m_editor->toHtml();
    m_text->selectAll();
    // No answer is queued at this point, which the script treats as a cancelled box.
    m_editor->setTextColor();
    QCOMPARE(m_editor->toHtml(), beforeColour);
    m_prompts.answers = { QColor(Qt::green) };
    m_editor->setTextColor();
    QCOMPARE(inside.charFormat().foreground().color(), QColor(Qt::green));
}

// Answers are taken in the order in which the boxes open, so each list below follows the order of
// the editor's questions: rows then columns, address then link text.
void TestRichTextEditor::listsTablesAndLinks()
{
    // A bullet list in an empty header line starts as plain 12-point text.
    m_editor->setHeader1();
    m_editor->insertList();
    const QTextCursor item = m_text->textCursor();
    QVERIFY(item.currentList());
    QCOMPARE(item.blockFormat().headingLevel(), 0);
    QCOMPARE(item.charFormat().fontPointSize(), 12.0);
    QCOMPARE(block(0).blockFormat().headingLevel(), 0);

    // Rows then columns; cancelling the second question inserts nothing.
    m_editor->setPlainText(QString());
    m_prompts.answers = { 2, QVariant() };
    m_editor->insertTable();
    QVERIFY(m_text->document()->rootFrame()->childFrames().isEmpty());
    // The row count is limited to 20, so the answer 25 gives 20 rows; 3 columns are taken as they
    // are.
    m_prompts.answers = { 25, 3 };
    m_editor->insertTable();
    // value(0) gives null for an empty list, so a missing table fails the QVERIFY below instead of
    // reading past the end.
    auto* table = qobject_cast<QTextTable*>(m_text->document()->rootFrame()->childFrames().value(0));
    QVERIFY(table);
    QCOMPARE(table->rows(), 20);
    QCOMPARE(table->columns(), 3);
    // New cells hold one space rather than nothing.
    QCOMPARE(table->cellAt(1, 2).firstCursorPosition().block().text(), QStringLiteral(" "));
    QCOMPARE(m_text->textCursor().position(), table->cellAt(0, 0).firstCursorPosition().position());

    // A link replaces the selection and exports as an anchor.
    m_editor->setPlainText(QStringLiteral("see here"));
    QTextCursor selection(m_text->document());
    // Positions 4 to 8 cover "here", the part the link text replaces; "see " must remain.
    selection.setPosition(4);
    selection.setPosition(8, QTextCursor::KeepAnchor);
    m_text->setTextCursor(selection);
    m_prompts.answers = { QStringLiteral("https://example.org/a"), QStringLiteral("the site") };
    m_editor->insertLink();
    QCOMPARE(m_text->toPlainText(), QStringLiteral("see the site"));
    QVERIFY(m_editor->toHtml().contains(QStringLiteral("href=\"https://example.org/a\"")));
    // The last box is the one for the link text, and it already carries the address given in the
    // box before it.
    QCOMPARE(m_prompts.shown.last().text, QStringLiteral("Link Text:|https://example.org/a"));
}

// Runs the search in ReadOnly mode, where editing keys are ignored but Ctrl+F must still open the
// bar. The search ignores case, so "alpha" finds both "Alpha" and "ALPHA".
void TestRichTextEditor::findWorksInBothModes()
{
    m_editor->setPlainText(QStringLiteral("Alpha beta ALPHA"));
    m_editor->setEditorMode(RichTextEditor::ReadOnly);
    // Sent to the editor widget rather than its text area, so the shortcut has to work for the
    // editor as a whole.
    QTest::keyClick(m_editor.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(m_editor->findBar()->isVisible());
    QTest::keyClicks(m_editor->findBar()->findField(), QStringLiteral("alpha"));
    QCOMPARE(m_editor->findBar()->statusLabel()->text(), QStringLiteral("1 of 2"));
    QTest::keyClick(m_editor->findBar()->findField(), Qt::Key_Return);
    QCOMPARE(m_editor->findBar()->statusLabel()->text(), QStringLiteral("2 of 2"));
    // Both matches are highlighted, not only the current one. These are extra selections, which
    // lie over the text and leave the document as it is.
    QCOMPARE(m_text->extraSelections().size(), 2);
}

// Loading, clearing and attaching the spell checker must neither set the modified flag nor send
// textChanged; typing must do both. The signal counts are running totals over the whole test.
void TestRichTextEditor::modifiedFlagFollowsUserEditsOnly()
{
    QSignalSpy changes(m_editor.get(), &RichTextEditor::textChanged);
    QSignalSpy saves(m_editor.get(), &RichTextEditor::saveRequested);
    QVERIFY(m_editor->isEmpty());
    m_editor->setMarkdown(QStringLiteral("a **b** c"));
    // The asterisks stay visible text: setMarkdown() puts the source in as it is, and toMarkdown()
    // gives it back unchanged.
    QCOMPARE(m_text->toPlainText(), QStringLiteral("a **b** c"));
    QCOMPARE(m_editor->toMarkdown(), QStringLiteral("a **b** c"));
    QCOMPARE(changes.count(), 0);
    QVERIFY(!m_editor->isModified());

    // The spell checker attaching to a loaded document is no edit.
    QTRY_VERIFY(m_editor->spellHighlighter());
    QTest::qWait(20);
    QCOMPARE(changes.count(), 0);
    QVERIFY(!m_editor->isModified());

    m_text->moveCursor(QTextCursor::End);
    type(QStringLiteral("x"));
    QCOMPARE(changes.count(), 1);
    QVERIFY(m_editor->isModified());
    m_editor->save();
    QCOMPARE(saves.count(), 1);
    QVERIFY(!m_editor->isModified());
    type(QStringLiteral("y"));
    m_editor->clear();
    QVERIFY(!m_editor->isModified());
    // One signal for x and one for y; clear() adds none.
    QCOMPARE(changes.count(), 2);
    // A Qt document has at least one block even when empty, hence a list with one empty string
    // rather than an empty list.
    QCOMPARE(m_editor->blockPlainTexts(), QStringList { QString() });

    m_editor->setPlainText(QStringLiteral("one\ntwo\nthree"));
    // Colours are matched to blocks by index. The invalid QColor skips "two", and "three" has no
    // entry, so only "one" is highlighted.
    m_editor->setBlockHighlightColors({ Qt::red, QColor() });
    QCOMPARE(m_text->extraSelections().size(), 1);
    QCOMPARE(m_text->extraSelections().first().cursor.selectedText(), QStringLiteral("one"));
    m_editor->clearBlockHighlights();
    QVERIFY(m_text->extraSelections().isEmpty());
}

// ---- paste and links ----

void TestRichTextEditor::pastedShareCodesBecomeClickablePageLinks()
{
    const QString code = PageShareHelper::generatePageShareCode(
        QStringLiteral("page_1"), QString(), QStringLiteral("owner-id"), QStringLiteral("Olga"));
    // Blanks and line breaks around the code must not stop it from being recognised, and must not
    // end up in the text.
    QApplication::clipboard()->setText(QStringLiteral("  \n") + code + QStringLiteral("\n "));
    type(QStringLiteral("go "));
    key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(m_text->toPlainText(), QStringLiteral("go page_1 (from Olga) "));
    QVERIFY(m_editor->toHtml().contains(QStringLiteral("href=\"zirova-page:") + code + QLatin1Char('"')));

    QSignalSpy clicks(m_editor.get(), &RichTextEditor::pageLinkClicked);
    const int cursorBefore = m_text->textCursor().position();
    // In "go page_1" character 6 is the e of the link text. The click must report the code once
    // and leave the caret in its place.
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, Qt::NoModifier, centreOfCharacter(6));
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(clicks.first().first().toString(), code);
    QCOMPARE(m_text->textCursor().position(), cursorBefore);

    // A text that only looks like a code is pasted as text.
    m_editor->setPlainText(QString());
    QApplication::clipboard()->setText(QStringLiteral("ZN-PAGE:not-base64!"));
    key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(m_text->toPlainText(), QStringLiteral("ZN-PAGE:not-base64!"));
    QVERIFY(!m_editor->toHtml().contains(QStringLiteral("zirova-page:")));

    // Lines pasted into a list item become items, their own markers dropped.
    m_editor->setPlainText(QString());
    m_editor->insertList();
    // A marker counts only with a blank after it, so "-four" keeps its dash. The first line fills
    // the empty item already there, which makes four items from four lines.
    QApplication::clipboard()->setText(QStringLiteral("1. one\n2) two\n- three\n-four"));
    key(Qt::Key_V, Qt::ControlModifier);
    QTextList* list = m_text->textCursor().currentList();
    QVERIFY(list);
    QCOMPARE(list->count(), 4);
    QStringList items;
    for (int i = 0; i < list->count(); ++i) {
        items << list->item(i).text();
    }
    QCOMPARE(items, (QStringList { "one", "two", "three", "-four" }));
}

// A picture from the clipboard is written to the images folder and referred to by path, at its own
// size. Each inserted image carries an id, so that two images with the same file can still be told
// apart.
void TestRichTextEditor::pastedImagesGoToTheImagesFolderWithIds()
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QApplication::clipboard()->setImage(picture);
    m_editor->paste();
    const QTextImageFormat image = m_editor->getImageFormatAtCursor();
    QVERIFY(!image.name().isEmpty());
    QVERIFY(image.name().startsWith(RichTextEditor::imagesFolder() + QStringLiteral("/clipboard_")));
    QVERIFY(QFileInfo::exists(image.name()));
    QCOMPARE(image.width(), 40.0);
    QVERIFY(image.stringProperty(RichTextEditor::ImageIdProperty).startsWith(QStringLiteral("img_")));

    // HTML with two images pasted: both new images get their own ids, the old one keeps its.
    const QString oldId = image.stringProperty(RichTextEditor::ImageIdProperty);
    auto* data = new QMimeData;
    data->setHtml(QStringLiteral("<p><img src=\"%1\"> and <img src=\"%1\"></p>").arg(image.name()));
    // The clipboard takes ownership of the QMimeData, so it is not deleted here.
    QApplication::clipboard()->setMimeData(data);
    // Pasting at the start puts the new images before the old one, so the old id must be the last
    // one collected below.
    m_text->moveCursor(QTextCursor::Start);
    m_editor->paste();
    QStringList ids;
    for (QTextBlock b = m_text->document()->begin(); b.isValid(); b = b.next()) {
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat()) {
                // Neighbouring images with equal formats share one fragment, with one character
                // for each image. Counting characters rather than fragments would therefore show
                // two images that wrongly got the same id.
                for (int i = 0; i < it.fragment().length(); ++i) {
                    ids << it.fragment().charFormat().stringProperty(RichTextEditor::ImageIdProperty);
                }
            }
        }
    }
    QCOMPARE(ids.size(), 3);
    QCOMPARE(ids.last(), oldId);
    QVERIFY(!ids.contains(QString()));
    // A set drops duplicates, so size 3 means that all three ids differ.
    QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), 3);
}

// Four embedded images come in and only one may become a file: a PNG declared as PNG. The SVG, the
// TIFF and the GIF whose bytes are no picture must write nothing.
void TestRichTextEditor::embeddedImagesAcceptOnlyRealPictures()
{
    QImage picture(8, 6, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    // The TIFF entry reuses the PNG's bytes through %1, so it is turned down for its declared type
    // although its content is a readable picture.
    const QString html = QStringLiteral("<p><img src=\"data:image/png;base64,%1\">"
                                        "<img src=\"data:image/svg;base64,%2\">"
                                        "<img src=\"data:image/tiff;base64,%1\">"
                                        "<img src=\"data:image/gif;base64,%3\"></p>")
                             .arg(QString::fromLatin1(png.toBase64()), QString::fromLatin1(svg.toBase64()),
                                 QString::fromLatin1(QByteArray("not a picture").toBase64()));
    const QString received = RichTextEditor::imagesFolder() + QStringLiteral("/received");
    m_editor->setHtmlWithEmbeddedImages(html);
    QVERIFY(!m_editor->isModified());
    const QStringList written = QDir(received).entryList(QDir::Files);
    // The count covers the whole folder, so this holds only if it was empty beforehand; another
    // test that writes there would disturb it.
    QCOMPARE(written.size(), 1);
    QVERIFY(written.first().endsWith(QStringLiteral(".png")));
    const QString loaded = m_editor->toHtml();
    QVERIFY(loaded.contains(received + QLatin1Char('/') + written.first()));
    QVERIFY(loaded.contains(QStringLiteral("data:image/svg;base64")));
    QVERIFY(loaded.contains(QStringLiteral("data:image/tiff;base64")));

    // Export embeds that picture again; a path to a file that is no picture stays a path.
    const QString secret = m_directory->filePath(QStringLiteral("notes.png"));
    QVERIFY(ZirovaTest::writeFileBytes(secret, "private text, not a picture"));
    m_text->moveCursor(QTextCursor::End);
    m_editor->insertImageAtCursor(secret, 10, 10);
    const QString exported = m_editor->toHtmlWithEmbeddedImages();
    QVERIFY(exported.contains(QStringLiteral("src=\"data:image/png;base64,")));
    QVERIFY(exported.contains(QStringLiteral("src=\"") + secret + QLatin1Char('"')));
    // Twelve base64 characters stand for the first nine bytes. The file starts with the same
    // bytes, so an embedded copy of it would contain exactly this string.
    QVERIFY(!exported.contains(QString::fromLatin1(QByteArray("private text").toBase64().left(12))));
}

// Checks how width, height and ratio affect each other, and where the size limits apply.
void TestRichTextEditor::imageSizeDialogKeepsTheOriginalRatio()
{
    ImageSizeDialog dialog(QStringLiteral("Insert Image"), QSize(400, 300), QSize(400, 300));
    dialog.widthBox()->setValue(100);
    // With the ratio kept, 400 by 300 narrowed to 100 gives a height of 300 * 100 / 400 = 75.
    QCOMPARE(dialog.chosenSize(), QSize(100, 75));
    dialog.keepAspectBox()->setChecked(false);
    dialog.heightBox()->setValue(50);
    QCOMPARE(dialog.chosenSize(), QSize(100, 50));

    ImageSizeDialog large(QStringLiteral("Insert Image"), QSize(3000, 1500), QSize(3000, 1500));
    // The width is capped at 2000 while the height stays at 1500, so the first offer does not have
    // the picture's ratio.
    QCOMPARE(large.chosenSize(), QSize(2000, 1500));
    large.quickSizeButton(QStringLiteral("25%"))->click();
    // Percentages are taken from the original 3000 by 1500, not from the capped size: a quarter is
    // 750 by 375.
    QCOMPARE(large.chosenSize(), QSize(750, 375));
    large.quickSizeButton(QStringLiteral("Original"))->click();
    QCOMPARE(large.chosenSize(), QSize(2000, 1500));

    ImageSizeDialog tiny(QStringLiteral("Insert Image"), QSize(3, 3), QSize(3, 3));
    tiny.quickSizeButton(QStringLiteral("25%"))->click();
    // A quarter of 3 is 0.75, and the width must come out as 1, not 0.
    QCOMPARE(tiny.chosenSize().width(), 1);
}

void TestRichTextEditor::insertImageCopiesIntoTheImagesFolder()
{
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QString source = m_directory->filePath(QStringLiteral("photo.png"));
    QVERIFY(picture.save(source));
    // The first answer goes to the file box, the second to the size box.
    m_prompts.answers = { source, QSize(100, 75) };
    m_editor->insertImage();
    const QTextImageFormat image = m_editor->getImageFormatAtCursor();
    QVERIFY(!image.name().isEmpty());
    QVERIFY(image.name().startsWith(RichTextEditor::imagesFolder() + QLatin1Char('/')));
    // Equal bytes show that the file is copied, not decoded and saved again; the chosen size is
    // kept in the image format only.
    QCOMPARE(ZirovaTest::readFileBytes(image.name()), ZirovaTest::readFileBytes(source));
    QCOMPARE(QSize(int(image.width()), int(image.height())), QSize(100, 75));
    QVERIFY(!m_prompts.shown.first().text.contains(QStringLiteral("svg")));

    // An SVG, or anything that is no picture, is refused with a message.
    const QString vector = m_directory->filePath(QStringLiteral("drawing.png"));
    QVERIFY(ZirovaTest::writeFileBytes(vector, "<svg xmlns='http://www.w3.org/2000/svg'/>"));
    const QString before = m_editor->toHtml();
    m_prompts.answers = { vector, QSize(10, 10) };
    m_editor->insertImage();
    QCOMPARE(m_prompts.last().kind, QStringLiteral("warning"));
    QCOMPARE(m_editor->toHtml(), before);

    // Resizing finds the image again by its id.
    m_prompts.answers = { QSize(200, 150) };
    m_editor->resizeSelectedImage();
    QCOMPARE(m_editor->getImageFormatAtCursor().width(), 200.0);
}

void TestRichTextEditor::contextMenuOffersSpellingForMisspelledWords()
{
    // A plain list when no system dictionary is there; Debian's en_US otherwise.
    const QString list = m_directory->filePath(QStringLiteral("words.txt"));
    QVERIFY(ZirovaTest::writeFileBytes(list, "the\ntea\nten\nword\n"));
    // A separate editor, so that the word list is loaded into a fresh spell checker and m_editor
    // is not involved.
    RichTextEditor editor;
    editor.setPrompts(&m_prompts);
    editor.loadSpellDictionary(list);
    // Loading finishes in the background and the highlighter is attached after it, so both
    // conditions are polled together.
    QTRY_VERIFY(editor.spellChecker()->isLoaded() && editor.spellHighlighter());
    editor.setPlainText(QStringLiteral("teh word"));
    QTextEdit* text = editor.getCurrentEditor();
    QTextCursor cursor(text->document());
    // The caret stands inside "teh", which is the word the menu is about.
    cursor.setPosition(1);
    text->setTextCursor(cursor);
    const QStringList suggestions = editor.spellChecker()->suggest(QStringLiteral("teh"), 5);
    QVERIFY(!suggestions.isEmpty());
    // Plays the user choosing the first suggestion while the menu is open. The callback refers to
    // a local list, so it must not stay in m_prompts after this test; it is cleared further down.
    m_prompts.onMenu = [&suggestions](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("  ") + suggestions.first()) {
                action->trigger();
            }
        }
    };
    editor.showImageContextMenu(text->cursorRect(cursor).center());
    QStringList expected { QStringLiteral("Spelling: \"teh\"") };
    for (const QString& suggestion : suggestions) {
        expected << QStringLiteral("  ") + suggestion;
    }
    expected << QStringLiteral("---") << QStringLiteral("Add \"teh\" to Dictionary")
             << QStringLiteral("Ignore \"teh\"") << QStringLiteral("---");
    // The script records a menu as its entry texts joined by "|", with "---" for a separator. The
    // spelling entries must come first and in this exact order.
    const QStringList entries = m_prompts.last().text.split(QLatin1Char('|'));
    QCOMPARE(entries.mid(0, expected.size()), expected);
    QVERIFY(entries.size() > expected.size()); // the standard entries follow
    QCOMPARE(text->toPlainText(), suggestions.first() + QStringLiteral(" word"));

    // A correct word gets the standard entries only.
    m_prompts.onMenu = nullptr;
    // One short of the end lies inside "word", which is in the word list and so counts as correct.
    cursor.setPosition(text->toPlainText().size() - 1);
    text->setTextCursor(cursor);
    editor.showImageContextMenu(text->cursorRect(cursor).center());
    QVERIFY(!m_prompts.last().text.contains(QStringLiteral("Spelling")));
}

// Follows a video from insertion through reloading to removal. The page holds only an image
// reference with a file id, while the file itself lives in the attachment store under the page's
// id, so both sides are checked at each step.
void TestRichTextEditor::videosAreAttachmentsWithThumbnails()
{
    PageAttachmentManager store;
    store.setDataDirectory(m_directory->filePath(QStringLiteral("store")));
    const QString video = m_directory->filePath(QStringLiteral("holiday.mp4"));
    // The bytes are no playable film, so neither inserting nor the thumbnail may depend on
    // decoding it.
    QVERIFY(ZirovaTest::writeFileBytes(video, QByteArray(2048, 'v')));

    // Without a store or a page id the editor says why and inserts nothing.
    m_prompts.answers = { video };
    m_editor->insertVideo();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Video Insert"));
    // With a store but still no page id there is no page to file the video under, so the message
    // changes to asking for the page to be saved.
    m_editor->setAttachmentManager(&store);
    m_editor->insertVideo();
    QVERIFY(m_prompts.last().text.startsWith(QStringLiteral("Please save the page")));
    QVERIFY(m_editor->isEmpty());

    m_editor->setCurrentPageId(QStringLiteral("page_v"));
    m_prompts.answers = { video };
    m_editor->insertVideo();
    const QJsonArray attachments = store.getAttachments(QStringLiteral("page_v"));
    QCOMPARE(attachments.size(), 1);
    const QString fileId = attachments.first().toObject().value(QStringLiteral("fileId")).toString();
    QVERIFY(m_editor->isVideoAtCursor());
    QCOMPARE(m_editor->getVideoFileIdAtCursor(), fileId);
    const QString html = m_editor->toHtml();
    QVERIFY(html.contains(QStringLiteral("src=\"zirova-video://") + fileId + QLatin1Char('"')));

    // Loaded again, the reference is known by its name alone and its thumbnail is painted.
    RichTextEditor reader;
    reader.setAttachmentManager(&store);
    reader.setCurrentPageId(QStringLiteral("page_v"));
    reader.setHtml(html);
    QVERIFY(!reader.isModified());
    // The thumbnail is registered in the document as the image resource for the reference's URL,
    // which is how Qt finds the picture to draw. It is 320 by 180 and must not mark the page as
    // modified.
    const QImage thumbnail
        = reader.getCurrentEditor()
              ->document()
              ->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("zirova-video://") + fileId))
              .value<QImage>();
    QCOMPARE(thumbnail.size(), QSize(320, 180));
    QTextCursor cursor(reader.getCurrentEditor()->document());
    // The video is a single character, so position 1 is right behind it.
    cursor.setPosition(1);
    reader.getCurrentEditor()->setTextCursor(cursor);
    QCOMPARE(reader.getVideoFileIdAtCursor(), fileId);

    // Removing it, and answering No, keeps the file; answering Yes removes it.
    m_prompts.answers = { false };
    m_editor->removeVideoAtCursor();
    QVERIFY(!m_editor->toHtml().contains(QStringLiteral("zirova-video://")));
    QCOMPARE(store.getAttachments(QStringLiteral("page_v")).size(), 1);
    // Brings the reference back from the saved HTML; the store still has the file because the
    // first removal was answered with No.
    m_editor->setHtml(html);
    m_text->moveCursor(QTextCursor::End);
    // The path is asked for while the attachment is still listed, so that the file can be looked
    // for after the entry is gone.
    const QString copy = store.getAttachmentPath(QStringLiteral("page_v"), fileId);
    QVERIFY(QFileInfo::exists(copy));
    m_prompts.answers = { true };
    m_editor->removeVideoAtCursor();
    QCOMPARE(store.getAttachments(QStringLiteral("page_v")).size(), 0);
    // The file goes once the page's list without it is on the disk.
    QTRY_VERIFY(!QFileInfo::exists(copy));
}

// Loads 2000 paragraphs, each with the misspelled "recieve", and checks that underlining is spread
// over several turns of the event loop and counts as no edit.
void TestRichTextEditor::longPagesAreMarkedInSteps()
{
    // Waits for the editor's own dictionary, which may be large, hence the longer limit. Without a
    // highlighter nothing would be underlined at all.
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->spellHighlighter(), 20000);
    QSignalSpy changes(m_editor.get(), &RichTextEditor::textChanged);
    QString html;
    for (int i = 0; i < 2000; ++i) {
        html += QStringLiteral("<p>the form we recieve every morning</p>");
    }
    // Looks in the layout's extra formats, where a QSyntaxHighlighter puts its marks. They are not
    // part of the document's character formats, so searching the fragments would find nothing.
    const auto marked = [this](int blockNumber) {
        for (const QTextLayout::FormatRange& range : block(blockNumber).layout()->formats()) {
            if (range.format.underlineStyle() == QTextCharFormat::WaveUnderline) {
                return true;
            }
        }
        return false;
    };
    m_editor->setHtml(html);
    // The first screen at once, the rest from the event loop; no edit either way.
    QVERIFY(marked(0));
    // Must run before anything that processes events, since the remaining blocks are marked from
    // there.
    QVERIFY(!marked(1999));
    QTRY_VERIFY(marked(1999));
    QVERIFY(!m_editor->isModified());
    QCOMPARE(changes.count(), 0);
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included at the end, after the class is known.
ZIROVA_TEST_GUI_MAIN(TestRichTextEditor)
#include "tst_richtexteditor.moc"
