/*
 * Reads text, integers, times, flags and string lists out of JSON, the lookups by key handing the
 * member's value to the overload that takes a value. QJsonObject gives an undefined value for an
 * absent key, so missing and mistyped members reach their defaults by the same checks.
 */
#include "community/governancejson.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace ZirovaGovernance {

QString GovernanceJson::text(const QJsonObject& object, QLatin1StringView key)
{
    return text(object.value(key));
}

int GovernanceJson::int32(const QJsonObject& object, QLatin1StringView key, int fallback)
{
    return int32(object.value(key), fallback);
}

qint64 GovernanceJson::time(const QJsonObject& object, QLatin1StringView key)
{
    return time(object.value(key));
}

bool GovernanceJson::flag(const QJsonObject& object, QLatin1StringView key)
{
    return flag(object.value(key));
}

QStringList GovernanceJson::list(const QJsonObject& object, QLatin1StringView key)
{
    return list(object.value(key));
}

QString GovernanceJson::text(const QJsonValue& value)
{
    // No conversion takes place: the number 5 reads as an empty string, not as "5".
    return value.toString();
}

int GovernanceJson::int32(const QJsonValue& value, int fallback)
{
    if (!value.isDouble()) {
        return fallback;
    }
    const double number = value.toDouble();
    // The floor test also turns away NaN, which never equals itself, and the range test infinity,
    // so the cast below is always defined. 7.0 gives 7, while 7.5 and 2147483648 give fallback.
    if (std::floor(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(number);
}

qint64 GovernanceJson::time(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // The bound lies just under 2^53, where a double still holds every whole number exactly,
        // and far inside qint64, so the cast cannot overflow.
        if (!std::isfinite(number) || std::fabs(number) > 9.0e15) {
            return 0;
        }
        return static_cast<qint64>(number);
    }
    if (value.isString()) {
        bool parsed = false;
        const qint64 fromText = value.toString().toLongLong(&parsed);
        // Text that is not wholly a base-10 integer, such as "1e3", or that overflows qint64 gives
        // 0.
        return parsed ? fromText : 0;
    }
    return value.isBool() && value.toBool() ? 1 : 0;
}

bool GovernanceJson::flag(const QJsonValue& value)
{
    // Only a JSON true counts; the number 1 and the string "true" both read as false.
    return value.toBool(false);
}

QStringList GovernanceJson::list(const QJsonValue& value)
{
    QStringList texts;
    if (!value.isArray()) {
        return texts;
    }
    const QJsonArray array = value.toArray();
    texts.reserve(array.size());
    for (const QJsonValue& element : array) {
        texts.append(element.toString());
    }
    return texts;
}

} // namespace ZirovaGovernance
