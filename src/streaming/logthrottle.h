#pragma once

#include <QtGlobal>

// Decides which of a run of repeated warnings reach the log: the first, then every
// interval-th one. A peer that floods bad data, or a plug-in that fails on every frame,
// must not flood the log as well; the count still says how often it happened.
class LogThrottle
{
public:
    explicit LogThrottle(int interval = 100);

    // Counts one occurrence; true when this one should be logged.
    bool shouldLog();
    qint64 count() const { return m_count; }

private:
    int m_interval;
    qint64 m_count = 0;
};
