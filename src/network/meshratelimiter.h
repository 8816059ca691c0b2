#pragma once

#include <QHash>
#include <QString>

// Bounds how often the mesh answers or contacts one source, and how often in all. Datagram
// sources are trivially spoofed, so without it one forged query makes this node send to any
// address (reflection), and a flood of them makes it send without end.
class MeshRateLimiter
{
public:
    // perSource events per source and total events overall within each window of windowMs.
    MeshRateLimiter(int perSource, int total, qint64 windowMs, int maxSources = 1024)
        : m_perSource(perSource), m_total(total), m_windowMs(windowMs), m_maxSources(maxSources)
    {
    }

    // True (and counted) when one more event for this source fits its budget and the total.
    bool allow(const QString& source, qint64 now);

private:
    void startWindowIfDue(qint64 now);

    int m_perSource;
    int m_total;
    qint64 m_windowMs;
    int m_maxSources;
    qint64 m_windowStart = -1;
    int m_totalInWindow = 0;
    QHash<QString, int> m_perSourceInWindow;
};
