#pragma once

#include <QHash>
#include <QString>

#include <functional>

// Addresses at which a peer that had not proved an account was banned. Such a peer could come
// straight back on a new connection, so while the refusal lasts a new connection from the address
// must prove an account before it is served. Peers already connected there, and peers that
// prove who they are, are not touched: one address is often shared (a NAT, a host, a relay).
// Bounded in count: when full, the refusal that ends soonest makes room.
class AddressRefusals
{
public:
    static constexpr int MaximumAddresses = 1024;

    using TimeSource = std::function<qint64()>;

    // The clock gives milliseconds since the epoch; tests pass their own.
    explicit AddressRefusals(TimeSource clock = {});

    // Refuses unproven connections from the address (PeerConnection::addressKey form) for the
    // time given; a longer refusal already in place is kept.
    void refuse(const QString& addressKey, qint64 durationMs);
    bool isRefused(const QString& addressKey) const;
    int size() const { return int(m_until.size()); }

private:
    qint64 now() const;
    void dropElapsed(qint64 current);

    TimeSource m_clock;
    QHash<QString, qint64> m_until;
};
