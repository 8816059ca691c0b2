#include "ledger/writetransaction.h"

#include "ledger/sqlitehandle.h"

#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

WriteTransaction::WriteTransaction(const QString& name)
    : m_name(name)
{ }

bool WriteTransaction::inTransaction(const QSqlDatabase& database)
{
    sqlite3* connection = SqliteHandle::of(database);
    return connection && sqlite3_get_autocommit(connection) == 0;
}

bool WriteTransaction::exec(const QString& statement, QString* errorText)
{
    QSqlQuery query(m_database);
    if (!query.exec(statement)) {
        if (errorText) {
            *errorText = query.lastError().text();
        }
        return false;
    }
    return true;
}

bool WriteTransaction::begin(const QSqlDatabase& database, QString* errorText)
{
    if (m_active) {
        return true;
    }
    m_database = database;
    m_opened = !inTransaction(m_database);
    // A unit that opens the transaction ends it whole: a savepoint of its own would only make
    // SQLite keep a copy of every page the unit changes, for a partial rollback it never asks
    // for. A unit inside another's transaction is a savepoint of it.
    if (m_opened) {
        if (!exec(QStringLiteral("BEGIN IMMEDIATE"), errorText)) {
            m_opened = false;
            return false;
        }
    } else if (!exec(QStringLiteral("SAVEPOINT %1").arg(m_name), errorText)) {
        return false;
    }
    m_active = true;
    return true;
}

bool WriteTransaction::commit(QString* errorText)
{
    if (!m_active) {
        return false;
    }
    if (!exec(m_opened ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE %1").arg(m_name), errorText)) {
        rollback();
        return false;
    }
    m_active = false;
    m_opened = false;
    return true;
}

void WriteTransaction::rollback()
{
    if (!m_active) {
        return;
    }
    if (m_opened) {
        // After a failed COMMIT the transaction may be gone already.
        if (inTransaction(m_database)) {
            exec(QStringLiteral("ROLLBACK"), nullptr);
        }
    } else {
        exec(QStringLiteral("ROLLBACK TO %1").arg(m_name), nullptr);
        exec(QStringLiteral("RELEASE %1").arg(m_name), nullptr);
    }
    m_active = false;
    m_opened = false;
}
