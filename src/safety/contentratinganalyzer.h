#pragma once

#include "safety/contentrating.h"

#include <QString>

class TextWords;

// Rates a page by the words of its visible text: the strictest list with a word present decides.
// Markup, link addresses, alternative texts and comments never count.
class ContentRatingAnalyzer
{
public:
    ContentRatingAnalyzer() = delete;

    static ContentRating analyze(const QString& html);
    // The rating of text already taken out of its markup.
    static ContentRating rateWords(const TextWords& words);
    // The visible text of rich-text HTML, as the rich-text document shows it.
    static QString plainText(const QString& html);
    // Whether the word occurs in the text bounded by non-word characters or the text's ends,
    // ignoring letter case (word characters: ASCII letters, digits, underscore).
    static bool containsWholeWord(const QString& text, const QString& word);
};
