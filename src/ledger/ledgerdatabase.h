#pragma once

#include "ledger/preparedstatements.h"
#include "ledger/walcheckpointer.h"

#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <atomic>

class QObject;
class QThread;

// The ledger's SQLite file as every part of the ledger reaches it: one mutex that every
// statement runs under, the connection of the calling thread (the owner's own connection on
// the owner's thread, one of its own on any other thread), the statements the owner's
// connection keeps prepared, and the background checkpoint of the write-ahead log.
//
// The ledger's concerns (pool, sync, validators, consensus, derived tables) are each handed
// this object rather than the store, so each can be read and tested on its own.
class LedgerDatabase
{
public:
    LedgerDatabase(const QObject* owner, const QString& connectionName);
    ~LedgerDatabase();
    LedgerDatabase(const LedgerDatabase&) = delete;
    LedgerDatabase& operator=(const LedgerDatabase&) = delete;

    // Reads map the ledger file (up to this size) instead of copying each page into a buffer
    // of SQLite's page cache: a rebuild that reads a long history in a process that has just
    // started spent much of its read taking fresh memory for those buffers. Only address
    // space; writes still go through the file. The cost: should another program cut the file
    // short while it is open, a read of the lost part ends the process instead of failing.
    static constexpr qint64 MappedBytes = 1024LL * 1024 * 1024;

    // Guards every statement on every connection; where two ledger mutexes are held this one
    // is taken first. Not recursive.
    QMutex& mutex() const { return m_mutex; }

    // The connection of the calling thread. Call with mutex() held.
    QSqlDatabase connection() const;
    // The kept statements of the owner's connection on the owner's thread; null on other
    // threads, whose connections prepare each query for its one use. Mutex held.
    PreparedStatements* statements();
    // One statement without bound values (savepoints, pragmas). Mutex held.
    bool exec(const QString& statement, QString* errorText = nullptr);
    // One bound row change; true only when it changed a row. A failure is logged after
    // failureText. Mutex held.
    bool runRowUpdate(const QString& sql, const QVariantList& values, const char* failureText);

    bool isOpen() const { return m_database.isOpen(); }
    QString connectionName() const { return m_connectionName; }
    // The file; set before open() to use another file than the default "blockchain.db" in
    // the ledger data folder.
    void setPath(const QString& path) { m_path = path; }
    QString path() const;
    // The ledger a new node starts from when it has none yet.
    void setStarterPath(const QString& path) { m_starterPath = path; }
    QString starterPath() const;

    // Opens (creating from the starter ledger, or migrating) the file. No lock is taken: the
    // caller holds mutex(), or no other thread can reach the ledger yet. A failed open
    // leaves the file as it was.
    bool open(QString* errorText);
    // The same for a file that prepareFile() accepted a moment ago and that nothing has
    // touched since (a fresh ledger made beside this one): its schema is not read again,
    // only its version, so a swap on the owner's thread stays short. A file of another
    // version gets the full check of open().
    bool openPrepared(QString* errorText);
    void close();
    // A swap of the file under the open ledger (LedgerFileSwap) runs on another thread, so
    // the owner's thread never waits on the files. handOver() (owner's thread, mutex held)
    // closes the kept statements and the other threads' connections and lets go of the
    // owner's connection; until the swapping thread opens one and calls returnToOwner(), the
    // ledger has no connection and every statement fails. closeHandedOver() (the swapping
    // thread, mutex held) takes that connection and closes it for good once no background
    // checkpoint is left on the file, so that the file can be set aside.
    void handOver();
    void closeHandedOver();
    void returnToOwner();
    // Checks (upgrading where needed) the schema of a closed ledger file through a
    // connection of the calling thread, any thread, and puts the file in write-ahead-log
    // mode; false, with the reason, when the file is no ledger this version can use or
    // cannot keep a write-ahead log.
    static bool prepareFile(const QString& path, QString* errorText);
    // The last open created a new, empty ledger file (no starter ledger was there to copy).
    bool createdFresh() const { return m_createdFresh; }

    // Counts committed rows; every so many, the write-ahead log is checkpointed in the
    // background, so it seldom grows to where a commit must copy it back itself.
    void noteCommittedWrites(int rows);
    void requestCheckpoint();
    // At the end of a long run of writes (a catch-up): copies the whole log into the file in
    // the background and empties the log file.
    void requestLogTruncation();
    // After a commit made with the automatic checkpoint off: when the log has grown past its
    // bound, copies all of it into the file on the calling connection, so that the next write
    // starts the log over (in the same file, or an emptied one once the file has grown far
    // past the bound). True when it did. Mutex held.
    bool restartLogIfOutgrown();
    // Another bound than the default 256 MB.
    void setLogRestartBytes(qint64 bytes) { m_logRestartBytes = bytes; }

    static QString defaultPath();

private:
    bool onOwnerThread() const;
    void closeKeptStatementsAndThreadConnections();
    bool seedFromStarter();
    bool openFile(QString* errorText, bool schemaPrepared);

    const QObject* m_owner;
    QString m_connectionName;
    QString m_path;
    QString m_starterPath;
    QSqlDatabase m_database;
    // The owner's connection between handOver() and closeHandedOver().
    QSqlDatabase m_handedOver;
    mutable QMutex m_mutex;
    bool m_createdFresh = false;
    // Connections made by connection() for other threads; guarded by m_mutex.
    mutable QSet<QString> m_threadConnectionNames;
    // Those of m_database, kept across calls; guarded by m_mutex, emptied by close().
    PreparedStatements m_statements;
    WalCheckpointer m_checkpointer;
    std::atomic<int> m_writesSinceCheckpoint { 0 };
    qint64 m_logRestartBytes;
    // The log file's size at the last restart that kept the file; 0 when none did.
    qint64 m_restartedLogBytes = 0;
};
