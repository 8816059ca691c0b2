/*
 * Wraps one run of a statement: the constructor takes or prepares it, bind() fills its marks by
 * made name or by position, and the destructor returns it.
 */
#include "ledger/preparedquery.h"

#include "ledger/preparedstatements.h"

PreparedQuery::PreparedQuery(
    PreparedStatements* statements, const QSqlDatabase& database, const QString& statement)
    : m_statements(statements)
    , m_statement(statement)
    , m_query(statements ? statements->take(database, statement) : QSqlQuery(database))
    , m_namedMarks(PreparedStatements::namesMarks(statement))
{
    // Without kept statements nothing has prepared the query yet, and the destructor will not hand
    // it on.
    if (!m_statements) {
        PreparedStatements::prepare(m_query, statement);
    }
}

PreparedQuery::~PreparedQuery()
{
    if (m_statements) {
        // Returned under the original text, the key take() looks up, not the rewritten text with
        // named marks.
        m_statements->giveBack(m_statement, std::move(m_query));
    }
}

void PreparedQuery::bind(int index, const QVariant& value)
{
    const QString* name = m_namedMarks ? PreparedStatements::markName(index) : nullptr;
    if (name) {
        m_query.bindValue(*name, value);
    } else {
        m_query.bindValue(index, value);
    }
}

QString PreparedQuery::bindMarks(qsizetype count)
{
    QString marks;
    marks.reserve(count * 2);
    for (qsizetype index = 0; index < count; ++index) {
        marks.append(index == 0 ? QLatin1String("?") : QLatin1String(",?"));
    }
    return marks;
}
