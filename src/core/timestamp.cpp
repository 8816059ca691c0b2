#include "timestamp.h"

#include <QTimeZone>

namespace Zirova {

namespace {

constexpr qint64 s_msPerDay = 86400000;
// 9999-12-31T23:59:59.999Z: the last instant with a four-digit year.
constexpr qint64 s_lastFourDigitMs = 253402300799999LL;

void writeDigits(char16_t* out, int value, int width)
{
    for (int index = width - 1; index >= 0; --index) {
        out[index] = char16_t(u'0' + value % 10);
        value /= 10;
    }
}

// Digits at text[from, from + width), or -1.
int readDigits(const QString& text, qsizetype from, int width)
{
    int value = 0;
    for (qsizetype index = from; index < from + width; ++index) {
        const char16_t digit = text.at(index).unicode();
        if (digit < u'0' || digit > u'9') {
            return -1;
        }
        value = value * 10 + (digit - u'0');
    }
    return value;
}

// Ids and signatures cover a time's text, so every record written or read costs one: the
// common shape (from the epoch on, "yyyy-MM-ddTHH:mm:ss.zzzZ") is handled here directly, with
// the same result as Qt's ISO form; every other time and text goes through Qt.
QString fastCanonicalText(qint64 ms)
{
    const QDate date = QDate(1970, 1, 1).addDays(ms / s_msPerDay);
    const int inDay = int(ms % s_msPerDay);
    QString text(24, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    writeDigits(out, date.year(), 4);
    out[4] = u'-';
    writeDigits(out + 5, date.month(), 2);
    out[7] = u'-';
    writeDigits(out + 8, date.day(), 2);
    out[10] = u'T';
    writeDigits(out + 11, inDay / 3600000, 2);
    out[13] = u':';
    writeDigits(out + 14, inDay / 60000 % 60, 2);
    out[16] = u':';
    writeDigits(out + 17, inDay / 1000 % 60, 2);
    out[19] = u'.';
    writeDigits(out + 20, inDay % 1000, 3);
    out[23] = u'Z';
    return text;
}

// The time of a text of exactly that shape with an existing date and time of day; invalid
// otherwise (Qt then decides).
QDateTime fastParse(const QString& text)
{
    if (text.size() != 24 || text.at(4) != u'-' || text.at(7) != u'-' || text.at(10) != u'T'
        || text.at(13) != u':' || text.at(16) != u':' || text.at(19) != u'.' || text.at(23) != u'Z') {
        return QDateTime();
    }
    const int year = readDigits(text, 0, 4);
    const int month = readDigits(text, 5, 2);
    const int day = readDigits(text, 8, 2);
    const int hour = readDigits(text, 11, 2);
    const int minute = readDigits(text, 14, 2);
    const int second = readDigits(text, 17, 2);
    const int millisecond = readDigits(text, 20, 3);
    if (year < 1970 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || second < 0 || second > 59 || millisecond < 0) {
        return QDateTime();
    }
    const QDate date(year, month, day);
    if (!date.isValid()) {
        return QDateTime();
    }
    return QDateTime(date, QTime(hour, minute, second, millisecond), Qt::UTC);
}

} // namespace

QString Timestamp::toStringCanonical(const QDateTime& time)
{
    if (!time.isValid()) {
        return QString();
    }
    const qint64 ms = time.toMSecsSinceEpoch();
    if (ms >= 0 && ms <= s_lastFourDigitMs) {
        return fastCanonicalText(ms);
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
    const QDateTime fast = fastParse(text);
    if (fast.isValid()) {
        return fast;
    }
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
