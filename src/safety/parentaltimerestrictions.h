#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <QTime>

// A child's time limits: a daily window, blocked week days, and minutes per day and per session.
class ParentalTimeRestrictions
{
public:
    static QTime defaultStartTime() { return QTime(9, 0); }
    static QTime defaultEndTime() { return QTime(21, 0); }

    bool enabled = false;
    int maxDailyMinutes = 120;
    int maxSessionMinutes = 60;
    QTime allowedStartTime = defaultStartTime();
    QTime allowedEndTime = defaultEndTime();
    // English day names ("Saturday") or their first three letters, in any letter case.
    QStringList blockedDays;
    bool allowEmergencyOverride = true;

    // Whether the window and the week day admit this moment; always true when not enabled.
    // The window includes its start and excludes its end, and wraps past midnight when the
    // start lies after the end.
    bool allowsMoment(const QDateTime& moment) const;
    bool isDayBlocked(const QDate& date) const;
    // Whether the minutes used admit more use; always true when not enabled.
    bool allowsUsage(int usedDailyMinutes, int sessionMinutes) const;

    QJsonObject toJson() const;
    // Missing or malformed times fall back to 09:00 and 21:00, so limits read from an older or
    // damaged record never open the whole day.
    static ParentalTimeRestrictions fromJson(const QJsonObject& json);
};
