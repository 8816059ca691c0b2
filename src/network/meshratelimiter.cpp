#include "meshratelimiter.h"

bool MeshRateLimiter::allow(const QString& source, qint64 now)
{
    startWindowIfDue(now);
    if (m_totalInWindow >= m_total) {
        return false;
    }
    auto it = m_perSourceInWindow.find(source);
    if (it == m_perSourceInWindow.end()) {
        // A window with this many different sources is a flood: refuse new ones until it ends.
        if (m_perSourceInWindow.size() >= m_maxSources) {
            return false;
        }
        it = m_perSourceInWindow.insert(source, 0);
    }
    if (it.value() >= m_perSource) {
        return false;
    }
    ++it.value();
    ++m_totalInWindow;
    return true;
}

void MeshRateLimiter::startWindowIfDue(qint64 now)
{
    if (m_windowStart >= 0 && now >= m_windowStart && now - m_windowStart < m_windowMs) {
        return;
    }
    m_windowStart = now;
    m_totalInWindow = 0;
    m_perSourceInWindow.clear();
}
