/*
 * Keeps accepted transactions in one ordered list, with hashes beside it for arrival times,
 * forwarding times and counts per signer, all behind a single mutex. add() either lists a
 * transaction or counts it as waiting, and forget() takes it out and gives its signer the place
 * back. A refill begins with startRecount(), so that add() and keepWaiting() build the waiting
 * counts anew. The helpers ending in Locked take no lock themselves: the mutex is not recursive,
 * so their callers already hold it.
 */
#include "ledger/pendingpool.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>

using ZirovaBlockchain::Transaction;

PendingPool::PendingPool(int capacity, int signerShare)
    : m_capacity(capacity)
    , m_signerShare(signerShare)
{ }

void PendingPool::setLimits(int capacity, int signerShare)
{
    // Nothing is evicted here: a pool left above a smaller capacity answers Full to new ids until
    // forget() has brought it below the bound.
    QMutexLocker locker(&m_mutex);
    m_capacity = capacity;
    m_signerShare = signerShare;
}

int PendingPool::capacity() const
{
    QMutexLocker locker(&m_mutex);
    return m_capacity;
}

int PendingPool::signerShare() const
{
    QMutexLocker locker(&m_mutex);
    return m_signerShare;
}

bool PendingPool::underShareLocked(const QString& signerId) const
{
    // value() reads an unknown signer as 0 without inserting an entry. With a share of 3, two
    // pooled and one waiting give 3 < 3, so another is refused.
    return m_pooledBySigner.value(signerId) + m_waitingBySigner.value(signerId) < m_signerShare;
}

void PendingPool::noteWaitingLocked(const QString& signerId)
{
    ++m_waitingBySigner[signerId];
    ++m_waiting;
}

PendingPool::Added PendingPool::add(const Transaction& transaction, qsizetype* sizeAfter)
{
    QMutexLocker locker(&m_mutex);
    Added result = Added::New;
    // By the arrival times, which hold exactly the pooled ids: a scan of the list per addition
    // made reloading a large pool at start-up take time quadratic in its size.
    if (m_arrivedAt.contains(transaction.transactionId)) {
        // Tested before the share, so a pooled id offered again is reported as such even when its
        // signer has no room left.
        result = Added::AlreadyPooled;
    } else if (!underShareLocked(transaction.fromUserId)) {
        result = Added::OverSignerShare;
    } else if (m_transactions.size() >= m_capacity) {
        noteWaitingLocked(transaction.fromUserId);
        result = Added::Full;
    } else {
        m_transactions.append(transaction);
        m_arrivedAt.insert(transaction.transactionId, QDateTime::currentMSecsSinceEpoch());
        ++m_pooledBySigner[transaction.fromUserId];
    }
    if (sizeAfter) {
        *sizeAfter = m_transactions.size();
    }
    return result;
}

PendingPool::Added PendingPool::keepWaiting(const QString& signerId)
{
    QMutexLocker locker(&m_mutex);
    // Capacity is not checked here: the answer Full relies on the caller having already found the
    // pool full.
    if (!underShareLocked(signerId)) {
        return Added::OverSignerShare;
    }
    noteWaitingLocked(signerId);
    return Added::Full;
}

void PendingPool::startRecount()
{
    QMutexLocker locker(&m_mutex);
    m_waitingBySigner.clear();
    m_waiting = 0;
}

bool PendingPool::needsRefill() const
{
    QMutexLocker locker(&m_mutex);
    // A capacity of 1000 asks for 100 free places; a capacity of 5 gives 5 / 10 = 0, raised to 1
    // so that a full pool never asks for a refill.
    return m_waiting > 0 && m_capacity - m_transactions.size() >= qMax(1, m_capacity / 10);
}

qsizetype PendingPool::waitingCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_waiting;
}

int PendingPool::heldBy(const QString& signerId) const
{
    QMutexLocker locker(&m_mutex);
    return m_pooledBySigner.value(signerId) + m_waitingBySigner.value(signerId);
}

QList<Transaction> PendingPool::front(int limit) const
{
    if (limit <= 0) {
        return {};
    }
    QMutexLocker locker(&m_mutex);
    return m_transactions.mid(0, qMin<qsizetype>(limit, m_transactions.size()));
}

bool PendingPool::contains(const QString& transactionId) const
{
    QMutexLocker locker(&m_mutex);
    return m_arrivedAt.contains(transactionId);
}

qsizetype PendingPool::size() const
{
    QMutexLocker locker(&m_mutex);
    return m_transactions.size();
}

qint64 PendingPool::oldestWaitMs(qint64 nowMs) const
{
    QMutexLocker locker(&m_mutex);
    // Starting from nowMs yields 0 for an empty pool and keeps the result from going negative if
    // the clock was set back.
    qint64 oldest = nowMs;
    for (const qint64 arrived : m_arrivedAt) {
        oldest = std::min(oldest, arrived);
    }
    return nowMs - oldest;
}

void PendingPool::forget(const QStringList& transactionIds)
{
    if (transactionIds.isEmpty()) {
        return;
    }
    const QSet<QString> gone(transactionIds.cbegin(), transactionIds.cend());
    QMutexLocker locker(&m_mutex);
    m_transactions.removeIf([this, &gone](const Transaction& transaction) {
        if (!gone.contains(transaction.transactionId)) {
            return false;
        }
        const auto held = m_pooledBySigner.find(transaction.fromUserId);
        // Counted down only for transactions really removed, so ids that were not pooled cost no
        // signer a place; an entry reaching 0 is erased.
        if (held != m_pooledBySigner.end() && --held.value() <= 0) {
            m_pooledBySigner.erase(held);
        }
        return true;
    });
    for (const QString& id : transactionIds) {
        m_lastForwardTime.remove(id);
        m_arrivedAt.remove(id);
    }
}

void PendingPool::moveToBack(const QStringList& transactionIds)
{
    if (transactionIds.isEmpty()) {
        return;
    }
    QMutexLocker locker(&m_mutex);
    QList<Transaction> moved;
    for (const QString& id : transactionIds) {
        // Taking A, B, C, D with the ids C, A leaves B, D, C, A. Ids not pooled are skipped, and
        // arrival times and signer counts stay as they were.
        const auto at = std::find_if(m_transactions.begin(), m_transactions.end(),
            [&id](const Transaction& pooled) { return pooled.transactionId == id; });
        if (at != m_transactions.end()) {
            moved.append(*at);
            m_transactions.erase(at);
        }
    }
    m_transactions.append(moved);
}

std::optional<Transaction> PendingPool::first(const std::function<bool(const Transaction&)>& predicate) const
{
    QMutexLocker locker(&m_mutex);
    // The predicate runs with the mutex held, so it must not call back into this pool: that would
    // deadlock.
    const auto found = std::find_if(m_transactions.cbegin(), m_transactions.cend(), predicate);
    if (found == m_transactions.cend()) {
        return std::nullopt;
    }
    return *found;
}

void PendingPool::clear()
{
    QMutexLocker locker(&m_mutex);
    m_transactions.clear();
    m_arrivedAt.clear();
    m_lastForwardTime.clear();
    m_pooledBySigner.clear();
    m_waitingBySigner.clear();
    m_waiting = 0;
}

QList<Transaction> PendingPool::takeDueForForwarding(
    const QList<Transaction>& transactions, qint64 nowMs, qint64 intervalMs)
{
    QList<Transaction> due;
    QMutexLocker locker(&m_mutex);
    for (const Transaction& transaction : transactions) {
        const auto last = m_lastForwardTime.constFind(transaction.transactionId);
        // With an interval of 5000, one noted at 10000 is skipped at 14999 and due again at 15000.
        if (last != m_lastForwardTime.constEnd() && nowMs - last.value() < intervalMs) {
            continue;
        }
        m_lastForwardTime.insert(transaction.transactionId, nowMs);
        due.append(transaction);
    }
    return due;
}
