#pragma once

#include <QColor>
#include <QString>

// The highlight colour of each contributor of community pages on this device: a colour the
// local user chose (settings group "ContributorColors"), else one derived from the user id,
// the same on every run. Colours never leave the device: they are neither sent to peers nor
// written into pages.
class ContributorColorManager
{
public:
    ContributorColorManager() = delete;

    // Invalid for the unknown author (an empty id); otherwise the stored colour when it is a
    // valid one, else the default colour of the id.
    static QColor colorForUser(const QString& userId);
    // Ignores an empty id and an invalid colour.
    static void setColorForUser(const QString& userId, const QColor& color);
    // Whether a value is stored for the user, whatever it holds.
    static bool hasCustomColor(const QString& userId);
    static void resetColorForUser(const QString& userId);

    // The hue of the id's string hash, saturation 110, value 255.
    static QColor defaultColorForUser(const QString& userId);
    // The settings key of a user: "/" and "\" would open groups, so both become "_".
    static QString keyFor(const QString& userId);
};
