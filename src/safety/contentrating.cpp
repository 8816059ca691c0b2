/*
 * Labels are fixed literals that bypass translation. The switch has no default, so a value such as
 * 7 ends as "7".
 */
#include "safety/contentrating.h"

namespace ContentRatings {

QString displayName(ContentRating rating)
{
    switch (rating) {
    case General:
        return QStringLiteral("General");
    case Teen:
        return QStringLiteral("Teen");
    case Mature:
        return QStringLiteral("Mature");
    case AdultsOnly:
        return QStringLiteral("Adults Only");
    }
    return QString::number(int(rating));
}

} // namespace ContentRatings
