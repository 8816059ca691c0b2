// Reads for services that derive their own state from the ledger on a worker thread: the
// transactions they replay, in ledger order, and the administrator rights at a place.

#include "ledger/blockchainstorage.h"

#include <QMutexLocker>
#include <QSqlQuery>
#include <QStringList>

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::getPlacedTransactionsByTypes(const QList<int>& types)
{
    if (!m_initialized || types.isEmpty()) {
        return {};
    }
    QStringList placeholders;
    for (qsizetype index = 0; index < types.size(); ++index) {
        placeholders.append(QStringLiteral("?"));
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT t.data, %1 FROM %2 WHERE t.type IN (%3)")
                      .arg(LedgerPosition::columns(), LedgerPosition::fromClause(),
                          placeholders.join(QLatin1Char(','))));
    for (const int type : types) {
        query.addBindValue(type);
    }
    return placedTransactions(query, "[BlockchainStorage] Failed to read transactions for derived state:");
}

bool BlockchainStorage::isAdministratorAt(const QString& userId, const LedgerPosition& before)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    return isAdministratorAtLocked(userId, before);
}
