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

protected:
    void highlightBlock(const QString& text) override;

private:
    SpellChecker* m_checker;
    QTextCharFormat m_misspelledFormat;
    bool m_enabled = true;
};
