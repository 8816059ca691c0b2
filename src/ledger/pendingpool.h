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
// the node fills the ledger's table, not memory (a restart's reload brings the rest back).
// Safe from any thread.
class PendingPool
{
public:
    enum class Added { New, AlreadyPooled, Full };

    explicit PendingPool(int capacity);
    PendingPool(const PendingPool&) = delete;
    PendingPool& operator=(const PendingPool&) = delete;

    // *sizeAfter: the pool's size once the call is done.
    Added add(const ZirovaBlockchain::Transaction& transaction, qsizetype* sizeAfter = nullptr);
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
    const int m_capacity;
    QList<ZirovaBlockchain::Transaction> m_transactions; // guarded by m_mutex
    // id -> ms since the epoch, for every pooled transaction and no other; guarded by m_mutex
    QHash<QString, qint64> m_arrivedAt;
    QHash<QString, qint64> m_lastForwardTime; // id -> ms since the epoch; guarded by m_mutex
    mutable QMutex m_mutex;
};
