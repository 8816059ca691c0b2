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
    if (m_opened && !exec(QStringLiteral("BEGIN IMMEDIATE"), errorText)) {
        m_opened = false;
        return false;
    }
    if (!exec(QStringLiteral("SAVEPOINT %1").arg(m_name), errorText)) {
        if (m_opened) {
            exec(QStringLiteral("ROLLBACK"), nullptr);
            m_opened = false;
        }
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
    if (!exec(QStringLiteral("RELEASE %1").arg(m_name), errorText)
        || (m_opened && !exec(QStringLiteral("COMMIT"), errorText))) {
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
    // After a failed RELEASE or COMMIT the savepoint may be gone already; what is left of
    // the transaction this unit opened is rolled back whole.
    exec(QStringLiteral("ROLLBACK TO %1").arg(m_name), nullptr);
    exec(QStringLiteral("RELEASE %1").arg(m_name), nullptr);
    if (m_opened && inTransaction(m_database)) {
        exec(QStringLiteral("ROLLBACK"), nullptr);
    }
    m_active = false;
    m_opened = false;
}
