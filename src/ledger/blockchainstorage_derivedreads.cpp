// Reads for services that derive their own state from the ledger on a worker thread: the
// transactions they replay, in ledger order, and the administrator rights at a place.

#include "core/firstadminconfig.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/placedrowstream.h"
#include "ledger/preparedquery.h"
#include "ledger/sqlitehandle.h"
#include "ledger/storedrecordreader.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSet>
#include <QStringList>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

using ZirovaBlockchain::Transaction;

namespace {

// The columns every derived-state read selects from the rows alone: id, kind, record, row
// sequence, block hash, time. A row's block number and place come from the block's kept list
// afterwards, one look-up per block rather than one per row. The two texts come as their
// UTF-8 bytes: SQLite's own conversion to UTF-16 for the driver costs more than reading the
// rest of a row.
// Pending rows stand in the order the store took them (its row sequence): these rows feed
// the replays that decide rights.
QString placedColumns()
{
    return QStringLiteral("CAST(t.id AS BLOB), t.type, t.data, t.rowid, CAST(t.block_hash AS BLOB), t.timestamp");
}

// The rows the derived-state reads select from.
QString placedRows()
{
    return QStringLiteral("transactions t");
}

} // namespace

namespace {

// A fetched row: the record with its place, and the stored text until it is parsed.
struct FetchedRow
{
    BlockchainStorage::PlacedTransaction placed;
    QByteArray data;
};
using FetchedRows = QList<FetchedRow>;
constexpr qsizetype BatchRows = 512;

// The rows of a query, parsed, in batches of BatchRows in the order SQLite gave them.
struct FetchedBatches
{
    QList<FetchedRows> batches;
    qsizetype rowCount = 0;

    BlockchainStorage::PlacedTransaction& at(qsizetype row) { return batches[row / BatchRows][row % BatchRows].placed; }
};

// A derived state reads the whole history of many kinds. Parsing the records is most of that
// work, and every row parses alone: while this thread fetches rows under the lock, worker
// threads parse the rows fetched so far, a batch at a time (when this thread is a worker
// itself, waiting runs a batch not yet started here). A replay reads sender, recipient and
// data of the stored record; id, kind and time come from their columns, so the record's time
// text is not parsed again. Each row is parsed where it was fetched, so a long history is
// held once while it is read, not copied from list to list on a heap that has to grow for
// every copy. The wait for the parsing comes after the lock is let go where the caller allows.

// Rows fetched under the lock whose records are still being parsed on worker threads, and the
// places in blocks read for them. Finished outside the lock: parsing touches no connection.
struct FetchInProgress
{
    QList<QFuture<FetchedRows>> pending;
    QList<FetchedRows> parsed; // the first batches, taken back while fetching went on
    QStringList inBlocks; // the block hash of each row that names one
    QList<qsizetype> inBlockRows; // those rows' places in the result
    QHash<QString, BlockTransactionOrder::Listed> orders; // each named block that is stored
    qsizetype rowCount = 0;
};

// Steps through the query, handing each batch of rows to a worker to parse. Lock held.
FetchInProgress startFetchingPlacedRows(QSqlQuery& query, QStringList* blockHashes,
    const std::function<QHash<QString, BlockTransactionOrder::Listed>(const QStringList&)>& ordersOfBlocks)
{
    const auto parseBatch = [](FetchedRows batch) {
        for (FetchedRow& row : batch) {
            // The text is not freed here: every row would go back to the heap of the thread
            // that fetched it, and that thread, allocating the next rows under the lock, would
            // wait for the parsers at each one. The fetching thread frees it (below).
            StoredRecordReader::Members members = StoredRecordReader::read(row.data);
            Transaction& transaction = row.placed.transaction;
            transaction.fromUserId = std::move(members.fromUserId);
            transaction.toUserId = std::move(members.toUserId);
            transaction.data = std::move(members.data);
        }
        return batch;
    };
    // The batch goes to its task as the task's own: handed over as an argument, it would stay
    // shared with the task's stored copy, and parsing it in place would copy every row first.
    const auto startParsing = [&parseBatch](FetchedRows rows) {
        return QtConcurrent::run([parseBatch, rows = std::move(rows)]() mutable { return parseBatch(std::move(rows)); });
    };
    FetchInProgress fetch;
    FetchedRows batch;
    batch.reserve(BatchRows);
    QByteArray previousHashBytes;
    QString previousHash;
    while (query.next()) {
        FetchedRow row;
        Transaction& transaction = row.placed.transaction;
        transaction.transactionId = QString::fromUtf8(query.value(0).toByteArray());
        transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(query.value(1).toInt());
        row.data = query.value(2).toByteArray();
        // Among the pending until its block's list places it (finishFetchingPlacedRows).
        row.placed.position = LedgerPosition::pending(query.value(3).toLongLong(), transaction.transactionId);
        transaction.timestamp = QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong(), Qt::UTC);
        // Rows of one block come one after another: its hash is made into text once.
        const QByteArray blockHashBytes = query.value(4).toByteArray();
        if (blockHashBytes != previousHashBytes) {
            previousHashBytes = blockHashBytes;
            previousHash = QString::fromUtf8(blockHashBytes);
        }
        const QString& blockHash = previousHash;
        if (!blockHash.isEmpty()) {
            fetch.inBlocks.append(blockHash);
            fetch.inBlockRows.append(fetch.rowCount);
        }
        if (blockHashes) {
            blockHashes->append(blockHash);
        }
        ++fetch.rowCount;
        batch.append(std::move(row));
        if (batch.size() == BatchRows) {
            fetch.pending.append(startParsing(std::move(batch)));
            batch = FetchedRows();
            batch.reserve(BatchRows);
            // The texts of the batches parsed by now are freed where they were allocated, so
            // the next rows' texts take that memory again rather than pages never touched:
            // on a process's first long read, touching new pages costs more than the read.
            while (fetch.parsed.size() < fetch.pending.size() && fetch.pending.at(fetch.parsed.size()).isFinished()) {
                FetchedRows parsed = fetch.pending[fetch.parsed.size()].takeResult();
                for (FetchedRow& parsedRow : parsed) {
                    parsedRow.data = QByteArray();
                }
                fetch.parsed.append(std::move(parsed));
            }
        }
    }
    if (!batch.isEmpty()) {
        fetch.pending.append(startParsing(std::move(batch)));
    }
    // Meanwhile, each carrying block's list is read once for the places in it. (Asking the
    // block for each row's place would read a block once per row it carries.)
    fetch.orders = ordersOfBlocks(fetch.inBlocks);
    return fetch;
}

// Waits for the parsed batches and gives the rows in blocks their places. No lock needed.
FetchedBatches finishFetchingPlacedRows(FetchInProgress fetch)
{
    FetchedBatches fetched;
    fetched.rowCount = fetch.rowCount;
    fetched.batches = std::move(fetch.parsed);
    fetched.batches.reserve(fetch.pending.size());
    for (qsizetype batch = fetched.batches.size(); batch < fetch.pending.size(); ++batch) {
        fetched.batches.append(fetch.pending[batch].takeResult());
    }
    // A row whose block is not stored, or does not list it, keeps its place among the pending.
    QHash<QString, BlockTransactionOrder> orders;
    // Rows of one block mostly come one after another: the last block's look-ups are kept.
    const QString* lastHash = nullptr;
    const BlockTransactionOrder::Listed* lastListed = nullptr;
    const BlockTransactionOrder* lastOrder = nullptr;
    for (qsizetype index = 0; index < fetch.inBlockRows.size(); ++index) {
        LedgerPosition& position = fetched.at(fetch.inBlockRows.at(index)).position;
        const QString& blockHash = fetch.inBlocks.at(index);
        if (!lastHash || blockHash != *lastHash) {
            lastHash = &blockHash;
            const auto listed = fetch.orders.constFind(blockHash);
            lastListed = listed == fetch.orders.constEnd() ? nullptr : &listed.value();
            if (lastListed) {
                auto order = orders.find(blockHash);
                if (order == orders.end()) {
                    order = orders.insert(blockHash, BlockTransactionOrder(lastListed->transactionIds));
                }
                lastOrder = &order.value();
            }
        }
        if (!lastListed) {
            continue;
        }
        const qint64 place = lastOrder->placeOf(position.transactionId);
        if (place >= 0) {
            position = LedgerPosition::inBlock(lastListed->blockNumber, place, position.transactionId);
        }
    }
    return fetched;
}

} // namespace

bool BlockchainStorage::isPlacedRowWellFormed(const PlacedTransaction& placed)
{
    // A row that is not a transaction of the ledger's form is left out, as every reader does.
    return !placed.transaction.transactionId.isEmpty() && !placed.transaction.fromUserId.isEmpty();
}

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::getPlacedTransactionsByTypes(const QList<int>& types)
{
    if (!m_initialized || types.isEmpty()) {
        return {};
    }
    // Only the stepping through the rows holds the lock: the owner's thread takes it for every
    // statement, and a long history takes far longer to parse than to read.
    FetchInProgress fetch;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE t.type IN (%3)")
                          .arg(placedColumns(), placedRows(), PreparedQuery::bindMarks(types.size())));
        for (const int type : types) {
            query.addBindValue(type);
        }
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to read transactions for derived state:"
                       << query.lastError().text();
            return {};
        }
        fetch = startFetchingPlacedRows(query, nullptr,
            [this](const QStringList& blockHashes) { return BlockTransactionOrder::listsOf(database(), blockHashes); });
    }
    FetchedBatches fetched = finishFetchingPlacedRows(std::move(fetch));
    // In ledger order, sorted on keys held side by side rather than through the rows: block,
    // then place in the block or in the store, then id. The records move once, from where
    // they were parsed to their place in the result.
    struct OrderKey
    {
        qint64 block;
        qint64 within;
        qsizetype row;
    };
    std::vector<OrderKey> order;
    order.reserve(fetched.rowCount);
    for (qsizetype row = 0; row < fetched.rowCount; ++row) {
        const PlacedTransaction& placed = fetched.at(row);
        if (!isPlacedRowWellFormed(placed)) {
            continue;
        }
        const LedgerPosition& position = placed.position;
        order.push_back({ position.blockNumber, position.isPending() ? position.pendingOrder : position.index, row });
    }
    const auto before = [&fetched](const OrderKey& left, const OrderKey& right) {
        if (left.block != right.block) {
            return left.block < right.block;
        }
        if (left.within != right.within) {
            return left.within < right.within;
        }
        return fetched.at(left.row).position.transactionId < fetched.at(right.row).position.transactionId;
    };
    if (!std::is_sorted(order.cbegin(), order.cend(), before)) {
        std::sort(order.begin(), order.end(), before);
    }
    QList<PlacedTransaction> placed;
    placed.reserve(qsizetype(order.size()));
    for (const OrderKey& key : order) {
        placed.append(std::move(fetched.at(key.row)));
    }
    return placed;
}

bool BlockchainStorage::forEachPlacedTransaction(
    const QList<int>& types, const std::function<void(const PlacedTransaction&)>& visit)
{
    if (!m_initialized) {
        return false;
    }
    if (types.isEmpty()) {
        return true;
    }
    // Only the reading holds the lock, as for the whole read above; the rows are parsed and
    // handed over after it is let go.
    PlacedRowStream rows;
    QHash<QString, BlockTransactionOrder::Listed> lists;
    {
        QMutexLocker locker(&m_databaseMutex);
        QString errorText;
        if (!rows.read(SqliteHandle::of(database()), types, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to read transactions for derived state:" << errorText;
            return false;
        }
        lists = BlockTransactionOrder::listsOf(database(), rows.blockHashes());
    }
    rows.order(lists);
    rows.forEach(visit);
    return true;
}

BlockchainStorage::PlacedChanges BlockchainStorage::getPlacedTransactionsChangedSince(
    const QList<int>& types, const PlacedSummary& known, PlacedRowStream& rows)
{
    PlacedChanges changes;
    if (!m_initialized || types.isEmpty()) {
        return changes;
    }
    QMutexLocker locker(&m_databaseMutex);
    const QString typeList = PreparedQuery::bindMarks(types.size());
    const auto run = [&types](QSqlQuery& query, const QString& statement, const QStringList& values) {
        query.setForwardOnly(true);
        query.prepare(statement);
        for (const int type : types) {
            query.addBindValue(type);
        }
        for (const QString& value : values) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to read transactions for derived state:"
                       << query.lastError().text();
            return false;
        }
        return true;
    };
    // The summary: per block its number and how many rows of any kind it carries (counted
    // from the block-hash index alone; a changed count of any kind reads the block again),
    // and the ids of the pending rows of these kinds.
    QStringList movedBlocks;
    QStringList newPending;
    {
        QHash<QString, qint64> numbers;
        QSqlQuery blocks(database());
        blocks.setForwardOnly(true);
        if (!blocks.exec(QStringLiteral("SELECT hash, number FROM blocks"))) {
            qWarning() << "[BlockchainStorage] Failed to read blocks for derived state:" << blocks.lastError().text();
            return changes;
        }
        while (blocks.next()) {
            numbers.insert(blocks.value(0).toString(), blocks.value(1).toLongLong());
        }
        QSqlQuery counts(database());
        counts.setForwardOnly(true);
        if (!counts.exec(QStringLiteral("SELECT block_hash, COUNT(*) FROM transactions INDEXED BY idx_transactions_block "
                                        "WHERE block_hash IS NOT NULL AND block_hash != '' GROUP BY block_hash"))) {
            qWarning() << "[BlockchainStorage] Failed to count transactions for derived state:"
                       << counts.lastError().text();
            return changes;
        }
        while (counts.next()) {
            const QString blockHash = counts.value(0).toString();
            const QPair<qint64, qint64> figures(numbers.value(blockHash, -1), counts.value(1).toLongLong());
            changes.summary.blocks.insert(blockHash, figures);
            if (known.blocks.value(blockHash, QPair<qint64, qint64>(-2, -2)) != figures) {
                movedBlocks.append(blockHash);
            }
        }
        QSqlQuery pending(database());
        if (!run(pending,
                QStringLiteral("SELECT t.id FROM transactions t WHERE t.type IN (%1) "
                               "AND (t.block_hash IS NULL OR t.block_hash = '')")
                    .arg(typeList),
                {})) {
            return changes;
        }
        while (pending.next()) {
            const QString id = pending.value(0).toString();
            changes.summary.pending.insert(id);
            if (!known.pending.contains(id)) {
                newPending.append(id);
            }
        }
    }
    // The rows themselves as the stored bytes, put in ledger order once the lock is let go.
    QString errorText;
    sqlite3* const connection = SqliteHandle::of(database());
    const bool everything = known.blocks.isEmpty() && known.pending.isEmpty();
    rows.clear();
    const bool read = everything
        ? rows.read(connection, types, &errorText) // a first read takes every row in one pass
        : rows.readWhereIn(connection, types, "block_hash", movedBlocks, &errorText)
            && rows.readWhereIn(connection, types, "id", newPending, &errorText);
    if (!read) {
        qWarning() << "[BlockchainStorage] Failed to read transactions for derived state:" << errorText;
        return changes;
    }
    const QHash<QString, BlockTransactionOrder::Listed> lists
        = BlockTransactionOrder::listsOf(database(), rows.blockHashes());
    locker.unlock();
    rows.order(lists);
    changes.ok = true;
    return changes;
}

bool BlockchainStorage::isAdministratorAt(const QString& userId, const LedgerPosition& before)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    return isAdministratorAtLocked(userId, before);
}

std::function<bool(const QString& userId, const LedgerPosition& before)> BlockchainStorage::administratorCheckForReplay()
{
    // A replay asks for nearly every row. Taking the lock that often, back to back, would
    // keep the owner's thread waiting for it until the replay ends: a mutex is not handed to
    // the thread that waits.
    QSet<QString> candidates;
    if (m_initialized) {
        QMutexLocker locker(&m_databaseMutex);
        const QStringList granted = m_administratorGrants.grantedUsers(m_administratorRights.generation());
        candidates = QSet<QString>(granted.cbegin(), granted.cend());
    }
    candidates.insert(FirstAdminConfig::founderUserId());
    return [this, candidates = std::move(candidates)](const QString& userId, const LedgerPosition& before) {
        return candidates.contains(userId) && isAdministratorAt(userId, before);
    };
}
