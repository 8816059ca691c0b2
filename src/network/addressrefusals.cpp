#include "network/addressrefusals.h"

#include "core/clock.h"

AddressRefusals::AddressRefusals(TimeSource clock)
    : m_clock(std::move(clock))
{ }

qint64 AddressRefusals::now() const
{
    return m_clock ? m_clock() : Clock::system().nowMs();
}

void AddressRefusals::dropElapsed(qint64 current)
{
    for (auto it = m_until.begin(); it != m_until.end();) {
        it = it.value() <= current ? m_until.erase(it) : std::next(it);
    }
}

void AddressRefusals::refuse(const QString& addressKey, qint64 durationMs)
{
    if (addressKey.isEmpty() || durationMs <= 0) {
        return;
    }
    const qint64 current = now();
    const qint64 until = current + durationMs;
    if (m_until.value(addressKey) >= until) {
        return;
    }
    if (!m_until.contains(addressKey) && m_until.size() >= MaximumAddresses) {
        dropElapsed(current);
        if (m_until.size() >= MaximumAddresses) {
            auto soonest = m_until.begin();
            for (auto it = m_until.begin(); it != m_until.end(); ++it) {
                if (it.value() < soonest.value()) {
                    soonest = it;
                }
            }
            m_until.erase(soonest);
        }
    }
    m_until.insert(addressKey, until);
}

bool AddressRefusals::isRefused(const QString& addressKey) const
{
    const auto it = m_until.constFind(addressKey);
    return it != m_until.constEnd() && now() < it.value();
}
