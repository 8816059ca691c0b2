#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Which blocks this node has lately sent each peer: ranges of block numbers, each with the time
// it last grew. A peer catching up asks for every block once; one that asks again for blocks it
// was sent a moment ago is either re-asking an answer still on its way or pulling the same
// blocks over and over, and the answer budget tells the two apart by how much it repeats.
// Bounded in peers and in ranges per peer.
class SentBlockRanges
{
public:
    static constexpr qint64 WindowMs = 60000;
    static constexpr int MaximumRangesPerPeer = 32;
    static constexpr int MaximumPeers = 1024;

    // Whether every block from first to last went to the peer within the window (false for
    // an empty range).
    bool allSent(const QString& peerId, quint64 first, quint64 last, qint64 nowMs);
    void record(const QString& peerId, quint64 first, quint64 last, qint64 nowMs);
    void clear() { m_ranges.clear(); }

private:
    struct Range
    {
        quint64 first = 0;
        quint64 last = 0;
        qint64 sentMs = 0;
    };
    // The peer's ranges still within the window, disjoint and not touching one another.
    QList<Range>* current(const QString& peerId, qint64 nowMs);

    QHash<QString, QList<Range>> m_ranges;
};
