#pragma once

#include <QString>

#include <limits>

// Where a transaction stands in the ledger's order: by block number, then by its place in
// the block. Transactions no block carries yet follow every block. Among those, the replays
// of communities and governance take them in the order this store took them, so a sender
// cannot date an act back to before a right was taken away; identity rows take them by
// claimed time and id, so that nodes holding the same pending registrations and edits show
// the same names whatever order they arrived in. What is derived from the ledger is applied
// in this order.
struct LedgerPosition
{
    static constexpr qint64 pendingBlock = std::numeric_limits<qint64>::max();

    qint64 blockNumber = pendingBlock;
    qint64 index = 0; // place in the block
    qint64 pendingOrder = 0; // orders pending transactions: store sequence or claimed time (above)
    QString transactionId;
    // The time of the block at blockNumber in milliseconds, where the caller knows it (a block
    // not stored yet); 0 otherwise. Not part of the order.
    qint64 blockTimeMs = 0;

    bool isPending() const { return blockNumber == pendingBlock; }
    bool operator<(const LedgerPosition& other) const;

    // After every block and every pending transaction.
    static LedgerPosition end();
    // After every block, before any pending transaction.
    static LedgerPosition chainEnd();
    // The place of the index-th transaction of block blockNumber.
    static LedgerPosition inBlock(qint64 blockNumber, qint64 index, const QString& transactionId);
    static LedgerPosition pending(qint64 pendingOrder, const QString& transactionId);

    // The FROM clause and the three columns (block number, place in the block, claimed time)
    // that give a transaction row `t` its position; the place is read from the block's kept
    // list of ids, or from the block's own JSON where it has none.
    static QString fromClause();
    static QString columns();
    // A position from those three columns (the first at `first`) of a row with this id.
    template<typename Query>
    static LedgerPosition fromQuery(const Query& query, int first, const QString& transactionId)
    {
        if (query.value(first).isNull() || query.value(first + 1).isNull()) {
            return pending(query.value(first + 2).toLongLong(), transactionId);
        }
        return inBlock(query.value(first).toLongLong(), query.value(first + 1).toLongLong(), transactionId);
    }
};
