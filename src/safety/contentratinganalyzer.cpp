/*
 * Reduces HTML to its plain text, splits that into words and looks them up in three fixed word
 * lists, falling back to General when none matches. rateWords takes a ready TextWords, so a caller
 * that needs the same words for other checks can parse the page once.
 */
#include "safety/contentratinganalyzer.h"

#include "safety/textwords.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextDocument>

namespace {

struct RatingList
{
    ContentRating rating;
    QStringList words;
};

// Strictest list first: rateWords returns at the first match and depends on this order. A text
// with both "school" and "gore" is AdultsOnly, because the Teen list is not reached.
const QList<RatingList>& ratingLists()
{
    static const QList<RatingList> lists = {
        { AdultsOnly,
            { QStringLiteral("explicit"), QStringLiteral("nsfw"), QStringLiteral("adult"),
                QStringLiteral("mature"), QStringLiteral("sexual"), QStringLiteral("violence"),
                QStringLiteral("gore"), QStringLiteral("drug") } },
        { Mature,
            { QStringLiteral("alcohol"), QStringLiteral("smoking"), QStringLiteral("dating"),
                QStringLiteral("romance"), QStringLiteral("fight"), QStringLiteral("combat") } },
        { Teen,
            { QStringLiteral("teen"), QStringLiteral("school"), QStringLiteral("homework"),
                QStringLiteral("friends"), QStringLiteral("party"), QStringLiteral("music") } },
    };
    return lists;
}

} // namespace

ContentRating ContentRatingAnalyzer::analyze(const QString& html)
{
    return rateWords(TextWords(plainText(html)));
}

ContentRating ContentRatingAnalyzer::rateWords(const TextWords& words)
{
    for (const RatingList& list : ratingLists()) {
        if (!words.firstFound(list.words).isEmpty()) {
            return list.rating;
        }
    }
    return General;
}

QString ContentRatingAnalyzer::plainText(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

bool ContentRatingAnalyzer::containsWholeWord(const QString& text, const QString& word)
{
    // Escaping makes characters such as "." or "+" in the word match literally instead of acting
    // as pattern syntax.
    const QRegularExpression pattern(
        QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(word)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}
