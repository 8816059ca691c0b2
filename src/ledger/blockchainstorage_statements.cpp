// The statements the store runs for every block and transaction are parsed once per
// connection and reused: parsing costs more than running most of them.

#include "ledger/blockchainstorage.h"

#include <QThread>

PreparedStatements* BlockchainStorage::preparedStatements()
{
    // Other threads read through connections of their own, which these queries are not for.
    return QThread::currentThread() == thread() ? &m_preparedStatements : nullptr;
}
