#pragma once

#include <QHash>
#include <QString>

// Remembers, per signer and subject, the time of the newest signed message taken, so that a
// message recorded earlier cannot be played again to undo a newer one. Messages dated far
// from this node's clock are refused outright, which also lets old entries go. Bounded.
class SignedMessageFreshness
{
public:
    static constexpr qint64 MaximumSkewMs = 2 * 3600 * 1000;
    static constexpr int Capacity = 10000;

    // True, and remembered, when the time is within MaximumSkewMs of now and after the last
    // one taken under this key.
    bool accept(const QString& key, qint64 timestampMs, qint64 nowMs);

private:
    void makeRoom(qint64 nowMs);

    QHash<QString, qint64> m_newest;
};
