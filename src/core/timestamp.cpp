#include "timestamp.h"

#include <QTimeZone>

namespace Zirova {

QString Timestamp::toStringCanonical(const QDateTime& time)
{
    if (!time.isValid()) {
        return QString();
    }
    QString text = time.toUTC().toString(Qt::ISODateWithMs);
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
    return parsed.isValid() ? parsed.toUTC() : QDateTime();
}

} // namespace Zirova
