/*
 * Counts accepted requests per peer in fixed windows, which start with a peer's request and are
 * renewed by a later request, not by a timer.
 */
#include "requestquota.h"

RequestQuota::RequestQuota(int perWindow, qint64 windowMs)
    : m_perWindow(perWindow)
    , m_windowMs(windowMs)
{ }

bool RequestQuota::admit(const QString& peerId, qint64 nowMs)
{
    auto it = m_windows.find(peerId);
    if (it == m_windows.end()) {
        if (m_windows.size() >= MaximumPeers) {
            // Windows that have run out free their peers; the map never outgrows its bound.
            for (auto old = m_windows.begin(); old != m_windows.end();) {
                old = nowMs - old->startedMs >= m_windowMs ? m_windows.erase(old) : std::next(old);
            }
            if (m_windows.size() >= MaximumPeers) {
                return false;
            }
        }
        it = m_windows.insert(peerId, Window { nowMs, 0 });
    } else if (nowMs - it->startedMs >= m_windowMs) {
        *it = Window { nowMs, 0 };
    }
    // A refused request is not counted. With 3 per 1000 ms, requests at 0, 10 and 20 pass, 30 is
    // refused and 1000 opens a new window.
    if (it->count >= m_perWindow) {
        return false;
    }
    ++it->count;
    return true;
}
