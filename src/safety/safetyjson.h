#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTime>

// The JSON form shared by the safety records: readers never fail and fall back per key, so a
// record written by another version, or damaged, still reads as far as it is sound.
class SafetyJson
{
public:
    static QString readString(const QJsonObject& object, const QString& key);
    static bool readBool(const QJsonObject& object, const QString& key, bool fallback);
    // A whole number in the 32-bit range, else the fallback.
    static int readInt(const QJsonObject& object, const QString& key, int fallback);
    static qint64 readInt64(const QJsonObject& object, const QString& key);
    static QDateTime readDateTime(const QJsonObject& object, const QString& key);
    // An array: one entry per element (a string its text, anything else an empty entry).
    static QStringList readStringList(const QJsonObject& object, const QString& key);
    // "hh:mm"; anything else gives the fallback.
    static QTime readTime(const QJsonObject& object, const QString& key, const QTime& fallback);

    // ISO 8601 to the second; an unset date-time as an empty string.
    static QString dateTimeText(const QDateTime& value);
    static QJsonArray stringArray(const QStringList& values);
};
