#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <functional>

// Which log lines the debug console shows. A line's module tags are the texts between square
// brackets ("[NetworkManager]", the level "[DEBUG]"), except blank ones and the time stamp the
// logger puts first; a line without any has the tag "General". A line passes when it carries
// one of the selected tags (any letter case) and contains the search text (any letter case).
class LogLineFilter
{
public:
    static const QString GeneralTag;

    LogLineFilter(const QString& searchText, const QList<QString>& selectedTags);

    // The tags in the order of their first appearance; never empty.
    static QList<QString> extractLogTags(const QString& line);
    // Hands each bracketed tag of the line to visit as it is found (repeats included, "General"
    // not added), without copying it; the number of tags.
    static int forEachTag(QStringView line, const std::function<void(QStringView tag)>& visit);

    bool accepts(const QString& line) const;
    // The two halves of accepts: a selected tag (true when none is selected), the search text.
    bool hasSelectedTag(const QString& line) const;
    bool containsSearchText(const QString& line) const;
    const QList<QString>& selectedTags() const { return m_selectedTags; }
    // Whether anything narrows the view: selected tags, or a search text that is not blank.
    bool isActive() const;

private:
    QString m_searchText;
    QList<QString> m_selectedTags;
};
