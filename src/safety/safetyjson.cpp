/*
 * Converts single values between JSON and Qt types for the safety records. Each reader checks the
 * stored value and returns a fallback or an empty value instead of reporting an error, so callers
 * cannot tell a missing key from a malformed one.
 */
#include "safety/safetyjson.h"

#include <QVariant>

#include <cmath>
#include <limits>

QString SafetyJson::readString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// Only a real JSON boolean counts; 1 or "true" gives the fallback.
bool SafetyJson::readBool(const QJsonObject& object, const QString& key, bool fallback)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

int SafetyJson::readInt(const QJsonObject& object, const QString& key, int fallback)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return fallback;
    }
    const double number = value.toDouble();
    // The checks come before the cast because converting an out-of-range double to int is
    // undefined in C++. 12.5 and 2147483648 both give the fallback.
    if (!std::isfinite(number) || std::floor(number) != number
        || number < double(std::numeric_limits<int>::min())
        || number > double(std::numeric_limits<int>::max())) {
        return fallback;
    }
    return int(number);
}

qint64 SafetyJson::readInt64(const QJsonObject& object, const QString& key)
{
    bool ok = false;
    // The conversion through QVariant also accepts a number written as text, so "42" reads as 42.
    // A failed conversion gives 0, the same as a stored 0.
    const qint64 number = object.value(key).toVariant().toLongLong(&ok);
    return ok ? number : 0;
}

QDateTime SafetyJson::readDateTime(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString()) {
        return QDateTime();
    }
    // Text that is not a valid ISO date gives an invalid date-time, so callers should test
    // isValid().
    return QDateTime::fromString(value.toString(), Qt::ISODate);
}

QStringList SafetyJson::readStringList(const QJsonObject& object, const QString& key)
{
    QStringList list;
    const QJsonValue value = object.value(key);
    if (!value.isArray()) {
        return list;
    }
    const QJsonArray array = value.toArray();
    list.reserve(array.size());
    for (const QJsonValue& element : array) {
        // Non-string elements keep their place as empty entries, so positions still match those in
        // the array.
        list.append(element.isString() ? element.toString() : QString());
    }
    return list;
}

QTime SafetyJson::readTime(const QJsonObject& object, const QString& key, const QTime& fallback)
{
    const QJsonValue value = object.value(key);
    if (!value.isString()) {
        return fallback;
    }
    const QTime time = QTime::fromString(value.toString(), QStringLiteral("hh:mm"));
    // Text of the right shape can still be out of range: "25:00" yields an invalid time and so the
    // fallback.
    return time.isValid() ? time : fallback;
}

QString SafetyJson::dateTimeText(const QDateTime& value)
{
    return value.isValid() ? value.toString(Qt::ISODate) : QString();
}

QJsonArray SafetyJson::stringArray(const QStringList& values)
{
    return QJsonArray::fromStringList(values);
}
