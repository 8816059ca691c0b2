/*
 * Collects messages newest first, within limits on count, bytes and share per signer, and hands
 * them back oldest first.
 */
#include "ledger/transactionoffer.h"

bool TransactionOffer::wants(const QString& signerId) const
{
    return !isComplete() && m_bySigner.value(signerId) < MaxPerSigner;
}

bool TransactionOffer::take(const QString& signerId, const QByteArray& message)
{
    // A message too large for the remaining bytes is refused without completing the offer, so a
    // smaller one may still fit.
    if (!wants(signerId) || m_bytes + message.size() > MaxBytes) {
        return false;
    }
    m_newestFirst.append(message);
    ++m_bySigner[signerId];
    m_bytes += message.size();
    return true;
}

bool TransactionOffer::isComplete() const
{
    return m_newestFirst.size() >= MaxTransactions || m_bytes >= MaxBytes;
}

QList<QByteArray> TransactionOffer::messages() const
{
    QList<QByteArray> oldestFirst(m_newestFirst.crbegin(), m_newestFirst.crend());
    return oldestFirst;
}
