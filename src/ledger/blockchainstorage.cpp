#include "ledger/blockchainstorage.h"

#include "core/blockchainvalidator.h"
#include "core/securesettingsmanager.h"
#include "ledger/backgroundchecks.h"
#include "ledger/chainsync.h"
#include "ledger/consensusledger.h"
#include "ledger/ledgerfileswap.h"
#include "ledger/proofofauthority.h"
#include "ledger/zirovablock.h"
#include "network/ledgernetwork.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSqlQuery>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

#include <algorithm>

namespace {

constexpr int s_syncIntervalMs = 30000;
constexpr int s_cleanupIntervalMs = 300000;
// Beyond this many, accepted transactions wait in the ledger's table until the pool drains.
constexpr int s_pendingPoolCapacity = 10000;
// No signer holds more than a twentieth of the pool, waiting and pooled: far more than a person
// makes between two blocks, and an account that floods the node leaves the rest to others.
constexpr int s_pendingSignerShare = s_pendingPoolCapacity / 20;

} // namespace

BlockchainStorage::BlockchainStorage(QObject* parent, const QString& connectionName)
    : QObject(parent)
    , m_ledgerDatabase(
          this, connectionName.isEmpty() ? QString::fromLatin1(DEFAULT_CONNECTION_NAME) : connectionName)
    , m_databaseMutex(m_ledgerDatabase.mutex())
    , m_pendingPool(s_pendingPoolCapacity, s_pendingSignerShare)
    , m_administratorGrants(m_ledgerDatabase)
    , m_validatorRegistry(m_ledgerDatabase)
{
    createConsensus();
    m_syncedChain = makeSyncedChain();
    m_chainSync = std::make_unique<ChainSync>(*m_syncedChain, this);

    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(s_syncIntervalMs);
    connect(m_syncTimer, &QTimer::timeout, this, &BlockchainStorage::performPeriodicSync);

    m_cleanupTimer = new QTimer(this);
    m_cleanupTimer->setInterval(s_cleanupIntervalMs);
    connect(m_cleanupTimer, &QTimer::timeout, this, &BlockchainStorage::cleanupOldCache);

    // A network's operators may cut blocks more often than every five minutes (a small group
    // that wants its changes seen at once, or a test network): a plain setting, with bounds so
    // that a typing slip neither floods the network with blocks nor stops them for hours.
    bool isNumber = false;
    const qlonglong configured
        = QSettings().value(QStringLiteral("ledger/blockIntervalMs"), m_blockInterval).toLongLong(&isNumber);
    if (isNumber) {
        m_blockInterval = int(std::clamp<qlonglong>(configured, MinimumBlockIntervalMs, MaximumBlockIntervalMs));
    }
    if (m_blockInterval != 300000) {
        qInfo() << "[BlockchainStorage] Block interval set to" << m_blockInterval << "ms by the settings";
    }

    m_blockTimer = new QTimer(this);
    // Named, so that a test can let a block interval pass without waiting five minutes.
    m_blockTimer->setObjectName(QStringLiteral("blockTimer"));
    m_blockTimer->setSingleShot(true);
    m_blockTimer->setInterval(m_blockInterval);
    connect(m_blockTimer, &QTimer::timeout, this, &BlockchainStorage::processPendingTransactions);
}

BlockchainStorage::~BlockchainStorage()
{
    // Before anything is taken apart: workers reading the store finish with it (a repair or
    // rebuild stops and rolls back), and no new one comes in. A worker inside may wait for a
    // call queued to the store; those are served meanwhile, on this, the store's thread.
    const bool onOwnThread = thread() == QThread::currentThread();
    // Checks started for an answer not stored yet read its blocks, which the sync owns.
    m_checksAhead.reset();
    m_readGate->close([this, onOwnThread] {
        if (onOwnThread) {
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        }
    });
    // Ends a ledger swap first: it may hold the ledger's connection.
    m_fileSwap.reset();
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

std::shared_ptr<StoreReadGate> BlockchainStorage::readGate() const
{
    return m_readGate;
}

bool BlockchainStorage::initialize(LedgerNetwork* networkManager, SecureSettingsManager* secureSettings,
    ZirovaCrypto::CryptoManager* cryptoManager)
{
    if (m_initialized) {
        qWarning() << "[BlockchainStorage] Already initialized";
        return true;
    }
    m_networkManager = networkManager;
    m_chainSync->setNetwork(networkManager);
    m_consensus->setNetwork(networkManager);
    m_secureSettings = secureSettings;
    m_cryptoManager = cryptoManager;
    delete m_blockValidator;
    m_blockValidator = cryptoManager ? new ZirovaCrypto::BlockchainValidator(cryptoManager, this) : nullptr;

    QString errorText;
    bool opened = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        opened = m_ledgerDatabase.isOpen() || openDatabase(&errorText);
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
        connect(m_networkManager, &LedgerNetwork::peerDisconnected, this,
            &BlockchainStorage::onNetworkPeerDisconnected, Qt::UniqueConnection);
        connect(m_networkManager, &LedgerNetwork::blockProposalReceived, this,
            &BlockchainStorage::onBlockProposalReceived, Qt::UniqueConnection);
        connect(m_networkManager, &LedgerNetwork::blockVoteReceived, this,
            &BlockchainStorage::onBlockVoteReceived, Qt::UniqueConnection);
        connect(m_networkManager, &LedgerNetwork::blockCommitReceived, this,
            &BlockchainStorage::onBlockCommitReceived, Qt::UniqueConnection);
        connect(m_networkManager, &LedgerNetwork::validatorUpdateReceived, this,
            &BlockchainStorage::onValidatorUpdateReceived, Qt::UniqueConnection);
        qDebug() << "[BlockchainStorage] Connected PoA consensus signals";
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

bool BlockchainStorage::prepareOpenedLedger(bool processPendingAtOnce)
{
    if (!processGenesisBlock()) {
        return false;
    }
    // Also a ledger whose first start ended before the founder was seeded.
    if (createdFreshDatabase() || holdsOnlyGenesis()) {
        seedFounder();
    }
    m_initialized = true;
    reloadPendingTransactionsFromDatabase(processPendingAtOnce);
    return true;
}

bool BlockchainStorage::isInitialized() const
{
    return m_initialized;
}

void BlockchainStorage::setDatabasePath(const QString& path)
{
    if (m_ledgerDatabase.isOpen()) {
        qWarning() << "[BlockchainStorage] Database path not changed: the ledger is open at"
                   << m_ledgerDatabase.path();
        return;
    }
    m_ledgerDatabase.setPath(path);
}

QString BlockchainStorage::databasePath() const
{
    return m_ledgerDatabase.path();
}

int BlockchainStorage::schemaVersion()
{
    if (!m_initialized) {
        return 0;
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    return query.exec(QStringLiteral("PRAGMA user_version")) && query.next() ? query.value(0).toInt() : 0;
}

QString BlockchainStorage::connectionName() const
{
    return m_ledgerDatabase.connectionName();
}

void BlockchainStorage::setStarterDatabasePath(const QString& path)
{
    m_ledgerDatabase.setStarterPath(path);
}

QString BlockchainStorage::starterDatabasePath() const
{
    return m_ledgerDatabase.starterPath();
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
    return m_ledgerDatabase.createdFresh();
}

QSqlDatabase BlockchainStorage::database() const
{
    return m_ledgerDatabase.connection();
}

bool BlockchainStorage::openDatabase(QString* errorText)
{
    return m_ledgerDatabase.open(errorText);
}

void BlockchainStorage::closeDatabase()
{
    m_ledgerDatabase.close();
}

bool BlockchainStorage::runRowUpdateLocked(
    const QString& sql, const QVariantList& values, const char* failureText)
{
    return m_ledgerDatabase.runRowUpdate(sql, values, failureText);
}

PreparedStatements* BlockchainStorage::preparedStatements()
{
    return m_ledgerDatabase.statements();
}

void BlockchainStorage::noteCommittedWrites(int rows)
{
    m_ledgerDatabase.noteCommittedWrites(rows);
}
