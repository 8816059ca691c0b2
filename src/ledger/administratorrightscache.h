#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

// What the chain of administrator grants said about users, kept until the ledger changes
// under it. Working a right out reads every grant up to the founder, which permission checks
// would otherwise pay on every call; the store forgets all answers whenever it writes a row
// that a right depends on, stores or reverts a block, or drops what a failed SQL transaction
// left behind. Safe on any thread.
class AdministratorRightsCache
{
public:
    // Answers at most this many users before it starts over, so peers naming ever new users
    // cannot make it grow without end.
    static constexpr int Capacity = 4096;

    std::optional<bool> lookup(const QString& userId) const;
    // Each invalidation starts a new generation; an answer worked out in an older one is
    // not kept.
    quint64 generation() const;
    void remember(const QString& userId, bool isAdministrator, quint64 workedOutInGeneration);
    void invalidate();

private:
    mutable QMutex m_mutex;
    QHash<QString, bool> m_answers; // guarded by m_mutex
    quint64 m_generation = 0; // guarded by m_mutex
};
