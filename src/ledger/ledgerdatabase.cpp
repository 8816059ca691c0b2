#include "ledger/ledgerdatabase.h"

#include "core/datapathmanager.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/ledgerschema.h"
#include "ledger/preparedquery.h"
#include "ledger/threadconnections.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <algorithm>

namespace {

const QString s_databaseFileName = QStringLiteral("blockchain.db");
const QString s_starterFileName = QStringLiteral("starter_blockchain.db");

// Long enough to ride out another connection's checkpoint, short enough that a file held
// by another program is reported instead of freezing start-up.
const QString s_connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000");

// A transaction row stored in a small commit adds three to five log pages (its table page and
// its share of the id and the other indexes); this many stay below the log size at which a
// commit checkpoints by itself on the writing thread (s_autoCheckpointPages). Every
// checkpoint opens a connection, copies pages and syncs the file, and the index pages that
// several commits rewrote are copied once: fewer, larger checkpoints cost less per row.
constexpr int s_writesPerCheckpoint = 1024;
// About 16 MB of log: the background checkpoints come first, this one only when they fall behind.
constexpr int s_autoCheckpointPages = 4000;
// The log starts over from its beginning only at a write that finds every page of it copied
// into the file, and a background checkpoint seldom ends between one large commit and the
// next: a log written that way keeps growing. Past this size the writer copies the rest
// itself and starts the log over (restartLogIfOutgrown). Large, so that it seldom waits for that.
constexpr qint64 s_defaultLogRestartBytes = 256LL * 1024 * 1024;

bool runPragma(const QSqlDatabase& database, const QString& pragma, QString* errorText)
{
    QSqlQuery query(database);
    if (!query.exec(pragma)) {
        if (errorText) {
            *errorText = QStringLiteral("%1 failed: %2").arg(pragma, query.lastError().text());
        }
        return false;
    }
    return true;
}

// Settings every connection of the ledger runs with. Foreign keys stay off: the ledger
// accepts a block whose parent has not arrived yet.
bool applyConnectionPragmas(const QSqlDatabase& database, QString* errorText)
{
    return runPragma(database, QStringLiteral("PRAGMA synchronous=NORMAL"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA cache_size=10000"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA mmap_size=%1").arg(LedgerDatabase::MappedBytes), errorText)
        && runPragma(database, QStringLiteral("PRAGMA temp_store=MEMORY"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(s_autoCheckpointPages), errorText)
        && runPragma(database, QStringLiteral("PRAGMA foreign_keys=OFF"), errorText);
}

// The schema version a ledger file records; -1 when it cannot be read.
int storedVersion(const QSqlDatabase& database)
{
    QSqlQuery query(database);
    return query.exec(QStringLiteral("PRAGMA user_version")) && query.next() ? query.value(0).toInt() : -1;
}

bool enableWriteAheadLog(const QSqlDatabase& database, QString* errorText)
{
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !query.next()) {
        *errorText = QStringLiteral("PRAGMA journal_mode=WAL failed: %1").arg(query.lastError().text());
        return false;
    }
    const QString mode = query.value(0).toString();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        // Some file systems cannot share memory for the log; the ledger still works, with
        // readers waiting for the writer.
        qWarning() << "[BlockchainStorage] Write-ahead log not available; journal mode is" << mode;
    }
    return true;
}

} // namespace

LedgerDatabase::LedgerDatabase(const QObject* owner, const QString& connectionName)
    : m_owner(owner)
    , m_connectionName(connectionName)
    , m_logRestartBytes(s_defaultLogRestartBytes)
{ }

LedgerDatabase::~LedgerDatabase()
{
    QMutexLocker locker(&m_mutex);
    close();
}

bool LedgerDatabase::onOwnerThread() const
{
    return QThread::currentThread() == m_owner->thread();
}

QString LedgerDatabase::path() const
{
    return m_path.isEmpty() ? defaultPath() : m_path;
}

QString LedgerDatabase::defaultPath()
{
    const QString directory = DataPathManager::instance()
        ? DataPathManager::instance()->path(DataPathManager::BlockchainData)
        : DataPathManager::defaultPathFor(DataPathManager::BlockchainData);
    return QDir(directory).filePath(s_databaseFileName);
}

QString LedgerDatabase::starterPath() const
{
    if (!m_starterPath.isEmpty()) {
        return m_starterPath;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(s_starterFileName);
}

QSqlDatabase LedgerDatabase::connection() const
{
    if (onOwnerThread() || m_path.isEmpty() || !m_database.isOpen()) {
        return m_database;
    }
    // Qt lets a connection be used only by the thread that made it, so reads from worker
    // threads get their own connection to the same file; WAL lets them read alongside.
    ThreadConnections& threadConnections = ThreadConnections::ofCurrentThread();
    const QString name = threadConnections.nameFor(m_connectionName);
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase existing = QSqlDatabase::database(name, false);
        if (existing.isValid() && existing.isOpen()) {
            return existing;
        }
        // One whose open failed earlier: try afresh.
        existing = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    // Forget the connections that went with their threads.
    m_threadConnectionNames.removeIf([](const QString& known) { return !QSqlDatabase::contains(known); });
    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    connection.setDatabaseName(m_path);
    connection.setConnectOptions(s_connectOptions);
    QString errorText;
    if (!connection.open() || !applyConnectionPragmas(connection, &errorText)) {
        qWarning() << "[BlockchainStorage] Cannot open a connection for thread" << name
                   << (errorText.isEmpty() ? connection.lastError().text() : errorText);
    } else {
        BlockTransactionOrder::attachCache(connection, m_path);
    }
    threadConnections.remember(name);
    m_threadConnectionNames.insert(name);
    return connection;
}

PreparedStatements* LedgerDatabase::statements()
{
    // Other threads read through connections of their own, which these queries are not for.
    return onOwnerThread() ? &m_statements : nullptr;
}

bool LedgerDatabase::exec(const QString& statement, QString* errorText)
{
    PreparedQuery query(statements(), connection(), statement);
    if (!query->exec()) {
        if (errorText) {
            *errorText = query->lastError().text();
        }
        return false;
    }
    return true;
}

bool LedgerDatabase::runRowUpdate(const QString& sql, const QVariantList& values, const char* failureText)
{
    QSqlQuery query(connection());
    query.prepare(sql);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        qWarning() << failureText << query.lastError().text();
        return false;
    }
    // An unknown key changes nothing and is no success.
    return query.numRowsAffected() > 0;
}

void LedgerDatabase::noteCommittedWrites(int rows)
{
    if (m_writesSinceCheckpoint.fetch_add(rows) + rows >= s_writesPerCheckpoint) {
        m_writesSinceCheckpoint = 0;
        requestCheckpoint();
    }
}

bool LedgerDatabase::restartLogIfOutgrown()
{
    if (m_path.isEmpty()) {
        return false;
    }
    const qint64 logBytes = QFileInfo(m_path + QStringLiteral("-wal")).size();
    // A restarted log keeps its file and is written again from the start, so only growth
    // past the size it was restarted at says it has outgrown its bound again.
    if (logBytes <= std::max(m_logRestartBytes, m_restartedLogBytes)) {
        return false;
    }
    // Writing over pages the file already has costs less than growing it again, and leaves
    // the disk's blocks in place; cutting the file back frees them, which takes longer than
    // the copy itself. Each restart can leave the file one commit longer, so once it has
    // grown half again past its bound it is cut back.
    const bool truncate = logBytes > m_logRestartBytes + m_logRestartBytes / 2;
    // Copies what is left; the next write starts the log over. A background checkpoint under
    // way makes it give up at once, readers still on older pages after the busy timeout; the
    // next call tries again.
    QSqlQuery query(connection());
    if (!query.exec(truncate ? QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")
                             : QStringLiteral("PRAGMA wal_checkpoint(RESTART)"))
        || !query.next()) {
        qWarning() << "[BlockchainStorage] Checkpoint of an outgrown write-ahead log failed:"
                   << query.lastError().text();
        return false;
    }
    if (query.value(0).toInt() != 0) {
        return false;
    }
    m_restartedLogBytes = truncate ? 0 : logBytes;
    return true;
}

void LedgerDatabase::requestCheckpoint()
{
    m_checkpointer.request(m_path);
}

void LedgerDatabase::requestLogTruncation()
{
    m_checkpointer.request(m_path, WalCheckpointer::Mode::Truncate);
}

bool LedgerDatabase::open(QString* errorText)
{
    return openFile(errorText, false);
}

bool LedgerDatabase::openPrepared(QString* errorText)
{
    return openFile(errorText, true);
}

bool LedgerDatabase::prepareFile(const QString& path, QString* errorText)
{
    const QString name = QStringLiteral("LedgerPrepare_%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    QString problem;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        database.setConnectOptions(s_connectOptions);
        if (!database.open()) {
            problem = QStringLiteral("Cannot open %1: %2").arg(path, database.lastError().text());
        } else {
            LedgerSchema schema(database);
            if (!schema.check() || !schema.apply()) {
                problem = schema.errorText();
            } else {
                QSqlQuery mode(database);
                if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next()
                    || mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
                    problem = QStringLiteral("%1 cannot keep a write-ahead log: %2")
                                  .arg(path, mode.lastError().text());
                }
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!problem.isEmpty() && errorText) {
        *errorText = problem;
    }
    return problem.isEmpty();
}

bool LedgerDatabase::openFile(QString* errorText, bool schemaPrepared)
{
    auto fail = [&](const QString& text) {
        if (errorText) {
            *errorText = text;
        }
        close();
        return false;
    };

    m_path = path();
    m_restartedLogBytes = 0;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        return fail(QStringLiteral("Cannot create the ledger folder %1").arg(folder));
    }
    if (QSqlDatabase::contains(m_connectionName)) {
        if (errorText) {
            *errorText
                = QStringLiteral("Database connection name %1 is already in use").arg(m_connectionName);
        }
        return false;
    }

    const bool existed = QFileInfo::exists(m_path);
    const bool seeded = !existed && seedFromStarter();
    m_createdFresh = !existed && !seeded;

    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setDatabaseName(m_path);
    m_database.setConnectOptions(s_connectOptions);
    if (!m_database.open()) {
        return fail(QStringLiteral("Cannot open %1: %2").arg(m_path, m_database.lastError().text()));
    }

    // Nothing may write to the file (the journal mode included) before it is known to be a
    // ledger this version can use.
    QString problem;
    if (schemaPrepared && storedVersion(m_database) == LedgerSchema::CURRENT_VERSION) {
        // prepareFile() checked this file's tables and set its journal mode. The schema is
        // read here all the same, on the opening thread (a swap opens on the file thread), so
        // that the first statement on the owner's thread need not parse every definition.
        if (applyConnectionPragmas(m_database, &problem)) {
            runPragma(m_database, QStringLiteral("SELECT COUNT(*) FROM sqlite_master"), &problem);
        }
    } else {
        LedgerSchema schema(m_database);
        if (!schema.check()) {
            problem = schema.errorText();
        } else if (!enableWriteAheadLog(m_database, &problem)
            || !applyConnectionPragmas(m_database, &problem)) {
            // problem says which setting failed
        } else if (!schema.apply()) {
            problem = schema.errorText();
        }
    }
    if (!problem.isEmpty()) {
        return fail(problem);
    }
    // Only once the file is known to be a ledger of this version: the cache is of its blocks.
    BlockTransactionOrder::attachCache(m_database, m_path);
    qInfo() << "[BlockchainStorage] Ledger database open:" << m_path << "schema version"
            << LedgerSchema::CURRENT_VERSION;
    return true;
}

void LedgerDatabase::close()
{
    closeKeptStatementsAndThreadConnections();
    // Only a connection this ledger added is removed: a ledger refused for a name already in
    // use must not take the other ledger's connection with it.
    if (!m_database.isValid()) {
        return;
    }
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void LedgerDatabase::closeKeptStatementsAndThreadConnections()
{
    m_statements.clear();
    for (const QString& name : std::as_const(m_threadConnectionNames)) {
        QSqlDatabase::removeDatabase(name);
    }
    m_threadConnectionNames.clear();
}

void LedgerDatabase::handOver()
{
    closeKeptStatementsAndThreadConnections();
    m_handedOver = m_database;
    m_database = QSqlDatabase();
    // A connection belongs to the thread of its driver object (Qt SQL refuses it to any other
    // thread). A driver of no thread is taken up by the first thread that pulls it.
    if (m_handedOver.isValid()) {
        m_handedOver.driver()->moveToThread(nullptr);
    }
}

void LedgerDatabase::closeHandedOver()
{
    m_checkpointer.waitUntilIdle();
    if (!m_handedOver.isValid()) {
        return;
    }
    m_handedOver.driver()->moveToThread(QThread::currentThread());
    // The last connection to the file: closing it folds what is left of the write-ahead log
    // into the file and removes the log.
    m_handedOver.close();
    m_handedOver = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void LedgerDatabase::returnToOwner()
{
    if (m_database.isValid()) {
        m_database.driver()->moveToThread(m_owner->thread());
    }
}

// The first start of a node takes the ledger it ships with (genesis block and founder) so
// it need not wait for peers. The copy lands under a temporary name and is checked there: a
// half-copied or unusable file never takes the ledger's place, and the node then starts
// with a new ledger instead.
bool LedgerDatabase::seedFromStarter()
{
    const QString starter = starterPath();
    if (!QFileInfo::exists(starter)) {
        return false;
    }
    qInfo() << "[BlockchainStorage] Seeding ledger from starter database";
    const QString partial = m_path + QStringLiteral(".seeding");
    QFile::remove(partial);
    if (!QFile::copy(starter, partial)) {
        qWarning() << "[BlockchainStorage] Could not copy the starter database" << starter;
        QFile::remove(partial);
        return false;
    }
    QFile::setPermissions(partial, QFile::ReadOwner | QFile::WriteOwner);

    QString problem;
    const QString checkName = m_connectionName + QStringLiteral("_starter");
    {
        QSqlDatabase copy = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), checkName);
        copy.setDatabaseName(partial);
        copy.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        LedgerSchema schema(copy);
        if (!copy.open()) {
            problem = copy.lastError().text();
        } else if (!schema.check()) {
            problem = schema.errorText();
        } else if (schema.isEmpty()) {
            problem = QStringLiteral("it holds no ledger");
        }
        copy.close();
    }
    QSqlDatabase::removeDatabase(checkName);

    if (!problem.isEmpty() || !QFile::rename(partial, m_path)) {
        qWarning() << "[BlockchainStorage] Starter database not used:"
                   << (problem.isEmpty() ? QStringLiteral("the copy could not be moved into place")
                                         : problem);
        QFile::remove(partial);
        return false;
    }
    return true;
}
