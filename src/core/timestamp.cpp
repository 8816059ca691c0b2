#include "timestamp.h"

#include <QTimeZone>

namespace Zirova {

QString Timestamp::toStringCanonical(const QDateTime& time)
{
    if (!time.isValid()) {
        return QString();
    }
    QString text = time.toUTC().toString(Qt::ISODateWithMs);
    // Qt writes no ISO text for years outside 0-9999; a bare "Z" would read back as nothing.
    if (text.isEmpty()) {
        return QString();
    }
    if (!text.endsWith(QLatin1Char('Z'))) {
        text.append(QLatin1Char('Z'));
    }
    return text;
}

QDateTime Timestamp::fromStringCanonical(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QDateTime();
    }
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        parsed = QDateTime::fromString(trimmed, Qt::ISODate);
    }
    if (!parsed.isValid()) {
        bool isNumber = false;
        const qint64 milliseconds = trimmed.toLongLong(&isNumber);
        if (isNumber) {
            parsed = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
        }
    }
    // A time without a canonical text (a millisecond count far outside years 0-9999) would be
    // hashed and signed as something no reader can parse back.
    if (!parsed.isValid() || toStringCanonical(parsed).isEmpty()) {
        return QDateTime();
    }
    return parsed.toUTC();
}

} // namespace Zirova
