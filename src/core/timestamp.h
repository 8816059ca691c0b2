#pragma once

#include <QDateTime>
#include <QString>

namespace Zirova {

// The one text form of a point in time inside hashed or signed records:
// UTC, ISO 8601 with milliseconds and a trailing "Z" ("2025-01-01T00:00:00.000Z").
// Every id and signature covers this text, so writer and reader must never drift.
class Timestamp
{
public:
    // Empty text for an invalid time.
    static QString toStringCanonical(const QDateTime& time);

    // Accepts ISO 8601 with milliseconds, ISO 8601 without them, or the whole text as a
    // decimal count of milliseconds since the epoch. The result is UTC; anything else
    // (including empty text) gives an invalid QDateTime.
    static QDateTime fromStringCanonical(const QString& text);
};

} // namespace Zirova
