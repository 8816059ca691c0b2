/*
 * Runs SQL over a named SQLite connection that lives as long as the object. The object stores just
 * the name, and each method looks the connection up for its own short-lived query, so no handle is
 * left when the destructor removes it.
 */
#include "sqltestconnection.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

int s_connectionCounter = 0;

} // namespace

SqlTestConnection::SqlTestConnection(const QString& path, const QString& connectOptions)
    : m_name(QStringLiteral("sql_test_%1").arg(++s_connectionCounter))
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    database.setDatabaseName(path);
    // Connect options take effect on opening, so they are set before open().
    database.setConnectOptions(connectOptions);
    // A failed open leaves the object usable but without a database: exec() then returns false and
    // the readers return empty results.
    if (!database.open()) {
        qWarning() << "SqlTestConnection: cannot open" << path << database.lastError().text();
    }
}

SqlTestConnection::~SqlTestConnection()
{
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

bool SqlTestConnection::exec(const QString& statement, const QVariantList& values) const
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.prepare(statement);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        qWarning() << "SqlTestConnection:" << statement << query.lastError().text();
        return false;
    }
    return true;
}

QVariant SqlTestConnection::scalar(const QString& statement) const
{
    const QVariantList values = row(statement);
    return values.isEmpty() ? QVariant() : values.first();
}

QVariantList SqlTestConnection::row(const QString& statement) const
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    QVariantList values;
    // A failing statement and a result without rows both give an empty list, with no warning,
    // unlike exec().
    if (query.exec(statement) && query.next()) {
        for (int column = 0; column < query.record().count(); ++column) {
            values.append(query.value(column));
        }
    }
    return values;
}

QStringList SqlTestConnection::rows(const QString& statement) const
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    QStringList rows;
    if (!query.exec(statement)) {
        return rows;
    }
    while (query.next()) {
        QStringList values;
        for (int column = 0; column < query.record().count(); ++column) {
            values.append(query.value(column).toString());
        }
        // The row (1, NULL, 'abc') becomes "1||abc", so NULL and an empty string look alike here.
        rows.append(values.join(QLatin1Char('|')));
    }
    return rows;
}
