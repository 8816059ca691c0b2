/*
 * Numbers distinct tag texts in order of first appearance and turns a line's tags into one 64-bit
 * word. Numbers below 63 get their own bit and later ones share the top bit. Numbers are not
 * reassigned, so a stored word stays valid as tags arrive, while a query result covers just the
 * tags numbered so far.
 */
#include "ui/debug/logtagindex.h"

#include "ui/debug/loglinefilter.h"

#include <algorithm>

int LogTagIndex::numberOf(QStringView tag, const std::function<void(QStringView tag)>& firstSeen)
{
    const size_t hash = qHash(tag);
    // Entries with equal keys are adjacent in a QMultiHash, so the loop can stop at the first
    // other key; comparing the text tells colliding tags apart.
    for (auto it = m_numbersByHash.constFind(hash); it != m_numbersByHash.cend() && it.key() == hash; ++it) {
        if (m_tags.at(it.value()) == tag) {
            return it.value();
        }
    }
    const int number = int(m_tags.size());
    m_tags.append(tag.toString());
    m_numbersByHash.insert(hash, number);
    if (firstSeen) {
        firstSeen(tag);
    }
    return number;
}

quint64 LogTagIndex::indexLine(QStringView line, const std::function<void(QStringView tag)>& firstSeen)
{
    quint64 bits = 0;
    const auto note = [this, &bits, &firstSeen](QStringView tag) {
        const int number = numberOf(tag, firstSeen);
        // Tag number 2 adds the value 4; number 63 or 70 adds Unindexed, which also keeps the
        // shift below 64.
        bits |= number < IndexedTags ? quint64(1) << number : Unindexed;
    };
    if (LogLineFilter::forEachTag(line, note) == 0) {
        note(LogLineFilter::GeneralTag);
    }
    return bits;
}

namespace {

bool equalsOneOf(const QString& tag, const QList<QString>& tags)
{
    return std::any_of(tags.cbegin(), tags.cend(),
        [&tag](const QString& other) { return tag.compare(other, Qt::CaseInsensitive) == 0; });
}

} // namespace

quint64 LogTagIndex::bitsMatching(const QList<QString>& tags) const
{
    quint64 bits = 0;
    for (int number = 0; number < IndexedTags && number < m_tags.size(); ++number) {
        if (equalsOneOf(m_tags.at(number), tags)) {
            bits |= quint64(1) << number;
        }
    }
    return bits;
}

bool LogTagIndex::hasUnindexedMatching(const QList<QString>& tags) const
{
    for (qsizetype number = IndexedTags; number < m_tags.size(); ++number) {
        if (equalsOneOf(m_tags.at(number), tags)) {
            return true;
        }
    }
    return false;
}
