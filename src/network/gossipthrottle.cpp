#include "gossipthrottle.h"

GossipThrottle::GossipThrottle()
    : m_throttledTypes { QStringLiteral("version_announcement") }
{ }

bool GossipThrottle::admit(const QString& type, qint64 now)
{
    if (!isThrottled(type)) {
        return true;
    }
    const auto it = m_lastSent.constFind(type);
    if (it != m_lastSent.constEnd() && now - *it < RepeatWindowMs) {
        return false;
    }
    m_lastSent.insert(type, now);
    return true;
}

qint64 GossipThrottle::sinceLast(const QString& type, qint64 now) const
{
    const auto it = m_lastSent.constFind(type);
    return it == m_lastSent.constEnd() ? -1 : now - *it;
}
