// Reads for services that derive their own state from the ledger on a worker thread: the
// transactions they replay, in ledger order, and the administrator rights at a place.

#include "ledger/blockchainstorage.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <numeric>

using ZirovaBlockchain::Transaction;

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::getPlacedTransactionsByTypes(const QList<int>& types)
{
    if (!m_initialized || types.isEmpty()) {
        return {};
    }
    QStringList placeholders;
    for (qsizetype index = 0; index < types.size(); ++index) {
        placeholders.append(QStringLiteral("?"));
    }
    // A derived state reads the whole history of many kinds. Parsing the records is most of
    // that work, and every row parses alone: while this thread fetches rows under the lock,
    // worker threads parse the rows fetched so far, a batch at a time (when this thread is a
    // worker itself, waiting runs a batch not yet started here). A replay reads sender,
    // recipient and data of the stored record; id, kind and time come from their columns, so
    // the record's time text is not parsed again.
    struct Row
    {
        Transaction transaction;
        QByteArray data;
        LedgerPosition position;
    };
    const auto parseBatch = [](QList<Row> batch) {
        QList<PlacedTransaction> parsed;
        parsed.reserve(batch.size());
        for (Row& row : batch) {
            const QJsonObject whole = QJsonDocument::fromJson(row.data).object();
            row.transaction.fromUserId = whole.value(QLatin1String("fromUserId")).toString();
            row.transaction.toUserId = whole.value(QLatin1String("toUserId")).toString();
            row.transaction.data = whole.value(QLatin1String("data")).toObject();
            parsed.append(PlacedTransaction { std::move(row.transaction), std::move(row.position) });
        }
        return parsed;
    };
    constexpr qsizetype BatchRows = 2048;
    QList<QFuture<QList<PlacedTransaction>>> batches;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT t.id, t.type, t.data, %1 FROM %2 WHERE t.type IN (%3)")
                          .arg(LedgerPosition::columns(), LedgerPosition::fromClause(),
                              placeholders.join(QLatin1Char(','))));
        for (const int type : types) {
            query.addBindValue(type);
        }
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to read transactions for derived state:"
                       << query.lastError().text();
            return {};
        }
        QList<Row> batch;
        batch.reserve(BatchRows);
        while (query.next()) {
            Row row;
            row.transaction.transactionId = query.value(0).toString();
            row.transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(query.value(1).toInt());
            row.data = query.value(2).toByteArray();
            row.position = LedgerPosition::fromQuery(query, 3, row.transaction.transactionId);
            row.transaction.timestamp = QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong(), Qt::UTC);
            batch.append(std::move(row));
            if (batch.size() == BatchRows) {
                batches.append(QtConcurrent::run(parseBatch, std::move(batch)));
                batch = QList<Row>();
                batch.reserve(BatchRows);
            }
        }
        if (!batch.isEmpty()) {
            batches.append(QtConcurrent::run(parseBatch, std::move(batch)));
        }
    }
    QList<PlacedTransaction> parsed;
    for (QFuture<QList<PlacedTransaction>>& batch : batches) {
        parsed.append(batch.takeResult());
    }
    // In ledger order; the records move once.
    QList<qsizetype> order(parsed.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&parsed](qsizetype left, qsizetype right) {
        return parsed.at(left).position < parsed.at(right).position;
    });
    QList<PlacedTransaction> placed;
    placed.reserve(order.size());
    for (const qsizetype index : std::as_const(order)) {
        placed.append(std::move(parsed[index]));
    }
    // A row that is not a transaction of the ledger's form is left out, as every reader does.
    placed.removeIf([](const PlacedTransaction& entry) {
        return entry.transaction.transactionId.isEmpty() || entry.transaction.fromUserId.isEmpty();
    });
    return placed;
}

bool BlockchainStorage::isAdministratorAt(const QString& userId, const LedgerPosition& before)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    return isAdministratorAtLocked(userId, before);
}
