#pragma once

#include <QTextCursor>
#include <QWidget>

class QLabel;
class QLineEdit;
class QShortcut;
class QTextEdit;

// The editor's find bar: hidden until Ctrl+F, it searches the text area as the user types
// (case-insensitive, anywhere in words), tints every match, selects the current one and
// tells which match of how many it is. Enter steps forwards, Shift+Enter backwards, both
// wrapping around; Escape closes it and gives the keyboard back to the text area.
//
// The matches are shown as the text area's extra selections, which the bar replaces whole.
class FindBar : public QWidget
{
    Q_OBJECT

public:
    // The Find key works anywhere in the parent's window; the bar belongs below the text area.
    FindBar(QTextEdit* textArea, QWidget* parent);

    QLineEdit* findField() const { return m_findField; }
    QLabel* statusLabel() const { return m_status; }
    QShortcut* findShortcut() const { return m_findShortcut; }

public Q_SLOTS:
    void showFindBar();
    void hideFindBar();
    void findNext();
    void findPrevious();

private:
    // Clears the status and the highlights when there is nothing to find; false then.
    bool hasSearchText();
    // Tints every match; returns how many there are.
    int highlightAllMatches();
    // Counting from the top: the number of the match that starts at start (the first such
    // when firstEqual, else the last) and, walking on to the end unless firstEqual, all matches.
    void countMatches(int start, bool firstEqual, int* number, int* total) const;
    // Selects the match and tells its number; total is known when the matches were just
    // highlighted, else -1.
    void showMatch(const QTextCursor& match, bool firstEqual, int total);

    QTextEdit* m_textArea;
    QLineEdit* m_findField = nullptr;
    QLabel* m_status = nullptr;
    QShortcut* m_findShortcut = nullptr;
};
