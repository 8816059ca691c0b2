/*
 * Holds one tally for each kind of refusal and turns a stream of them into occasional counts for
 * the log.
 */
#include "refusalreports.h"

#include <algorithm>

int RefusalReports::take(const QString& kind, qint64 nowMs)
{
    auto it = m_tallies.find(kind);
    if (it == m_tallies.end()) {
        makeRoom(nowMs);
        m_tallies.insert(kind, Tally { nowMs, 0 });
        return 1;
    }
    // Counted before the interval test, so the line includes this refusal: after a report at 0 s,
    // refusals at 10, 20 and 60 s return 0, 0 and 3.
    ++it->unreported;
    if (nowMs - it->reportedAt < IntervalMs) {
        return 0;
    }
    const int count = it->unreported;
    *it = Tally { nowMs, 0 };
    return count;
}

void RefusalReports::makeRoom(qint64 nowMs)
{
    if (m_tallies.size() < MaximumKinds) {
        return;
    }
    m_tallies.removeIf(
        [nowMs](const QHash<QString, Tally>::iterator it) { return nowMs - it->reportedAt >= IntervalMs; });
    if (m_tallies.size() >= MaximumKinds) {
        m_tallies.erase(std::min_element(m_tallies.begin(), m_tallies.end(),
            [](const Tally& first, const Tally& second) { return first.reportedAt < second.reportedAt; }));
    }
}
