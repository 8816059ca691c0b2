/*
 * Splits a text into a set of lower-case words once, at construction, and then answers keyword
 * questions from that set. A keyword made of word characters alone costs one hash lookup, while
 * one holding a space or punctuation is searched for in the kept lower-case text.
 */
#include "safety/textwords.h"

#include "safety/contentratinganalyzer.h"

#include <QStringList>

bool TextWords::isWordCharacter(QChar character)
{
    const char16_t code = character.unicode();
    return (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z') || (code >= u'0' && code <= u'9')
        || code == u'_';
}

TextWords::TextWords(const QString& text)
    : m_lowered(text.toLower())
{
    const qsizetype length = m_lowered.size();
    const QChar* data = m_lowered.constData();
    qsizetype start = -1;
    // Runs one step past the end so that a word touching the end of the text is closed and stored
    // too. For "Don't go" the set becomes "don", "t" and "go".
    for (qsizetype i = 0; i <= length; ++i) {
        const bool word = i < length && isWordCharacter(data[i]);
        if (word && start < 0) {
            start = i;
        } else if (!word && start >= 0) {
            m_words.insert(m_lowered.mid(start, i - start));
            start = -1;
        }
    }
}

bool TextWords::contains(const QString& keyword) const
{
    const QString wanted = keyword.trimmed().toLower();
    if (wanted.isEmpty()) {
        return false;
    }
    // One non-word character is enough to leave the set: "self-harm" is never stored whole, only
    // as "self" and "harm".
    for (const QChar character : wanted) {
        if (!isWordCharacter(character)) {
            return ContentRatingAnalyzer::containsWholeWord(m_lowered, wanted);
        }
    }
    return m_words.contains(wanted);
}

QString TextWords::firstFound(const QStringList& keywords) const
{
    // The order of the list decides, not the position in the text, and the keyword comes back in
    // the list's own spelling.
    for (const QString& keyword : keywords) {
        if (contains(keyword)) {
            return keyword;
        }
    }
    return QString();
}
