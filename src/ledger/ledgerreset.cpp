#include "ledger/ledgerreset.h"

#include "ledger/blockchainstorage.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/starterdatabasegenerator.h"

#include <QDebug>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <memory>

namespace {

// Folds the live ledger's write-ahead log into its file through a connection of this thread,
// so that the swap on the store's thread has next to nothing left to write.
void checkpointLiveLedger(const QString& path)
{
    const QString name = QStringLiteral("LedgerReset_%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        if (database.open()) {
            QSqlQuery checkpoint(database);
            if (!checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"))) {
                qWarning().noquote() << "[LedgerReset] Checkpoint before the reset failed:"
                                     << checkpoint.lastError().text();
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

LedgerReset::LedgerReset(BlockchainStorage* store, QObject* parent)
    : QObject(parent)
    , m_store(store)
{ }

LedgerReset::~LedgerReset() = default;

QString LedgerReset::freshLedgerPath(const QString& databasePath)
{
    return databasePath + QStringLiteral(".fresh");
}

bool LedgerReset::start()
{
    if (m_running || !m_store || !m_store->isInitialized()) {
        return false;
    }
    m_running = true;
    const QString livePath = m_store->databasePath();
    m_freshPath = freshLedgerPath(livePath);
    // What a killed earlier reset may have left; it is never the ledger in use.
    QFile::remove(m_freshPath);

    Q_EMIT progressChanged(tr("Preparing a fresh ledger..."));
    connect(m_store, &BlockchainStorage::freshLedgerSwapping, this,
        [this]() { Q_EMIT progressChanged(tr("Archiving the old ledger...")); });
    connect(m_store, &BlockchainStorage::freshLedgerAdopted, this, &LedgerReset::onAdopted);
    // A store destroyed meanwhile ends the reset with it and never answers.
    connect(m_store, &QObject::destroyed, this,
        [this]() { fail(tr("The ledger store closed before the reset could finish.")); });
    const QString freshPath = m_freshPath;
    const bool started = m_store->adoptFreshLedger(freshPath, [livePath, freshPath](QString* errorText) {
        checkpointLiveLedger(livePath);
        // The schema check and the journal mode are settled here, so opening the fresh ledger
        // in the swap has only the connection itself left to make.
        const bool ok = StarterDatabaseGenerator::generate(freshPath, errorText)
            && LedgerDatabase::prepareFile(freshPath, errorText);
        return ok;
    });
    if (!started) {
        disconnect(m_store, nullptr, this, nullptr);
        m_running = false;
        return false;
    }
    return true;
}

void LedgerReset::onAdopted(bool success, const QString& archivedPath, const QString& errorText)
{
    if (m_store) {
        disconnect(m_store, nullptr, this, nullptr);
    }
    if (!success) {
        fail(errorText);
        return;
    }
    m_running = false;
    Q_EMIT finished(true, archivedPath, QString());
}

void LedgerReset::fail(const QString& reason)
{
    if (!m_running) {
        return;
    }
    m_running = false;
    // The fresh file is only ever removed while it has not taken the ledger's place.
    QFile::remove(m_freshPath);
    qCritical().noquote() << "[LedgerReset]" << reason;
    Q_EMIT finished(false, QString(), reason);
}
