#pragma once

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

// The statements one connection runs again and again, each parsed by SQLite once. A query
// is lent out prepared and given back, reset, when its user is done; a statement that is
// still lent out (a nested use of the same text) gets a fresh query of its own, so one use
// never disturbs another. Owned per connection and used on that connection's thread only.
class PreparedStatements
{
public:
    PreparedStatements() = default;
    ~PreparedStatements();
    PreparedStatements(const PreparedStatements&) = delete;
    PreparedStatements& operator=(const PreparedStatements&) = delete;

    // A query prepared for statement on database: a kept one when there is one. A statement
    // SQLite refuses comes back unprepared; its exec() then fails with the reason.
    QSqlQuery take(const QSqlDatabase& database, const QString& statement);
    // Resets the query (no rows held, no read transaction kept open) and keeps it for the
    // next take() of the same statement.
    void giveBack(const QString& statement, QSqlQuery query);
    // The same for a statement run through SQLite's own calls on connection (the handle
    // behind the Qt SQL connection): null, with errorText, when SQLite refuses it. A statement
    // given back is reset and its bindings cleared.
    sqlite3_stmt* takeSqlite(sqlite3* connection, const char* statement, QString* errorText);
    void giveBackSqlite(const char* statement, sqlite3_stmt* prepared);
    static sqlite3_stmt* prepareSqlite(sqlite3* connection, const char* statement, QString* errorText);
    // Drops every kept query: required before the connection closes (SQLite does not close a
    // connection with statements left).
    void clear();

    // Prepares statement with its ? marks named :0, :1, … in order (when it names none of
    // its own), so that a value can be bound to a mark by a name made once (markName) rather
    // than by a position, which Qt turns into a freshly formatted name on every bind. Values
    // bound by position still land where they did.
    static bool prepare(QSqlQuery& query, const QString& statement);
    // Whether prepare() names the marks of statement.
    static bool namesMarks(const QString& statement);
    // The name prepare() gives the index-th mark; null past the names made.
    static const QString* markName(int index);

private:
    QHash<QString, QSqlQuery> m_idle;
    QHash<QByteArray, sqlite3_stmt*> m_idleSqlite;
};
