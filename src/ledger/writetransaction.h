#pragma once

#include <QSqlDatabase>
#include <QString>

// A unit of writes on one ledger connection that holds the file's write lock before it reads
// anything. SQLite's plain BEGIN (and a SAVEPOINT outside a transaction, or Qt SQL's
// transaction()) starts as a reader and asks for the write lock only at its first write; a
// reader cannot wait for that lock (its snapshot could go stale), so when another connection
// holds it at that moment (a checkpoint that empties the write-ahead log, another writer) the
// write fails at once with "database is locked". A unit that opens the transaction begins it
// with BEGIN IMMEDIATE, which waits out the busy timeout like any first statement, and ends it
// whole; inside a transaction already open it is a savepoint of that transaction.
class WriteTransaction
{
public:
    // The name is the savepoint's (when nested): distinct from the names of units it may be
    // nested in.
    explicit WriteTransaction(const QString& name);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    // Every statement of the unit runs on the connection given here, under the lock that
    // guards that connection; a unit begun is always ended by commit() or rollback(). False
    // with errorText when the write lock or the savepoint cannot be had.
    bool begin(const QSqlDatabase& database, QString* errorText = nullptr);
    // Keeps the unit's writes: commits the transaction this unit opened, or releases its
    // savepoint. On failure the unit is rolled back and false returned.
    bool commit(QString* errorText = nullptr);
    // Takes back every write since begin().
    void rollback();

    bool isActive() const { return m_active; }
    // Whether the connection has a transaction open (false in autocommit mode).
    static bool inTransaction(const QSqlDatabase& database);

private:
    bool exec(const QString& statement, QString* errorText);

    QSqlDatabase m_database;
    QString m_name;
    bool m_active = false;
    bool m_opened = false; // began the connection's transaction, so ends it too
};
