/*
 * Passes each word of a block to the checker and underlines the rejected ones. Nothing here
 * listens for dictionaryLoaded, so blocks passed over before a list arrived stay unmarked until
 * they are highlighted again.
 */
#include "ui/pages/spellcheckhighlighter.h"

#include "ui/pages/spellchecker.h"

#include <QRegularExpression>
#include <QTextDocument>

SpellCheckHighlighter::SpellCheckHighlighter(QTextDocument* document, SpellChecker* checker)
    : QSyntaxHighlighter(document)
    , m_checker(checker)
{
    m_misspelledFormat.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    m_misspelledFormat.setUnderlineColor(Qt::red);
}

// QSyntaxHighlighter follows its document through this private slot of its own.
void SpellCheckHighlighter::stopFollowingDocument()
{
    if (document()) {
        // Connections by name are resolved at run time, so a misspelt slot compiles and fails only
        // with a warning.
        disconnect(
            document(), SIGNAL(contentsChange(int, int, int)), this, SLOT(_q_reformatBlocks(int, int, int)));
    }
}

void SpellCheckHighlighter::followDocument()
{
    if (document()) {
        // Unique, so that calling this twice does not mark each change twice.
        connect(document(), SIGNAL(contentsChange(int, int, int)), this,
            SLOT(_q_reformatBlocks(int, int, int)), Qt::UniqueConnection);
    }
}

void SpellCheckHighlighter::setEnabled(bool enabled)
{
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    // When disabled, this pass sets no formats, which removes the existing underlines.
    rehighlight();
}

void SpellCheckHighlighter::highlightBlock(const QString& text)
{
    // The closing boundary leaves out a trailing quote, and "abc1" does not match at all.
    static const QRegularExpression wordPattern(QStringLiteral("\\b[A-Za-z][A-Za-z']*\\b"));
    if (m_deferred || !m_enabled || !m_checker || !m_checker->isLoaded()) {
        return;
    }
    QRegularExpressionMatchIterator words = wordPattern.globalMatch(text);
    while (words.hasNext()) {
        const QRegularExpressionMatch word = words.next();
        if (!m_checker->checkWord(word.captured(0))) {
            setFormat(int(word.capturedStart(0)), int(word.capturedLength(0)), m_misspelledFormat);
        }
    }
}
