#include "ledger/preparedquery.h"

#include "ledger/preparedstatements.h"

PreparedQuery::PreparedQuery(
    PreparedStatements* statements, const QSqlDatabase& database, const QString& statement)
    : m_statements(statements)
    , m_statement(statement)
    , m_query(statements ? statements->take(database, statement) : QSqlQuery(database))
{
    if (!m_statements) {
        m_query.prepare(statement);
    }
}

PreparedQuery::~PreparedQuery()
{
    if (m_statements) {
        m_statements->giveBack(m_statement, std::move(m_query));
    }
}
