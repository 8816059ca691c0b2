#include "content/latetickfilter.h"

LateTickFilter::LateTickFilter(int maximumExcusedInARow)
    : m_maximumExcused(maximumExcusedInARow)
{ }

void LateTickFilter::restart(qint64 now)
{
    m_previous = now;
    m_excusedInARow = 0;
}

bool LateTickFilter::excuses(qint64 now, qint64 interval)
{
    const qint64 previous = m_previous;
    m_previous = now;
    // Timers drift by a few per cent; half an interval late is the process, not the timer.
    const bool late = previous >= 0 && now - previous > interval + interval / 2;
    if (!late || m_excusedInARow >= m_maximumExcused) {
        m_excusedInARow = 0;
        return false;
    }
    ++m_excusedInARow;
    return true;
}
