#include "ledger/walcheckpointer.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QUrl>

#include <atomic>

namespace {

std::atomic<quint64> s_connectionNumber { 0 };

// How long a truncating checkpoint waits for the write lock and for readers, holding the lock
// meanwhile: a small share of the ledger connections' busy timeout (2000 ms).
constexpr int s_truncateWaitMs = 200;

// Checkpoints have threads of their own. One copies pages and waits for the disk's sync for
// as long as a large log takes; on a thread of the checks' pool it would take a place that
// the signature checks of the next blocks need (on a two-core machine, half of them). Each
// ledger runs one at a time, and a second ledger file (a rebuild's) need not wait for it.
class CheckpointThreads : public QThreadPool
{
public:
    CheckpointThreads() { setMaxThreadCount(2); }
};

QThreadPool* checkpointThreads()
{
    static CheckpointThreads threads;
    return &threads;
}

} // namespace

WalCheckpointer::~WalCheckpointer()
{
    waitUntilIdle();
}

void WalCheckpointer::waitUntilIdle()
{
    QMutexLocker locker(&m_mutex);
    const int outstanding = m_started - m_waited;
    m_waited = m_started;
    locker.unlock();
    m_finished.acquire(outstanding);
}

void WalCheckpointer::request(const QString& databasePath, Mode mode)
{
    if (databasePath.isEmpty()) {
        return;
    }
    {
        QMutexLocker locker(&m_mutex);
        if (m_running) {
            m_truncateWanted = m_truncateWanted || mode == Mode::Truncate;
            return;
        }
        m_running = true;
        ++m_started;
    }
    checkpointThreads()->start([this, databasePath, mode] {
        Mode next = mode;
        for (;;) {
            checkpoint(databasePath, next);
            QMutexLocker locker(&m_mutex);
            if (!m_truncateWanted) {
                m_running = false;
                break;
            }
            m_truncateWanted = false;
            next = Mode::Truncate;
        }
        m_finished.release();
    });
}

void WalCheckpointer::checkpoint(const QString& databasePath, Mode mode)
{
    const QString name = QStringLiteral("wal_checkpoint_%1").arg(s_connectionNumber.fetch_add(1));
    {
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        // Never creates the file: a ledger set aside or removed meanwhile stays gone.
        connection.setDatabaseName(
            QUrl::fromLocalFile(databasePath).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        connection.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=2000"));
        if (connection.open()) {
            QSqlQuery query(connection);
            // The pages are copied first without the write lock. A truncating checkpoint then
            // holds the write lock while it copies what came since and waits for readers of
            // older pages: a writer waits that long, so it waits briefly, far within the
            // writers' own busy timeout, and when it cannot finish the log stays as it was
            // for a later one. Writers wait for it; none fails for it.
            bool done = query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
            if (done && mode == Mode::Truncate) {
                done = query.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(s_truncateWaitMs))
                    && query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            }
            if (!done) {
                qWarning() << "[BlockchainStorage] Background checkpoint failed:" << query.lastError().text();
            }
        } else {
            qWarning() << "[BlockchainStorage] Background checkpoint cannot open the ledger:"
                       << connection.lastError().text();
        }
        connection.close();
    }
    QSqlDatabase::removeDatabase(name);
}
