#pragma once

#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class SpellChecker;

// Underlines with a red wave every word of the document that the checker rejects. Words are
// runs of ASCII letters and apostrophes; nothing is marked while the checker has no list.
class SpellCheckHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    SpellCheckHighlighter(QTextDocument* document, SpellChecker* checker);

    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    // While deferred, blocks are passed over unmarked; the owner marks them afterwards, a few
    // at a time, with rehighlightBlock.
    void setDeferred(bool deferred) { m_deferred = deferred; }
    // Stops and resumes marking the document's changes as they happen (while the owner
    // replaces the whole document and then marks it in steps).
    void stopFollowingDocument();
    void followDocument();

protected:
    void highlightBlock(const QString& text) override;

private:
    SpellChecker* m_checker;
    QTextCharFormat m_misspelledFormat;
    bool m_enabled = true;
    bool m_deferred = false;
};
