/*
 * Ranks a caller's keys by last use without changing the table, and separately sweeps the table
 * for idle keys, removing those it returns.
 */
#include "ledger/cacheaccesstimes.h"

#include <QList>
#include <QPair>

#include <algorithm>

QStringList CacheAccessTimes::leastRecent(const QStringList& keys, qsizetype count) const
{
    // Holds pointers into keys, not copies, so keys must stay unchanged until the result is built.
    QList<QPair<qint64, const QString*>> byAge;
    byAge.reserve(keys.size());
    for (const QString& key : keys) {
        byAge.append({ lastUse(key), &key });
    }
    // Keeps begin() + count within the list: 5 asked of 3 keys becomes 3, and a negative count
    // becomes 0.
    count = std::clamp<qsizetype>(count, 0, byAge.size());
    // Ties (many entries are put within one millisecond) go by key, so the choice does not
    // depend on the order of the list.
    std::partial_sort(byAge.begin(), byAge.begin() + count, byAge.end(),
        [](const QPair<qint64, const QString*>& left, const QPair<qint64, const QString*>& right) {
            return left.first != right.first ? left.first < right.first : *left.second < *right.second;
        });
    QStringList oldest;
    oldest.reserve(count);
    for (qsizetype index = 0; index < count; ++index) {
        oldest.append(*byAge.at(index).second);
    }
    return oldest;
}

QStringList CacheAccessTimes::takeIdleSince(qint64 cutoffMs)
{
    QStringList idle;
    for (auto it = m_times.begin(); it != m_times.end();) {
        // With a cutoff of 1000, an entry at 999 goes and one at 1000 stays.
        if (it.value() < cutoffMs) {
            idle.append(it.key());
            // The key is copied out before this, as erasing ends the entry; erase gives the next
            // one.
            it = m_times.erase(it);
        } else {
            ++it;
        }
    }
    return idle;
}
