#include "ledger/placedrowstream.h"

#include "ledger/parallelwork.h"
#include "ledger/preparedquery.h"
#include "ledger/storedrecordreader.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

using ZirovaBlockchain::Transaction;

namespace {

// Large enough that a long history takes few allocations, small enough that a short one
// touches little memory.
constexpr qsizetype ChunkBytes = qsizetype(1) << 20;
// Rows parsed together on one core: enough work per piece to outweigh handing it over.
constexpr qsizetype RowsPerPiece = 256;
// Pieces parsed ahead of the one being applied. A piece takes about twice as long to parse as
// to apply, so a few in hand keep the replay fed.
constexpr qsizetype PiecesAhead = 4;

} // namespace

PlacedRowStream::PlacedRowStream() = default;
PlacedRowStream::~PlacedRowStream() = default;

const char* PlacedRowStream::keep(const char* id, int idBytes, const char* record, int recordBytes)
{
    const qsizetype needed = qsizetype(idBytes) + recordBytes;
    if (needed > m_chunkFree) {
        const qsizetype size = std::max(ChunkBytes, needed);
        // Not zeroed: every byte is written before it is read.
        m_chunks.push_back(std::unique_ptr<char[]>(new char[size_t(size)]));
        m_chunkEnd = m_chunks.back().get();
        m_chunkFree = size;
    }
    char* const kept = m_chunkEnd;
    if (idBytes > 0) {
        std::memcpy(kept, id, size_t(idBytes));
    }
    if (recordBytes > 0) {
        std::memcpy(kept + idBytes, record, size_t(recordBytes));
    }
    m_chunkEnd += needed;
    m_chunkFree -= needed;
    return kept;
}

void PlacedRowStream::clear()
{
    m_rows.clear();
    m_blockHashes.clear();
    m_slotOfHash.clear();
    m_chunks.clear();
    m_chunkFree = 0;
    m_chunkEnd = nullptr;
}

bool PlacedRowStream::read(sqlite3* connection, const QList<int>& types, QString* errorText)
{
    clear();
    const QByteArray text = QStringLiteral("SELECT id, type, data, rowid, block_hash, timestamp FROM transactions "
                                           "WHERE type IN (%1)")
                                .arg(PreparedQuery::bindMarks(types.size()))
                                .toUtf8();
    return step(connection, text, types, {}, errorText);
}

bool PlacedRowStream::readWhereIn(sqlite3* connection, const QList<int>& types, const char* column,
    const QStringList& values, QString* errorText)
{
    // SQLite binds a bounded number of values: a long list is read a slice at a time.
    constexpr qsizetype SliceValues = 400;
    for (qsizetype first = 0; first < values.size(); first += SliceValues) {
        const QStringList slice = values.mid(first, SliceValues);
        const QByteArray text = QStringLiteral("SELECT id, type, data, rowid, block_hash, timestamp FROM transactions "
                                               "WHERE type IN (%1) AND %2 IN (%3)")
                                    .arg(PreparedQuery::bindMarks(types.size()), QLatin1String(column),
                                        PreparedQuery::bindMarks(slice.size()))
                                    .toUtf8();
        if (!step(connection, text, types, slice, errorText)) {
            return false;
        }
    }
    return true;
}

bool PlacedRowStream::step(sqlite3* connection, const QByteArray& text, const QList<int>& types,
    const QStringList& values, QString* errorText)
{
    if (!connection) {
        *errorText = QStringLiteral("The ledger's connection is not open.");
        clear();
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &statement, nullptr) != SQLITE_OK) {
        *errorText = QString::fromUtf8(sqlite3_errmsg(connection));
        sqlite3_finalize(statement);
        clear();
        return false;
    }
    for (qsizetype index = 0; index < types.size(); ++index) {
        sqlite3_bind_int(statement, int(index + 1), types.at(index));
    }
    for (qsizetype index = 0; index < values.size(); ++index) {
        const QByteArray value = values.at(index).toUtf8();
        sqlite3_bind_text(statement, int(types.size() + index + 1), value.constData(), int(value.size()),
            SQLITE_TRANSIENT);
    }
    // Rows come in the order of the kind index, not block by block: each block's hash is made
    // into text once, when it first appears.
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        // Text and blob columns come as the stored bytes: no conversion, no copy but ours.
        const int idBytes = sqlite3_column_bytes(statement, 0);
        const char* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        row.type = sqlite3_column_int(statement, 1);
        const char* record = static_cast<const char*>(sqlite3_column_blob(statement, 2));
        row.recordBytes = sqlite3_column_bytes(statement, 2);
        row.idBytes = idBytes;
        row.bytes = keep(id, idBytes, record, row.recordBytes);
        row.within = sqlite3_column_int64(statement, 3);
        row.timestampMs = sqlite3_column_int64(statement, 5);
        const int hashBytes = sqlite3_column_bytes(statement, 4);
        if (hashBytes > 0) {
            const QByteArray hash = QByteArray::fromRawData(
                static_cast<const char*>(sqlite3_column_blob(statement, 4)), hashBytes);
            auto slot = m_slotOfHash.constFind(hash);
            if (slot == m_slotOfHash.constEnd()) {
                m_blockHashes.append(QString::fromUtf8(hash));
                slot = m_slotOfHash.insert(QByteArray(hash.constData(), hash.size()), int(m_blockHashes.size() - 1));
            }
            row.blockSlot = slot.value();
        }
        m_rows.push_back(row);
    }
    const bool done = result == SQLITE_DONE;
    if (!done) {
        *errorText = QString::fromUtf8(sqlite3_errmsg(connection));
    }
    sqlite3_finalize(statement);
    if (!done) {
        clear();
    }
    return done;
}

void PlacedRowStream::order(const QHash<QString, BlockTransactionOrder::Listed>& lists)
{
    std::vector<BlockTransactionOrder> orders(size_t(m_blockHashes.size()));
    std::vector<const BlockTransactionOrder*> orderOfSlot(size_t(m_blockHashes.size()), nullptr);
    std::vector<qint64> numberOfSlot(size_t(m_blockHashes.size()), -1);
    for (qsizetype slot = 0; slot < m_blockHashes.size(); ++slot) {
        const QString& hash = m_blockHashes.at(slot);
        const auto listed = lists.constFind(hash);
        if (listed == lists.constEnd()) {
            continue;
        }
        orders[size_t(slot)] = BlockTransactionOrder(listed->transactionIds);
        orderOfSlot[size_t(slot)] = &orders[size_t(slot)];
        numberOfSlot[size_t(slot)] = listed->blockNumber;
    }
    for (Row& row : m_rows) {
        if (row.blockSlot < 0 || !orderOfSlot[size_t(row.blockSlot)]) {
            continue;
        }
        const QString id = QString::fromUtf8(row.bytes, row.idBytes);
        const qint64 place = orderOfSlot[size_t(row.blockSlot)]->placeOf(id);
        if (place >= 0) {
            row.block = numberOfSlot[size_t(row.blockSlot)];
            row.within = place;
        }
    }
    // Block, then place in the block or in the store; the id only where both are equal.
    const auto before = [](const Row& left, const Row& right) {
        if (left.block != right.block) {
            return left.block < right.block;
        }
        if (left.within != right.within) {
            return left.within < right.within;
        }
        return QString::fromUtf8(left.bytes, left.idBytes) < QString::fromUtf8(right.bytes, right.idBytes);
    };
    if (!std::is_sorted(m_rows.cbegin(), m_rows.cend(), before)) {
        std::sort(m_rows.begin(), m_rows.end(), before);
    }
}

LedgerPosition PlacedRowStream::positionOf(const Row& row)
{
    const QString id = QString::fromUtf8(row.bytes, row.idBytes);
    return row.block == LedgerPosition::pendingBlock ? LedgerPosition::pending(row.within, id)
                                                     : LedgerPosition::inBlock(row.block, row.within, id);
}

PlacedRowStream::Placed PlacedRowStream::parsed(const Row& row)
{
    Placed placed;
    placed.position = positionOf(row);
    Transaction& transaction = placed.transaction;
    transaction.transactionId = placed.position.transactionId;
    transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(row.type);
    transaction.timestamp = QDateTime::fromMSecsSinceEpoch(row.timestampMs, Qt::UTC);
    // Sender, recipient and data from the record; id, kind and time from their columns.
    StoredRecordReader::Members members
        = StoredRecordReader::read(QByteArray::fromRawData(row.bytes + row.idBytes, row.recordBytes));
    transaction.fromUserId = std::move(members.fromUserId);
    transaction.toUserId = std::move(members.toUserId);
    transaction.data = std::move(members.data);
    return placed;
}

void PlacedRowStream::forEach(const std::function<void(const Placed&)>& visit) const
{
    const qsizetype rows = size();
    const qsizetype pieces = (rows + RowsPerPiece - 1) / RowsPerPiece;
    // Each piece is parsed on whichever core takes it and applied here in ledger order as soon
    // as it is ready, then dropped: only the few pieces parsed ahead of the replay are held.
    // Parsed without that bound, a long history was held parsed nearly whole, each row of it
    // in fresh memory: in a process that had just started, page faults were a good part of
    // the parse.
    std::vector<std::vector<Placed>> parsedPieces(static_cast<size_t>(pieces));
    ParallelWork::forEachIndexInOrder(
        pieces,
        [this, rows, &parsedPieces](qsizetype piece) {
            std::vector<Placed>& out = parsedPieces[size_t(piece)];
            const qsizetype end = std::min(rows, (piece + 1) * RowsPerPiece);
            out.reserve(size_t(end - piece * RowsPerPiece));
            for (qsizetype index = piece * RowsPerPiece; index < end; ++index) {
                out.push_back(parsed(m_rows[size_t(index)]));
            }
        },
        [&parsedPieces, &visit](qsizetype piece) {
            std::vector<Placed> taken = std::move(parsedPieces[size_t(piece)]);
            for (const Placed& placed : taken) {
                if (!placed.transaction.transactionId.isEmpty() && !placed.transaction.fromUserId.isEmpty()) {
                    visit(placed);
                }
            }
        },
        PiecesAhead);
}
