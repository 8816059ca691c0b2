/*
 * Maps an age to a band, the highest rating allowed plus the warnings blocked, and answers the
 * rating, warning and content questions from it. The content check uses the strict table and
 * relies on the rating values rising from General to AdultsOnly.
 */
#include "safety/agerules.h"

namespace {

struct Band
{
    ContentRating rating;
    // Warning flags combined as bits; 0 blocks none.
    int blocked;
};

constexpr int NoSuggestiveOrAlcohol = SuggestiveThemes | AlcoholAndSmoking;

// The limits are tested upwards, so each needs only its upper end. Age 15 gives Teen when strict,
// but Mature with only SuggestiveThemes blocked otherwise.
Band bandFor(int age, bool strict)
{
    if (age < 10) {
        return { General, ContentRatings::AllWarnings };
    }
    if (strict) {
        if (age <= 12) {
            return { General, ContentRatings::AllWarnings };
        }
        if (age <= 16) {
            return { Teen, NoSuggestiveOrAlcohol };
        }
        if (age == 17) {
            return { Mature, SuggestiveThemes };
        }
        return { AdultsOnly, 0 };
    }
    if (age <= 14) {
        return { Teen, NoSuggestiveOrAlcohol };
    }
    if (age <= 16) {
        return { Mature, SuggestiveThemes };
    }
    return { AdultsOnly, 0 };
}

} // namespace

ContentRating AgeRules::maxRatingForAge(int age, bool strict)
{
    return bandFor(age, strict).rating;
}

ContentWarnings AgeRules::blockedWarningsForAge(int age, bool strict)
{
    return ContentWarnings(bandFor(age, strict).blocked);
}

bool AgeRules::isContentAppropriateForAge(int age, ContentRating rating, ContentWarnings warnings)
{
    // A negative age is settled here and does not reach the table.
    if (age < 0) {
        return rating == General;
    }
    const Band band = bandFor(age, true);
    // Both conditions must hold: at 17, Mature content passes unless it carries SuggestiveThemes,
    // and AdultsOnly fails on the rating alone.
    return int(rating) <= int(band.rating) && (int(warnings) & band.blocked) == 0;
}

bool AgeRules::isValidAge(int age)
{
    // Both ends count: 3 and 120 are valid, 2 and 121 are not.
    return age >= 3 && age <= 120;
}
