/*
 * Keeps refusal texts in one mutex-guarded hash, keyed by block number and transaction id; lookup
 * tells a kept empty text from no entry at all.
 */
#include "ledger/keyreplacementverdicts.h"

#include <QMutexLocker>

std::optional<QString> KeyReplacementVerdicts::lookup(const QString& transactionId, qint64 blockNumber) const
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_refusals.constFind(keyOf(transactionId, blockNumber));
    if (found == m_refusals.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

void KeyReplacementVerdicts::remember(const QString& transactionId, qint64 blockNumber, const QString& refusal)
{
    const QString key = keyOf(transactionId, blockNumber);
    QMutexLocker locker(&m_mutex);
    // Overwriting a kept key adds no entry, so a full table is not dropped for it.
    if (m_refusals.size() >= Capacity && !m_refusals.contains(key)) {
        m_refusals.clear();
    }
    m_refusals.insert(key, refusal);
}

void KeyReplacementVerdicts::clear()
{
    QMutexLocker locker(&m_mutex);
    m_refusals.clear();
}

QString KeyReplacementVerdicts::keyOf(const QString& transactionId, qint64 blockNumber)
{
    // The colon keeps block 1 with id 23 apart from block 12 with id 3.
    return QString::number(blockNumber) + QLatin1Char(':') + transactionId;
}
