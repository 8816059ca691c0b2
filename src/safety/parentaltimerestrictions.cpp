/*
 * Judges a moment and an amount of use against one child's limits, and converts those limits to
 * and from JSON. The time and usage tests are separate and a caller must combine them; neither
 * changes the object.
 */
#include "safety/parentaltimerestrictions.h"

#include "safety/safetyjson.h"

#include <QLocale>

// The names come from a fixed English locale, so the match does not depend on the device's
// language. On a Saturday, " saturday " and "SAT" match, but "Satur" does not.
bool ParentalTimeRestrictions::isDayBlocked(const QDate& date) const
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QString fullName = english.dayName(date.dayOfWeek(), QLocale::LongFormat);
    const QString shortName = english.dayName(date.dayOfWeek(), QLocale::ShortFormat);
    for (const QString& day : blockedDays) {
        const QString trimmed = day.trimmed();
        if (trimmed.compare(fullName, Qt::CaseInsensitive) == 0
            || trimmed.compare(shortName, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool ParentalTimeRestrictions::allowsMoment(const QDateTime& moment) const
{
    if (!enabled) {
        return true;
    }
    // The calendar date of the moment decides. In a window that runs past midnight, the hours
    // after midnight therefore belong to the following day.
    if (isDayBlocked(moment.date())) {
        return false;
    }
    const QTime start = allowedStartTime.isValid() ? allowedStartTime : defaultStartTime();
    const QTime end = allowedEndTime.isValid() ? allowedEndTime : defaultEndTime();
    const QTime time = moment.time();
    if (start <= end) {
        // With 09:00 to 21:00, 20:59 passes and 21:00 does not. Equal start and end times leave an
        // empty window that admits nothing.
        return time >= start && time < end;
    }
    // With 22:00 to 06:00, 23:30 passes the first test and 05:59 the second, while 12:00 fails
    // both.
    return time >= start || time < end;
}

bool ParentalTimeRestrictions::allowsUsage(int usedDailyMinutes, int sessionMinutes) const
{
    if (!enabled) {
        return true;
    }
    // Reaching a limit already ends use: 120 minutes used of 120 gives false.
    return usedDailyMinutes < maxDailyMinutes && sessionMinutes < maxSessionMinutes;
}

QJsonObject ParentalTimeRestrictions::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("enabled"), enabled);
    json.insert(QStringLiteral("maxDailyMinutes"), maxDailyMinutes);
    json.insert(QStringLiteral("maxSessionMinutes"), maxSessionMinutes);
    // Seconds are not kept. An invalid time is written as empty text, which fromJson turns into
    // the default.
    json.insert(QStringLiteral("allowedStartTime"),
        allowedStartTime.isValid() ? allowedStartTime.toString(QStringLiteral("hh:mm")) : QString());
    json.insert(QStringLiteral("allowedEndTime"),
        allowedEndTime.isValid() ? allowedEndTime.toString(QStringLiteral("hh:mm")) : QString());
    json.insert(QStringLiteral("blockedDays"), SafetyJson::stringArray(blockedDays));
    json.insert(QStringLiteral("allowEmergencyOverride"), allowEmergencyOverride);
    return json;
}

// The fallbacks repeat the defaults of the member declarations, so an empty object yields the same
// limits as a new one. Change them together.
ParentalTimeRestrictions ParentalTimeRestrictions::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ParentalTimeRestrictions restrictions;
    restrictions.enabled = J::readBool(json, QStringLiteral("enabled"), false);
    restrictions.maxDailyMinutes = J::readInt(json, QStringLiteral("maxDailyMinutes"), 120);
    restrictions.maxSessionMinutes = J::readInt(json, QStringLiteral("maxSessionMinutes"), 60);
    restrictions.allowedStartTime = J::readTime(json, QStringLiteral("allowedStartTime"), defaultStartTime());
    restrictions.allowedEndTime = J::readTime(json, QStringLiteral("allowedEndTime"), defaultEndTime());
    restrictions.blockedDays = J::readStringList(json, QStringLiteral("blockedDays"));
    restrictions.allowEmergencyOverride = J::readBool(json, QStringLiteral("allowEmergencyOverride"), true);
    return restrictions;
}
