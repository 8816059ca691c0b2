// The statements the store runs for every block and transaction are parsed once per
// connection and reused: parsing costs more than running most of them. The write-ahead log
// is copied back into the file beside the writers rather than by them.

#include "ledger/blockchainstorage.h"

#include <QThread>

namespace {

// A transaction row adds a handful of log pages; this many stay well below the thousand
// pages at which a commit checkpoints by itself.
constexpr int s_writesPerCheckpoint = 64;

} // namespace

void BlockchainStorage::noteCommittedWrites(int rows)
{
    if (m_writesSinceCheckpoint.fetch_add(rows) + rows >= s_writesPerCheckpoint) {
        m_writesSinceCheckpoint = 0;
        m_walCheckpointer.request(m_databasePath);
    }
}

PreparedStatements* BlockchainStorage::preparedStatements()
{
    // Other threads read through connections of their own, which these queries are not for.
    return QThread::currentThread() == thread() ? &m_preparedStatements : nullptr;
}
