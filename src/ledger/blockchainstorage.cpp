#include "ledger/blockchainstorage.h"

#include "core/blockchainvalidator.h"
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "ledger/ledgerschema.h"
#include "ledger/threadconnections.h"
#include "ledger/zirovablock.h"
#include "network/ledgernetwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

namespace {

const QString s_databaseFileName = QStringLiteral("blockchain.db");
const QString s_starterFileName = QStringLiteral("starter_blockchain.db");

// Long enough to ride out another connection's checkpoint, short enough that a file held
// by another program is reported instead of freezing start-up.
const QString s_connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000");

constexpr int s_syncIntervalMs = 30000;
constexpr int s_cleanupIntervalMs = 300000;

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

// Settings every connection of the store runs with. Foreign keys stay off: the ledger
// accepts a block whose parent has not arrived yet.
bool applyConnectionPragmas(const QSqlDatabase& database, QString* errorText)
{
    return runPragma(database, QStringLiteral("PRAGMA synchronous=NORMAL"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA cache_size=10000"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA temp_store=MEMORY"), errorText)
        && runPragma(database, QStringLiteral("PRAGMA foreign_keys=OFF"), errorText);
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

BlockchainStorage::BlockchainStorage(QObject* parent, const QString& connectionName)
    : QObject(parent)
    , m_connectionName(
          connectionName.isEmpty() ? QString::fromLatin1(DEFAULT_CONNECTION_NAME) : connectionName)
{
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(s_syncIntervalMs);
    connect(m_syncTimer, &QTimer::timeout, this, &BlockchainStorage::performPeriodicSync);

    m_cleanupTimer = new QTimer(this);
    m_cleanupTimer->setInterval(s_cleanupIntervalMs);
    connect(m_cleanupTimer, &QTimer::timeout, this, &BlockchainStorage::cleanupOldCache);

    m_blockTimer = new QTimer(this);
    m_blockTimer->setSingleShot(true);
    m_blockTimer->setInterval(m_blockInterval);
    connect(m_blockTimer, &QTimer::timeout, this, &BlockchainStorage::processPendingTransactions);
}

BlockchainStorage::~BlockchainStorage()
{
    stopSynchronization();
    m_blockTimer->stop();
    {
        QMutexLocker locker(&m_databaseMutex);
        closeDatabase();
    }
    qDeleteAll(m_blockCache);
    m_blockCache.clear();
    QMutexLocker locker(&m_receivedBlocksMutex);
    qDeleteAll(m_receivedBlocks);
    m_receivedBlocks.clear();
}

bool BlockchainStorage::initialize(LedgerNetwork* networkManager, SecureSettingsManager* secureSettings,
    ZirovaCrypto::CryptoManager* cryptoManager)
{
    if (m_initialized) {
        qWarning() << "[BlockchainStorage] Already initialized";
        return true;
    }
    m_networkManager = networkManager;
    m_secureSettings = secureSettings;
    m_cryptoManager = cryptoManager;
    delete m_blockValidator;
    m_blockValidator = cryptoManager ? new ZirovaCrypto::BlockchainValidator(cryptoManager, this) : nullptr;

    QString errorText;
    bool opened = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        opened = m_database.isOpen() || openDatabase(&errorText);
    }
    if (!opened) {
        qCritical() << "[BlockchainStorage] Failed to open database:" << errorText;
        Q_EMIT databaseError(QStringLiteral("open_database"), errorText);
        return false;
    }

    if (m_networkManager) {
        connect(m_networkManager, &LedgerNetwork::messageReceived, this,
            &BlockchainStorage::onNetworkMessageReceived, Qt::UniqueConnection);
        connect(m_networkManager, &LedgerNetwork::peerConnected, this,
            &BlockchainStorage::onNetworkPeerConnected, Qt::UniqueConnection);
    }

    if (!prepareOpenedLedger()) {
        qCritical() << "[BlockchainStorage] Failed to process genesis block";
        // A ledger this node cannot use is let go, and peers' messages no longer reach it, so
        // that nothing writes to it and a later attempt opens and checks it afresh.
        if (m_networkManager) {
            disconnect(m_networkManager, nullptr, this, nullptr);
        }
        QMutexLocker locker(&m_databaseMutex);
        closeDatabase();
        return false;
    }
    startSynchronization();
    return true;
}

bool BlockchainStorage::prepareOpenedLedger()
{
    if (!processGenesisBlock()) {
        return false;
    }
    // Also a ledger whose first start ended before the founder was seeded.
    if (createdFreshDatabase() || holdsOnlyGenesis()) {
        seedFounder();
    }
    m_initialized = true;
    reloadPendingTransactionsFromDatabase();
    return true;
}

bool BlockchainStorage::isInitialized() const
{
    return m_initialized;
}

void BlockchainStorage::setDatabasePath(const QString& path)
{
    if (m_database.isOpen()) {
        qWarning() << "[BlockchainStorage] Database path not changed: the ledger is open at"
                   << m_databasePath;
        return;
    }
    m_databasePath = path;
}

QString BlockchainStorage::databasePath() const
{
    return m_databasePath.isEmpty() ? defaultDatabasePath() : m_databasePath;
}

QString BlockchainStorage::defaultDatabasePath()
{
    const QString directory = DataPathManager::instance()
        ? DataPathManager::instance()->path(DataPathManager::BlockchainData)
        : DataPathManager::defaultPathFor(DataPathManager::BlockchainData);
    return QDir(directory).filePath(s_databaseFileName);
}

QString BlockchainStorage::connectionName() const
{
    return m_connectionName;
}

void BlockchainStorage::setStarterDatabasePath(const QString& path)
{
    m_starterDatabasePath = path;
}

QString BlockchainStorage::starterDatabasePath() const
{
    if (!m_starterDatabasePath.isEmpty()) {
        return m_starterDatabasePath;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(s_starterFileName);
}

void BlockchainStorage::setLocalUserId(const QString& userId)
{
    m_localUserId = userId;
}

QString BlockchainStorage::localUserId() const
{
    return m_localUserId;
}

bool BlockchainStorage::createdFreshDatabase() const
{
    return m_createdFreshDatabase;
}

QSqlDatabase BlockchainStorage::database() const
{
    if (QThread::currentThread() == thread() || m_databasePath.isEmpty() || !m_database.isOpen()) {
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
    connection.setDatabaseName(m_databasePath);
    connection.setConnectOptions(s_connectOptions);
    QString errorText;
    if (!connection.open() || !applyConnectionPragmas(connection, &errorText)) {
        qWarning() << "[BlockchainStorage] Cannot open a connection for thread" << name
                   << (errorText.isEmpty() ? connection.lastError().text() : errorText);
    }
    threadConnections.remember(name);
    m_threadConnectionNames.insert(name);
    return connection;
}

bool BlockchainStorage::openDatabase(QString* errorText)
{
    auto fail = [&](const QString& text) {
        if (errorText) {
            *errorText = text;
        }
        closeDatabase();
        return false;
    };

    m_databasePath = databasePath();
    const QString folder = QFileInfo(m_databasePath).absolutePath();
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

    const bool existed = QFileInfo::exists(m_databasePath);
    const bool seeded = !existed && seedFromStarterDatabase();
    m_createdFreshDatabase = !existed && !seeded;

    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setDatabaseName(m_databasePath);
    m_database.setConnectOptions(s_connectOptions);
    if (!m_database.open()) {
        return fail(QStringLiteral("Cannot open %1: %2").arg(m_databasePath, m_database.lastError().text()));
    }

    // Nothing may write to the file (the journal mode included) before it is known to be a
    // ledger this version can use.
    QString problem;
    {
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
    qInfo() << "[BlockchainStorage] Ledger database open:" << m_databasePath << "schema version"
            << LedgerSchema::CURRENT_VERSION;
    return true;
}

bool BlockchainStorage::runRowUpdateLocked(
    const QString& sql, const QVariantList& values, const char* failureText)
{
    QSqlQuery query(database());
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

void BlockchainStorage::closeDatabase()
{
    m_preparedStatements.clear();
    for (const QString& name : std::as_const(m_threadConnectionNames)) {
        QSqlDatabase::removeDatabase(name);
    }
    m_threadConnectionNames.clear();
    // Only a connection this store added is removed: a store refused for a name already in
    // use must not take the other store's connection with it.
    if (!m_database.isValid()) {
        return;
    }
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// The first start of a node takes the ledger it ships with (genesis block and founder) so
// it need not wait for peers. The copy lands under a temporary name and is checked there: a
// half-copied or unusable file never takes the ledger's place, and the node then starts
// with a new ledger instead.
bool BlockchainStorage::seedFromStarterDatabase()
{
    const QString starter = starterDatabasePath();
    if (!QFileInfo::exists(starter)) {
        return false;
    }
    qInfo() << "[BlockchainStorage] Seeding ledger from starter database";
    const QString partial = m_databasePath + QStringLiteral(".seeding");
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

    if (!problem.isEmpty() || !QFile::rename(partial, m_databasePath)) {
        qWarning() << "[BlockchainStorage] Starter database not used:"
                   << (problem.isEmpty() ? QStringLiteral("the copy could not be moved into place")
                                         : problem);
        QFile::remove(partial);
        return false;
    }
    return true;
}
