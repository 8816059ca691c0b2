#include "sentblockranges.h"

#include <algorithm>

QList<SentBlockRanges::Range>* SentBlockRanges::current(const QString& peerId, qint64 nowMs)
{
    const auto it = m_ranges.find(peerId);
    if (it == m_ranges.end()) {
        return nullptr;
    }
    it->removeIf([nowMs](const Range& range) { return nowMs - range.sentMs >= WindowMs; });
    if (it->isEmpty()) {
        m_ranges.erase(it);
        return nullptr;
    }
    return &*it;
}

bool SentBlockRanges::allSent(const QString& peerId, quint64 first, quint64 last, qint64 nowMs)
{
    if (first > last) {
        return false;
    }
    const QList<Range>* ranges = current(peerId, nowMs);
    if (!ranges) {
        return false;
    }
    // Touching ranges are merged when recorded, so one range holds all of them or none does.
    return std::any_of(ranges->cbegin(), ranges->cend(),
        [first, last](const Range& range) { return range.first <= first && last <= range.last; });
}

void SentBlockRanges::record(const QString& peerId, quint64 first, quint64 last, qint64 nowMs)
{
    if (first > last) {
        return;
    }
    QList<Range>* ranges = current(peerId, nowMs);
    if (!ranges) {
        if (m_ranges.size() >= MaximumPeers) {
            // Forgetting only ever makes blocks count as new: the table stays bounded.
            m_ranges.clear();
        }
        ranges = &m_ranges[peerId];
    }
    Range merged { first, last, nowMs };
    ranges->removeIf([&merged](const Range& range) {
        const bool touches = range.first <= merged.last + 1 && merged.first <= range.last + 1;
        if (touches) {
            merged.first = std::min(merged.first, range.first);
            merged.last = std::max(merged.last, range.last);
        }
        return touches;
    });
    if (ranges->size() >= MaximumRangesPerPeer) {
        ranges->erase(std::min_element(ranges->begin(), ranges->end(),
            [](const Range& a, const Range& b) { return a.sentMs < b.sentMs; }));
    }
    ranges->append(merged);
}
