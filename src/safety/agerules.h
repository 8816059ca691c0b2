#pragma once

#include "safety/contentrating.h"

// The one rule that maps an age to what suits it: the highest rating and the warnings to block.
// The profile's access check, the recording of an age and the age verification answers all use
// it, so a user's ceiling never depends on which path set it. An age below 0 means none is on
// record and admits General content only.
class AgeRules
{
public:
    static ContentRating maxRatingForAge(int age, bool strict = true);
    static ContentWarnings blockedWarningsForAge(int age, bool strict = true);
    // Below 0: General only, whatever the warnings. Otherwise within the strict ceiling and
    // sharing no warning with the strict blocked set.
    static bool isContentAppropriateForAge(int age, ContentRating rating, ContentWarnings warnings);
    // Ages a person can state: 3 to 120.
    static bool isValidAge(int age);
};
