#include "ui/debug/loglinefilter.h"

#include <QRegularExpression>
#include <QSet>

const QString LogLineFilter::GeneralTag = QStringLiteral("General");

LogLineFilter::LogLineFilter(const QString& searchText, const QList<QString>& selectedTags)
    : m_searchText(searchText)
    , m_selectedTags(selectedTags)
{ }

QList<QString> LogLineFilter::extractLogTags(const QString& line)
{
    // Compiled once for the process; matching is thread-safe.
    static const QRegularExpression bracketExpr(QStringLiteral("\\[(.*?)\\]"));
    static const QRegularExpression timeExpr(QStringLiteral("^\\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)?$"));

    QList<QString> tags;
    QRegularExpressionMatchIterator matches = bracketExpr.globalMatch(line);
    while (matches.hasNext()) {
        const QString tag = matches.next().captured(1).trimmed();
        if (tag.isEmpty() || tags.contains(tag) || timeExpr.match(tag).hasMatch()) {
            continue;
        }
        tags.append(tag);
    }
    if (tags.isEmpty()) {
        tags.append(GeneralTag);
    }
    return tags;
}

bool LogLineFilter::accepts(const QString& line) const
{
    if (!m_selectedTags.isEmpty()) {
        const QList<QString> tags = extractLogTags(line);
        const bool tagged = std::any_of(tags.cbegin(), tags.cend(), [this](const QString& tag) {
            return std::any_of(m_selectedTags.cbegin(), m_selectedTags.cend(),
                [&tag](const QString& selected) { return tag.compare(selected, Qt::CaseInsensitive) == 0; });
        });
        if (!tagged) {
            return false;
        }
    }
    return m_searchText.isEmpty() || line.contains(m_searchText, Qt::CaseInsensitive);
}

bool LogLineFilter::isActive() const
{
    return !m_selectedTags.isEmpty() || !m_searchText.trimmed().isEmpty();
}
