// Reads for services that derive their own state from the ledger on a worker thread: the
// transactions they replay, in ledger order, and the administrator rights at a place.

#include "ledger/blockchainstorage.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>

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
    // A derived state reads the whole history of many kinds: the rows are fetched under the
    // lock, then ordered by place and parsed once it is released. A replay reads sender,
    // recipient and data of the stored record; id, kind and time come from their columns, so
    // the record's time text is not parsed again.
    struct Row
    {
        Transaction transaction;
        QByteArray data;
    };
    QList<Row> rows;
    QList<LedgerPosition> positions;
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
        while (query.next()) {
            Row row;
            row.transaction.transactionId = query.value(0).toString();
            row.transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(query.value(1).toInt());
            row.data = query.value(2).toByteArray();
            const LedgerPosition position = LedgerPosition::fromQuery(query, 3, row.transaction.transactionId);
            row.transaction.timestamp = QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong(), Qt::UTC);
            positions.append(position);
            rows.append(std::move(row));
        }
    }
    QList<qsizetype> order(positions.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
        [&positions](qsizetype left, qsizetype right) { return positions.at(left) < positions.at(right); });
    QList<PlacedTransaction> placed(order.size());
    PlacedTransaction* const out = placed.data();
    Row* const in = rows.data();
    const auto parse = [&order, &positions, out, in](qsizetype index) {
        const qsizetype row = order.at(index);
        Row& source = in[row];
        const QJsonObject whole = QJsonDocument::fromJson(source.data).object();
        source.transaction.fromUserId = whole.value(QLatin1String("fromUserId")).toString();
        source.transaction.toUserId = whole.value(QLatin1String("toUserId")).toString();
        source.transaction.data = whole.value(QLatin1String("data")).toObject();
        out[index] = PlacedTransaction { std::move(source.transaction), positions.at(row) };
    };
    // Parsing is most of a long history's read, and every row parses alone: every core the
    // process may use takes a share (the calling thread too, so a worker may call this).
    constexpr qsizetype ParallelFrom = 2048;
    if (order.size() < ParallelFrom) {
        for (qsizetype index = 0; index < order.size(); ++index) {
            parse(index);
        }
    } else {
        QList<qsizetype> indices(order.size());
        std::iota(indices.begin(), indices.end(), 0);
        QtConcurrent::blockingMap(indices, [&parse](const qsizetype& index) { parse(index); });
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
