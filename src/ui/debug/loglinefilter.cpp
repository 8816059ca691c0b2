#include "ui/debug/loglinefilter.h"

#include <QHostAddress>
#include <QSet>
#include <QStringList>

#include <algorithm>

const QString LogLineFilter::GeneralTag = QStringLiteral("General");

LogLineFilter::LogLineFilter(const QString& searchText, const QList<QString>& selectedTags)
    : m_searchText(searchText)
    , m_selectedTags(selectedTags)
{ }

namespace {

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The message level the log writes before each line ("[DEBUG] ", "[WARNING] ", …): a
// severity, not a module.
bool isLevel(QStringView text)
{
    static const QStringList levels { QStringLiteral("DEBUG"), QStringLiteral("INFO"), QStringLiteral("WARNING"),
        QStringLiteral("CRITICAL"), QStringLiteral("FATAL") };
    return std::any_of(levels.cbegin(), levels.cend(), [text](const QString& level) { return text == level; });
}

// "hh:mm:ss" with an optional fraction ("hh:mm:ss.zzz"): the logger's time stamp.
bool isTimeStamp(QStringView text)
{
    if (text.size() < 8) {
        return false;
    }
    for (int i : { 0, 1, 3, 4, 6, 7 }) {
        if (!isAsciiDigit(text.at(i))) {
            return false;
        }
    }
    if (text.at(2) != QLatin1Char(':') || text.at(5) != QLatin1Char(':')) {
        return false;
    }
    if (text.size() == 8) {
        return true;
    }
    if (text.at(8) != QLatin1Char('.') || text.size() == 9) {
        return false;
    }
    for (qsizetype i = 9; i < text.size(); ++i) {
        if (!isAsciiDigit(text.at(i))) {
            return false;
        }
    }
    return true;
}

// A network address in brackets ("[::]", "[200:1e4f::7]", "[10.0.0.2]") names a peer or a
// socket, not a module. Only texts made of address characters are parsed at all, since every
// line of the log passes here.
bool isAddress(QStringView text)
{
    const bool addressCharacters = std::all_of(text.begin(), text.end(), [](QChar c) {
        return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F')) || c == QLatin1Char(':') || c == QLatin1Char('.');
    });
    return addressCharacters && !QHostAddress(text.toString()).isNull();
}

} // namespace

// Every line of the log passes here as it arrives, so the brackets are found by a plain scan
// rather than a regular expression: an opening bracket, the shortest run up to the next
// closing bracket within the same line, that bracket.
int LogLineFilter::forEachTag(QStringView line, const std::function<void(QStringView tag)>& visit)
{
    int found = 0;
    const qsizetype length = line.size();
    qsizetype from = 0;
    while (from < length) {
        const qsizetype open = line.indexOf(QLatin1Char('['), from);
        if (open < 0) {
            break;
        }
        const qsizetype close = line.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0) {
            break;
        }
        const qsizetype lineBreak = line.indexOf(QLatin1Char('\n'), open + 1);
        if (lineBreak >= 0 && lineBreak < close) {
            // No match starts at this bracket; the next one may start a tag.
            from = open + 1;
            continue;
        }
        from = close + 1;
        const QStringView tag = line.mid(open + 1, close - open - 1).trimmed();
        if (tag.isEmpty() || isTimeStamp(tag) || isAddress(tag) || isLevel(tag)) {
            continue;
        }
        ++found;
        visit(tag);
    }
    return found;
}

QList<QString> LogLineFilter::extractLogTags(const QString& line)
{
    QList<QString> tags;
    forEachTag(line, [&tags](QStringView tag) {
        if (!tags.contains(tag)) {
            tags.append(tag.toString());
        }
    });
    if (tags.isEmpty()) {
        tags.append(GeneralTag);
    }
    return tags;
}

bool LogLineFilter::accepts(const QString& line) const
{
    return hasSelectedTag(line) && containsSearchText(line);
}

bool LogLineFilter::hasSelectedTag(const QString& line) const
{
    if (m_selectedTags.isEmpty()) {
        return true;
    }
    const QList<QString> tags = extractLogTags(line);
    return std::any_of(tags.cbegin(), tags.cend(), [this](const QString& tag) {
        return std::any_of(m_selectedTags.cbegin(), m_selectedTags.cend(),
            [&tag](const QString& selected) { return tag.compare(selected, Qt::CaseInsensitive) == 0; });
    });
}

bool LogLineFilter::containsSearchText(const QString& line) const
{
    return m_searchText.isEmpty() || line.contains(m_searchText, Qt::CaseInsensitive);
}

bool LogLineFilter::isActive() const
{
    return !m_selectedTags.isEmpty() || !m_searchText.trimmed().isEmpty();
}
