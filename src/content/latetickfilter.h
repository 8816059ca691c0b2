#pragma once

#include <QtGlobal>

// Tells a periodic check that came on time from one that came late. A check that runs much
// later than its interval after the previous one shows that the process was kept from running
// in between (a loaded machine, long work on the thread): whatever arrived meanwhile may still
// wait to be read, and the time it would measure includes time in which nothing could be read.
// Such a check is excused and the next one looks again; only a bounded number in a row, so
// that a process that is always late still checks in the end.
class LateTickFilter
{
public:
    explicit LateTickFilter(int maximumExcusedInARow);

    // The checks start (again) at now, in milliseconds of a monotonic clock.
    void restart(qint64 now);
    // Whether the check running at now, due interval milliseconds after the previous one, is
    // excused. Either way the next check is measured from now.
    bool excuses(qint64 now, qint64 interval);

private:
    int m_maximumExcused;
    int m_excusedInARow = 0;
    qint64 m_previous = -1;
};
