#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

class PreparedStatements;

// One use of a prepared statement: taken from the connection's kept statements (or
// prepared afresh when there are none to take from) and given back, reset, when it goes
// out of scope, so a statement never stays open across calls.
class PreparedQuery
{
public:
    // statements may be null: the query is then prepared for this use alone.
    PreparedQuery(PreparedStatements* statements, const QSqlDatabase& database, const QString& statement);
    ~PreparedQuery();
    PreparedQuery(const PreparedQuery&) = delete;
    PreparedQuery& operator=(const PreparedQuery&) = delete;

    QSqlQuery& query() { return m_query; }
    QSqlQuery* operator->() { return &m_query; }

    // Binds value to the index-th ? of the statement (from 0). Cheaper than addBindValue
    // on a statement run once per row.
    void bind(int index, const QVariant& value);

    // count bind marks for an IN list: "?,?,?".
    static QString bindMarks(qsizetype count);

private:
    PreparedStatements* m_statements;
    QString m_statement;
    QSqlQuery m_query;
    bool m_namedMarks;
};
