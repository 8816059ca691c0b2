#include "ledger/ledgerposition.h"

#include <tuple>

bool LedgerPosition::operator<(const LedgerPosition& other) const
{
    if (blockNumber != other.blockNumber) {
        return blockNumber < other.blockNumber;
    }
    if (!isPending()) {
        return std::tie(index, transactionId) < std::tie(other.index, other.transactionId);
    }
    return std::tie(pendingOrder, transactionId) < std::tie(other.pendingOrder, other.transactionId);
}

LedgerPosition LedgerPosition::end()
{
    return pending(std::numeric_limits<qint64>::max(), QString(QChar(0xffff)));
}

LedgerPosition LedgerPosition::chainEnd()
{
    return pending(std::numeric_limits<qint64>::min(), QString());
}

LedgerPosition LedgerPosition::inBlock(qint64 blockNumber, qint64 index, const QString& transactionId)
{
    LedgerPosition position;
    position.blockNumber = blockNumber;
    position.index = index;
    position.transactionId = transactionId;
    return position;
}

LedgerPosition LedgerPosition::pending(qint64 pendingOrder, const QString& transactionId)
{
    LedgerPosition position;
    position.pendingOrder = pendingOrder;
    position.transactionId = transactionId;
    return position;
}

QString LedgerPosition::fromClause()
{
    return QStringLiteral("transactions t LEFT JOIN blocks b ON b.hash = t.block_hash");
}

QString LedgerPosition::columns()
{
    // The block's kept list of ids where it has one that was taken from the block as it
    // stands (the table BlockTransactionOrder::tableName() names, in the cache attached to
    // every ledger connection), which is far shorter than the block; its whole text otherwise.
    return QStringLiteral("b.number, COALESCE((SELECT CAST(j.key AS INTEGER) FROM "
                          "block_order.block_transaction_order o, "
                          "json_each(CAST(o.transaction_ids AS TEXT)) j WHERE o.block_hash = b.hash AND "
                          "o.block_number = b.number AND o.block_bytes = length(b.data) AND j.value = t.id), "
                          "(SELECT CAST(j.key AS INTEGER) FROM json_each(CAST(b.data AS TEXT), "
                          "'$.transactions') j WHERE json_extract(j.value, '$.transactionId') = t.id)), "
                          "t.timestamp");
}
