#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Refuses a "validator_update" that was taken before or is too old to tell: per administrator
// and validator it keeps the signing time of the last update taken, and only a later one
// passes. Without it an old "activate" could be sent again after a "revoke". It holds at
// most `capacity` pairs (the oldest forgotten first); an update older than the window is
// refused outright, so a forgotten pair cannot be replayed from long ago.
class ValidatorUpdateReplayGuard
{
public:
    static constexpr qint64 WindowMs = 2 * 60 * 60 * 1000;
    static constexpr int DefaultCapacity = 4096;

    explicit ValidatorUpdateReplayGuard(int capacity = DefaultCapacity);

    // Whether an update signed at signedAtMs is fresh at nowMs; a fresh one is noted as taken.
    bool admit(const QString& adminId, const QString& validatorId, qint64 signedAtMs, qint64 nowMs);

private:
    const int m_capacity;
    QHash<QString, qint64> m_lastSignedAt;
    QList<QString> m_order; // oldest first
};
