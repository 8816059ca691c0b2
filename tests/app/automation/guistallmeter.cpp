/*
 * Measures how late a repeating timer fires: each tick compares the time since the previous one
 * with the interval, and keeps the longest excess and two capped lists of stalls.
 */
#include "guistallmeter.h"

GuiStallMeter::GuiStallMeter(QObject* parent)
    : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, &GuiStallMeter::tick);
    m_clock.start();
    m_last = m_clock.elapsed();
    m_timer.start();
}

void GuiStallMeter::tick()
{
    const qint64 now = m_clock.elapsed();
    // A tick 95 ms after the last gives 75: counted in m_stalls, too short for m_longStalls. An
    // early tick gives a negative value and records nothing.
    const qint64 stall = now - m_last - TickMs;
    m_last = now;
    if (stall > m_longest) {
        m_longest = stall;
    }
    if (stall > 50 && m_stalls.size() < 100000) {
        m_stalls.append(stall);
    }
    if (stall > 200 && m_longStalls.size() < 100) {
        m_longStalls.append(QStringLiteral("%1 ms after %2").arg(stall).arg(m_activity));
    }
}

qint64 GuiStallMeter::stallsOver(qint64 milliseconds) const
{
    return std::count_if(m_stalls.cbegin(), m_stalls.cend(), [milliseconds](qint64 s) { return s > milliseconds; });
}

void GuiStallMeter::reset()
{
    m_longest = 0;
    m_stalls.clear();
    m_longStalls.clear();
    m_last = m_clock.elapsed();
}

void GuiStallMeter::setRunning(bool running)
{
    if (!running) {
        m_timer.stop();
        return;
    }
    // Without a new baseline the first tick would report the whole pause as a stall.
    m_last = m_clock.elapsed();
    m_timer.start();
}
