#pragma once

#include <QList>
#include <QMultiHash>
#include <QString>
#include <QStringView>

#include <functional>

// The module tags of the console's stored lines as bits, so that narrowing the view to some
// chips tests one word per line instead of reading every line's brackets again on each
// keystroke. Each tag text (as LogLineFilter finds it, "General" for a line without any) gets
// the next free bit; once those run out, a line with a later tag carries the Unindexed bit and
// is read again by the filter when its other bits do not decide.
class LogTagIndex
{
public:
    static constexpr int IndexedTags = 63;
    static constexpr quint64 Unindexed = quint64(1) << IndexedTags;

    // The bits of one line's tags; firstSeen gets each tag not met in any line before, once.
    quint64 indexLine(QStringView line, const std::function<void(QStringView tag)>& firstSeen);
    // The bits of every indexed tag equal to one of tags in any letter case.
    quint64 bitsMatching(const QList<QString>& tags) const;
    // Whether some tag that has no bit equals one of tags in any letter case.
    bool hasUnindexedMatching(const QList<QString>& tags) const;

private:
    // The tag's number, made when it is new (firstSeen told).
    int numberOf(QStringView tag, const std::function<void(QStringView tag)>& firstSeen);

    QList<QString> m_tags; // by number
    QMultiHash<size_t, int> m_numbersByHash;
};
