#include "ledger/ledgerreset.h"

#include "ledger/blockchainstorage.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/starterdatabasegenerator.h"

#include <QDebug>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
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

LedgerReset::~LedgerReset()
{
    if (m_worker) {
        m_worker->wait();
        delete m_worker;
    }
}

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

    auto outcome = std::make_shared<QPair<bool, QString>>(false, QString());
    Q_EMIT progressChanged(tr("Preparing a fresh ledger..."));
    const QString freshPath = m_freshPath;
    m_worker = QThread::create([livePath, freshPath, outcome]() {
        checkpointLiveLedger(livePath);
        QString errorText;
        // The schema check and the journal mode are settled here, so opening the fresh ledger
        // on the store's thread has only the connection itself left to make.
        outcome->first = StarterDatabaseGenerator::generate(freshPath, &errorText)
            && LedgerDatabase::prepareFile(freshPath, &errorText);
        outcome->second = errorText;
    });
    connect(m_worker, &QThread::finished, this, [this, outcome]() {
        m_worker->deleteLater();
        m_worker = nullptr;
        onPrepared(outcome->first, outcome->second);
    });
    m_worker->start();
    return true;
}

void LedgerReset::onPrepared(bool prepared, const QString& errorText)
{
    if (!prepared || !m_store) {
        m_running = false;
        QFile::remove(m_freshPath);
        const QString reason
            = !m_store ? tr("The ledger store closed before the reset could finish.")
                       : tr("A fresh ledger could not be prepared: %1").arg(errorText);
        qCritical().noquote() << "[LedgerReset]" << reason;
        Q_EMIT finished(false, QString(), reason);
        return;
    }
    Q_EMIT progressChanged(tr("Archiving the old ledger..."));
    QString archivedPath;
    QString swapError;
    const bool swapped = m_store->adoptFreshLedger(m_freshPath, &archivedPath, &swapError);
    if (!swapped) {
        QFile::remove(m_freshPath);
    }
    m_running = false;
    Q_EMIT finished(swapped, archivedPath, swapError);
}
