#pragma once

#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

struct sqlite3;

// The rows of some kinds, read straight from SQLite and handed to a replay one at a time in
// ledger order (block, then place in the block; rows no stored block places follow, in the
// order the store took them).
//
// A replay of a long history used to get every row parsed into a record of its own before
// the first one was applied: a hundred thousand JSON objects alive at once, and a value object
// per column of every row from Qt SQL on the way. Here the rows are kept as their stored bytes
// (packed into large chunks) only as long as it takes to put them in order, and each is parsed
// just before it is applied and dropped right after.
//
// read() and the block lists need the store's connection and its lock; ordering and
// forEach() need neither.
class PlacedRowStream
{
public:
    using Placed = BlockchainStorage::PlacedTransaction;

    PlacedRowStream();
    ~PlacedRowStream();
    PlacedRowStream(const PlacedRowStream&) = delete;
    PlacedRowStream& operator=(const PlacedRowStream&) = delete;

    // Steps through every row of these kinds on the connection. False, with errorText, when
    // the statement fails (then no row is kept).
    bool read(sqlite3* connection, const QList<int>& types, QString* errorText);
    // Adds the rows of these kinds whose `column` ("block_hash" or "id") is one of `values`
    // to those read before. False, with errorText, when a statement fails (then no row is kept).
    bool readWhereIn(sqlite3* connection, const QList<int>& types, const char* column, const QStringList& values,
        QString* errorText);
    // The blocks the rows name, each once.
    const QStringList& blockHashes() const { return m_blockHashes; }
    // Places each row from its block's list and sorts the rows into ledger order. A row whose
    // block is not among the lists, or does not list it, stays among the pending.
    void order(const QHash<QString, BlockTransactionOrder::Listed>& lists);

    qsizetype size() const { return qsizetype(m_rows.size()); }
    // Drops every row and the chunks that hold their bytes.
    void clear();

    // The row at index (in ledger order once ordered): its kind, its block in blockHashes()
    // (-1 when it names none), its place, and the whole row parsed. For a reader that keeps
    // rows in a form of its own; any thread, while the stream is neither read again nor dropped.
    int typeAt(qsizetype index) const { return m_rows[size_t(index)].type; }
    int blockSlotAt(qsizetype index) const { return m_rows[size_t(index)].blockSlot; }
    LedgerPosition positionAt(qsizetype index) const { return positionOf(m_rows[size_t(index)]); }
    Placed parsedAt(qsizetype index) const { return parsed(m_rows[size_t(index)]); }

    // Parses the rows in ledger order (several at once on other cores) and hands each to visit
    // on the calling thread, in that order. A row that is not a transaction of the ledger's
    // form (no id, no sender) is left out, as every reader of derived state does.
    void forEach(const std::function<void(const Placed&)>& visit) const;

private:
    struct Row
    {
        qint64 block = LedgerPosition::pendingBlock;
        qint64 within = 0; // place in the block, or the store's row sequence while pending
        qint64 timestampMs = 0;
        const char* bytes = nullptr; // the id, then the stored record
        int idBytes = 0;
        int recordBytes = 0;
        int type = 0;
        int blockSlot = -1; // in m_blockHashes; -1 when the row names no block
    };
    bool step(sqlite3* connection, const QByteArray& text, const QList<int>& types, const QStringList& values,
        QString* errorText);
    const char* keep(const char* id, int idBytes, const char* record, int recordBytes);
    static Placed parsed(const Row& row);
    static LedgerPosition positionOf(const Row& row);

    std::vector<Row> m_rows;
    QStringList m_blockHashes;
    QHash<QByteArray, int> m_slotOfHash; // in m_blockHashes
    std::vector<std::unique_ptr<char[]>> m_chunks;
    qsizetype m_chunkFree = 0;
    char* m_chunkEnd = nullptr;
};
