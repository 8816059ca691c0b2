#pragma once

#include <QFlags>
#include <QString>

// How restricted a piece of content is, from least to most; stored and sent as its integer and
// compared as one.
enum ContentRating : int {
    General = 0,
    Teen = 1,
    Mature = 2,
    AdultsOnly = 3,
};

// What a piece of content contains that a user may choose not to see; a set is stored and sent
// as the integer of its bits (0 to 15).
enum ContentWarning : int {
    Violence = 1,
    StrongLanguage = 2,
    SuggestiveThemes = 4,
    AlcoholAndSmoking = 8,
};
Q_DECLARE_FLAGS(ContentWarnings, ContentWarning)
Q_DECLARE_OPERATORS_FOR_FLAGS(ContentWarnings)

namespace ContentRatings {

constexpr int AllWarnings = Violence | StrongLanguage | SuggestiveThemes | AlcoholAndSmoking;

// "General", "Teen", "Mature", "Adults Only"; an out-of-range value as its number.
QString displayName(ContentRating rating);

} // namespace ContentRatings
