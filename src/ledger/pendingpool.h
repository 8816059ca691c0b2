#pragma once

#include "ledger/transaction.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The transactions this node accepted for the ledger and that no block carries yet, in the
// order they arrived, at most one per id and at most `capacity` in all: a peer that floods
// the node fills the ledger's table, not memory. What the pool leaves in the table when it is
// full waits there for a refill once the pool has drained.
//
// One signer (the sender of a transaction) holds at most `signerShare` transactions, counting
// both the pooled ones and those left waiting in the table: registration is free, so without
// a share one account could take every place and keep every other signer out.
// Safe from any thread.
class PendingPool
{
public:
    // OverSignerShare: refused, as the signer already holds its share; the others as named.
    enum class Added { New, AlreadyPooled, Full, OverSignerShare };

    PendingPool(int capacity, int signerShare);
    PendingPool(const PendingPool&) = delete;
    PendingPool& operator=(const PendingPool&) = delete;

    // Replaces both bounds; what is pooled stays (tests shrink them).
    void setLimits(int capacity, int signerShare);
    int capacity() const;
    int signerShare() const;

    // *sizeAfter: the pool's size once the call is done. Full: the caller keeps the
    // transaction in the ledger's table, where it counts against its signer's share until the
    // next refill counts again.
    Added add(const ZirovaBlockchain::Transaction& transaction, qsizetype* sizeAfter = nullptr);
    // For a stored transaction of signerId met while the pool is full (a refill that has run
    // out of room): Full when it counts as waiting in the table, OverSignerShare when its
    // signer already holds its share.
    Added keepWaiting(const QString& signerId);
    // Forgets every count of transactions waiting in the table, before a refill counts them
    // again from the table itself (a block may have carried some of them meanwhile).
    void startRecount();
    // Whether transactions wait in the table and at least a tenth of the pool is free.
    bool needsRefill() const;
    // How many transactions the pool left waiting in the table since the last recount.
    qsizetype waitingCount() const;
    // Pooled and waiting transactions of one signer.
    int heldBy(const QString& signerId) const;

    // Copies of the first `limit` transactions, in pool order; none for a limit of 0 or less.
    QList<ZirovaBlockchain::Transaction> front(int limit) const;
    bool contains(const QString& transactionId) const;
    qsizetype size() const;
    // How long the longest-waiting transaction has been pooled; 0 for an empty pool.
    qint64 oldestWaitMs(qint64 nowMs) const;
    // Drops these ids (carried by a block, or refused for good).
    void forget(const QStringList& transactionIds);
    // Puts these pooled ids behind all others, in the order given: transactions that cannot go
    // into the next block must not keep the front, from which every block is cut, to themselves.
    void moveToBack(const QStringList& transactionIds);
    // The first pooled transaction, in pool order, that the predicate accepts.
    std::optional<ZirovaBlockchain::Transaction> first(
        const std::function<bool(const ZirovaBlockchain::Transaction&)>& predicate) const;
    void clear();

    // Of these pooled transactions, the ones not handed to peers within the last intervalMs,
    // noted as handed over now: a node that may not cut blocks forwards each once per interval.
    QList<ZirovaBlockchain::Transaction> takeDueForForwarding(
        const QList<ZirovaBlockchain::Transaction>& transactions, qint64 nowMs, qint64 intervalMs);

private:
    // Whether signerId may hold one more; m_mutex held.
    bool underShareLocked(const QString& signerId) const;
    void noteWaitingLocked(const QString& signerId);

    int m_capacity; // guarded by m_mutex
    int m_signerShare; // guarded by m_mutex
    QList<ZirovaBlockchain::Transaction> m_transactions; // guarded by m_mutex
    // id -> ms since the epoch, for every pooled transaction and no other; guarded by m_mutex
    QHash<QString, qint64> m_arrivedAt;
    QHash<QString, qint64> m_lastForwardTime; // id -> ms since the epoch; guarded by m_mutex
    // signer -> pooled transactions, and signer -> transactions left waiting in the table
    // since the last recount; no entry for a count of 0. Guarded by m_mutex.
    QHash<QString, int> m_pooledBySigner;
    QHash<QString, int> m_waitingBySigner;
    qsizetype m_waiting = 0; // the sum of m_waitingBySigner; guarded by m_mutex
    mutable QMutex m_mutex;
};
