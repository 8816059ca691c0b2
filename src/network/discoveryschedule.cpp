/*
 * Computes the wait before a discovery pass from one stored interval. Heard traffic and reset()
 * put the interval back to its default, applyQuietPenalty() only raises it, and nextDelay() reads
 * it without changing anything, so the penalty has to be applied before the delay it should
 * affect.
 */
#include "discoveryschedule.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>

DiscoverySchedule::DiscoverySchedule()
    : m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
    , m_random([](quint32 bound) { return QRandomGenerator::global()->bounded(bound); })
{
    m_lastActivity = m_clock();
}

DiscoverySchedule::Delay DiscoverySchedule::nextDelay(bool immediate) const
{
    Delay delay;
    delay.baseMs = immediate ? ImmediateBaseMs : m_intervalMs;
    const int jitter = immediate ? ImmediateJitterMs : m_intervalMs / 5;
    // The draw covers both ends: for 15000 the jitter is 3000, the draw 0..6000 and the offset
    // -3000..3000. The floor then lifts a delay of 12000 to 15000.
    delay.offsetMs = int(m_random(quint32(2 * jitter + 1))) - jitter;
    delay.delayMs = delay.baseMs + delay.offsetMs;
    if (!immediate) {
        delay.delayMs = std::max(delay.delayMs, NormalFloorMs);
    }
    delay.delayMs = std::min(delay.delayMs, MaximumIntervalMs);
    return delay;
}

bool DiscoverySchedule::registerActivity()
{
    m_lastActivity = m_clock();
    m_quietCount = 0;
    if (m_intervalMs == DefaultIntervalMs) {
        return false;
    }
    m_intervalMs = DefaultIntervalMs;
    return true;
}

bool DiscoverySchedule::applyQuietPenalty(qint64* elapsedMs)
{
    const qint64 elapsed = m_clock() - m_lastActivity;
    if (elapsedMs) {
        *elapsedMs = elapsed;
    }
    if (elapsed <= QuietThresholdMs) {
        return false;
    }
    m_quietCount = std::min(m_quietCount + 1, MaximumQuietCount);
    // Counts 1 and 2 give 30000 and 60000; count 3 gives 120000, cut to 60000. The cap on the
    // count keeps the shift within int.
    const int candidate = std::min(NormalFloorMs << m_quietCount, MaximumIntervalMs);
    if (m_intervalMs >= candidate) {
        return false;
    }
    m_intervalMs = candidate;
    return true;
}

void DiscoverySchedule::reset()
{
    m_intervalMs = DefaultIntervalMs;
    m_quietCount = 0;
    m_lastActivity = m_clock();
}

bool DiscoverySchedule::setInterval(int intervalMs)
{
    const int clamped = std::clamp(intervalMs, MinimumIntervalMs, MaximumIntervalMs);
    if (clamped == m_intervalMs) {
        return false;
    }
    m_intervalMs = clamped;
    return true;
}
