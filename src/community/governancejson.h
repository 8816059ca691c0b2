#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

namespace ZirovaGovernance {

// How the governance records read their members: never failing, a missing or mistyped
// member gives the default, and nothing read is validated here.
class GovernanceJson
{
public:
    GovernanceJson() = delete;

    static QString text(const QJsonObject& object, QLatin1StringView key);
    // A JSON number holding a whole value in the 32-bit range; otherwise fallback.
    static int int32(const QJsonObject& object, QLatin1StringView key, int fallback);
    // A whole JSON number, a string of a decimal integer, or true (1); anything else 0. A
    // number with a fraction is cut towards zero: the writers only write whole seconds.
    static qint64 time(const QJsonObject& object, QLatin1StringView key);
    static bool flag(const QJsonObject& object, QLatin1StringView key);
    // Every element as text, in order; an element that is not a string becomes empty.
    static QStringList list(const QJsonObject& object, QLatin1StringView key);

    // The same for a member's value already in hand (an absent member is undefined).
    static QString text(const QJsonValue& value);
    static int int32(const QJsonValue& value, int fallback);
    static qint64 time(const QJsonValue& value);
    static bool flag(const QJsonValue& value);
    static QStringList list(const QJsonValue& value);
};

} // namespace ZirovaGovernance
