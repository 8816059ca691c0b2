#include "identity/signedmessagefreshness.h"

#include <cstdlib>

bool SignedMessageFreshness::accept(const QString& key, qint64 timestampMs, qint64 nowMs)
{
    if (std::llabs(timestampMs - nowMs) > MaximumSkewMs) {
        return false;
    }
    const auto newest = m_newest.constFind(key);
    if (newest != m_newest.constEnd() && timestampMs <= newest.value()) {
        return false;
    }
    if (newest == m_newest.constEnd() && m_newest.size() >= Capacity) {
        makeRoom(nowMs);
    }
    m_newest.insert(key, timestampMs);
    return true;
}

void SignedMessageFreshness::makeRoom(qint64 nowMs)
{
    // An entry older than the skew guards nothing: a message that old is refused anyway.
    for (auto it = m_newest.begin(); it != m_newest.end();) {
        it = nowMs - it.value() > MaximumSkewMs ? m_newest.erase(it) : std::next(it);
    }
    if (m_newest.size() < Capacity) {
        return;
    }
    auto oldest = m_newest.begin();
    for (auto it = m_newest.begin(); it != m_newest.end(); ++it) {
        if (it.value() < oldest.value()) {
            oldest = it;
        }
    }
    m_newest.erase(oldest);
}
