#pragma once

#include <QHash>
#include <QString>

// When a refusal that keeps coming goes to the log: the first one at once, later ones of the
// same kind at most once per IntervalMs, with the number refused since the last line. A peer
// refused again and again would otherwise write the same line each time. Bounded in count: a
// full table forgets the kinds not reported for an interval, then the one reported longest ago.
class RefusalReports
{
public:
    static constexpr qint64 IntervalMs = 60 * 1000;
    static constexpr int MaximumKinds = 1024;

    // One more refusal of the kind (a peer and a reason) at nowMs: the number of refusals the
    // line written now reports, this one included, or 0 when none is written now.
    int take(const QString& kind, qint64 nowMs);

private:
    struct Tally
    {
        qint64 reportedAt = 0;
        int unreported = 0;
    };

    void makeRoom(qint64 nowMs);

    QHash<QString, Tally> m_tallies;
};
