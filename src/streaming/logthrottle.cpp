/*
 * Lets the first call through and then one in every m_interval.
 */
#include "streaming/logthrottle.h"

LogThrottle::LogThrottle(int interval)
    : m_interval(interval > 0 ? interval : 1)
{ }

bool LogThrottle::shouldLog()
{
    ++m_count;
    // An interval of 5 logs calls 1, 6 and 11. Interval 1 needs its own test, as a remainder by 1
    // is always 0.
    return m_count % m_interval == 1 || m_interval == 1;
}
