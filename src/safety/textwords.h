#pragma once

#include <QSet>
#include <QString>

// The words of a text, found once so that many keywords can be tested against it cheaply. A
// word is a run of ASCII letters, digits and underscores (every other character, accented
// letters included, bounds a word), compared without regard to letter case.
class TextWords
{
public:
    explicit TextWords(const QString& text);

    // Whether the keyword occurs as a whole word (or, for a phrase with spaces or punctuation, as
    // a whole phrase). An empty or blank keyword occurs nowhere.
    bool contains(const QString& keyword) const;
    // The first of the keywords that occurs, else an empty text.
    QString firstFound(const QStringList& keywords) const;

    const QString& loweredText() const { return m_lowered; }

    static bool isWordCharacter(QChar character);

private:
    QString m_lowered;
    QSet<QString> m_words;
};
