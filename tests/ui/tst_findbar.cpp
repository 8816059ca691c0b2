/*
 * Checks that the find bar counts matches, steps through them in both directions with wrapping,
 * and tints them until the search ends. Every test gets a fresh window from init(), which
 * cleanup() destroys, so no text or search carries over. The tests enter a search and then compare
 * the status label, the text cursor and the tinted selections, which must all agree. Keys sent
 * through press() go to whichever widget has the focus, so those tests also depend on the bar
 * moving the focus correctly.
 */
#include "ui/pages/findbar.h"

#include "zirovatest.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QTest>

#include <memory>

// The find bar under a text area in a window of its own, driven by keys and clicks.
class TestFindBar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls these two by name around each test function and each data row.
    void init();
    void cleanup();

    void enterStepsThroughEveryMatchAndWraps();
    void backwardsWrapsFromFirstToLast();
    void typingSearchesOnEveryChange();
    void missingOrClearedTextRemovesHighlights_data();
    void missingOrClearedTextRemovesHighlights();
    void findKeyOpensAndEscapeCloses();

private:
    QPushButton* button(const QString& text) const;
    QStringList tintedTexts() const;
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    // Owns the text area and the bar as its Qt children; the two plain pointers below are valid
    // only between init() and cleanup().
    std::unique_ptr<QWidget> m_window;
    QTextEdit* m_text = nullptr;
    FindBar* m_bar = nullptr;
};

void TestFindBar::init()
{
    m_window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(m_window.get());
    m_text = new QTextEdit(m_window.get());
    m_text->setPlainText(QStringLiteral("Apple pie.\nAn apple a day.\nAPPLES everywhere."));
    m_bar = new FindBar(m_text, m_window.get());
    layout->addWidget(m_text);
    layout->addWidget(m_bar);
    m_window->show();
    m_window->activateWindow();
    // Without an active window there is no focus widget for press() to send keys to, and shortcuts
    // do not fire.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_text->setFocus();
}

void TestFindBar::cleanup()
{
    m_window.reset();
}

// Finds a button by its exact caption and returns null if none matches, so a changed caption must
// be changed in the tests too.
QPushButton* TestFindBar::button(const QString& text) const
{
    for (QPushButton* candidate : m_bar->findChildren<QPushButton*>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

QStringList TestFindBar::tintedTexts() const
{
    QStringList texts;
    for (const QTextEdit::ExtraSelection& selection : m_text->extraSelections()) {
        // Only this colour counts as a match tint; extra selections in another colour are left
        // out.
        if (selection.format.background().color() == QColor(255, 255, 0, 100)) {
            texts.append(selection.cursor.selectedText());
        }
    }
    return texts;
}

void TestFindBar::press(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

void TestFindBar::enterStepsThroughEveryMatchAndWraps()
{
    m_bar->showFindBar();
    m_bar->findField()->setText(QStringLiteral("apple"));
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("1 of 3"));
    QCOMPARE(tintedTexts(), QStringList({ "Apple", "apple", "APPLE" }));
    // Offsets in the text from init(): the first line takes 11 characters with its line break, so
    // "apple" after "An " starts at 14, and the third line starts at 27.
    const QList<int> starts = { 0, 14, 27 };
    // Return is pressed after steps 1 to 3, giving "2 of 3", "3 of 3" and then, as 3 % 3 + 1 is 1,
    // "1 of 3". Step 4 only checks that the cursor is back at 0.
    for (int step = 1; step <= 4; ++step) {
        QCOMPARE(m_text->textCursor().selectionStart(), starts.at((step - 1) % 3));
        if (step < 4) {
            QTest::keyClick(m_bar->findField(), Qt::Key_Return);
            QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("%1 of 3").arg(step % 3 + 1));
        }
    }
    QCOMPARE(tintedTexts().size(), 3);
}

void TestFindBar::backwardsWrapsFromFirstToLast()
{
    m_bar->showFindBar();
    m_bar->findField()->setText(QStringLiteral("apple"));
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("1 of 3"));
    // This reaches the find field only because showFindBar() has moved the focus there from the
    // text area.
    press(Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("3 of 3"));
    QCOMPARE(m_text->textCursor().selectedText(), QStringLiteral("APPLE"));
    button(QStringLiteral("▲"))->click();
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("2 of 3"));
    button(QStringLiteral("▼"))->click();
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("3 of 3"));
}

void TestFindBar::typingSearchesOnEveryChange()
{
    m_text->setPlainText(QStringLiteral("abc ab abc"));
    m_bar->showFindBar();
    // Each letter searches on from the match of the text before it: "a" the first "abc",
    // "ab" the lone "ab", "abc" the last word.
    QTest::keyClicks(m_bar->findField(), QStringLiteral("abc"));
    // The words start at 0, 4 and 7. The full "abc" occurs twice, so the match at 7 is the second
    // of two.
    QCOMPARE(m_text->textCursor().selectionStart(), 7);
    QCOMPARE(m_bar->statusLabel()->text(), QStringLiteral("2 of 2"));
}

void TestFindBar::missingOrClearedTextRemovesHighlights_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("status");
    QTest::newRow("not in the page") << "pear"
                                     << "No matches";
    QTest::newRow("cleared") << ""
                             << "";
}

void TestFindBar::missingOrClearedTextRemovesHighlights()
{
    QFETCH(QString, search);
    QFETCH(QString, status);
    m_bar->showFindBar();
    m_bar->findField()->setText(QStringLiteral("apple"));
    // Taken after the successful search, since a failed or cleared one must leave the cursor where
    // that search put it.
    const int cursor = m_text->textCursor().position();
    m_bar->findField()->setText(search);
    QCOMPARE(m_bar->statusLabel()->text(), status);
    QVERIFY(m_text->extraSelections().isEmpty());
    QCOMPARE(m_text->textCursor().position(), cursor);
}

void TestFindBar::findKeyOpensAndEscapeCloses()
{
    QVERIFY(m_bar->isHidden());
    press(Qt::Key_Escape); // hidden: nothing to close
    QVERIFY(m_bar->isHidden());
    // The text area has the focus at this point, so the shortcut must work from outside the bar.
    press(Qt::Key_F, Qt::ControlModifier);
    QVERIFY(m_bar->isVisible());
    QVERIFY(m_bar->findField()->hasFocus());
    QTest::keyClicks(m_bar->findField(), QStringLiteral("apple"));
    QVERIFY(!m_bar->statusLabel()->text().isEmpty());
    press(Qt::Key_Escape);
    QVERIFY(m_bar->isHidden());
    // Closing clears the status and the tints and gives the focus back to the text area, but the
    // search text stays in the field.
    QVERIFY(m_bar->statusLabel()->text().isEmpty());
    QVERIFY(m_text->extraSelections().isEmpty());
    QVERIFY(m_text->hasFocus());
    // Opening again offers the last search to be typed over.
    press(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(m_bar->findField()->selectedText(), QStringLiteral("apple"));
}

ZIROVA_TEST_GUI_MAIN(TestFindBar)
#include "tst_findbar.moc"
