/*
 * Tests the signing time against the window around now, then against the pair's last noted time,
 * and changes its two tables only when both tests pass.
 */
#include "ledger/validatorupdatereplayguard.h"

ValidatorUpdateReplayGuard::ValidatorUpdateReplayGuard(int capacity)
    : m_capacity(capacity)
{ }

bool ValidatorUpdateReplayGuard::admit(
    const QString& adminId, const QString& validatorId, qint64 signedAtMs, qint64 nowMs)
{
    if (signedAtMs <= 0 || signedAtMs < nowMs - WindowMs || signedAtMs > nowMs + WindowMs) {
        return false;
    }
    const QString key = adminId + QLatin1Char('\n') + validatorId;
    const auto last = m_lastSignedAt.constFind(key);
    if (last != m_lastSignedAt.constEnd()) {
        if (signedAtMs <= last.value()) {
            return false;
        }
        // Otherwise the pair would stand twice in m_order, and evicting its older place would
        // forget the time just noted.
        m_order.removeOne(key);
    }
    m_lastSignedAt.insert(key, signedAtMs);
    m_order.append(key);
    while (m_order.size() > m_capacity) {
        m_lastSignedAt.remove(m_order.takeFirst());
    }
    return true;
}
