#include "ledger/preparedstatements.h"

#include <QSqlError>

PreparedStatements::~PreparedStatements()
{
    clear();
}

QSqlQuery PreparedStatements::take(const QSqlDatabase& database, const QString& statement)
{
    auto kept = m_idle.find(statement);
    if (kept != m_idle.end()) {
        QSqlQuery query = std::move(kept.value());
        m_idle.erase(kept);
        return query;
    }
    QSqlQuery query(database);
    query.prepare(statement);
    return query;
}

void PreparedStatements::giveBack(const QString& statement, QSqlQuery query)
{
    // Only a statement SQLite took is worth keeping; a refused one is prepared (and refused)
    // again on its next use, with its error then.
    if (query.lastQuery().isEmpty() || query.lastError().isValid()) {
        return;
    }
    query.finish();
    if (!m_idle.contains(statement)) {
        m_idle.insert(statement, std::move(query));
    }
}

void PreparedStatements::clear()
{
    m_idle.clear();
}
