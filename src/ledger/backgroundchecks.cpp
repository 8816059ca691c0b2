#include "ledger/backgroundchecks.h"

#include "ledger/parallelwork.h"

#include <QMutexLocker>
#include <QThreadPool>

BackgroundChecks::~BackgroundChecks()
{
    m_stopped = true;
    m_workersDone.acquire(m_workers);
}

void BackgroundChecks::add(const QString& group, const QStringList& key, std::function<bool()> check)
{
    auto known = m_groups.constFind(group);
    if (known == m_groups.constEnd()) {
        known = m_groups.insert(group, int(m_remaining.size()));
        m_remaining.push_back(0);
    }
    ++m_remaining[size_t(known.value())];
    m_checks.push_back(Check { known.value(), key, std::move(check), false });
}

void BackgroundChecks::start()
{
    if (m_checks.empty() || m_workers > 0) {
        return;
    }
    QThreadPool* pool = ParallelWork::pool();
    // The calling thread keeps its core for its own work.
    m_workers = int(qMin<qsizetype>(qsizetype(m_checks.size()), qMax(1, pool->maxThreadCount() - 1)));
    for (int worker = 0; worker < m_workers; ++worker) {
        pool->start([this] {
            work();
            m_workersDone.release();
        });
    }
}

void BackgroundChecks::work()
{
    for (size_t index = m_next.fetch_add(1); index < m_checks.size() && !m_stopped;
         index = m_next.fetch_add(1)) {
        Check& check = m_checks[index];
        const bool passed = check.check();
        QMutexLocker locker(&m_mutex);
        check.passed = passed;
        if (--m_remaining[size_t(check.group)] == 0) {
            m_groupDone.wakeAll();
        }
    }
}

QList<QStringList> BackgroundChecks::passed(const QString& group)
{
    QList<QStringList> keys;
    const auto known = m_groups.constFind(group);
    if (known == m_groups.constEnd()) {
        return keys;
    }
    const int groupIndex = known.value();
    QMutexLocker locker(&m_mutex);
    if (m_workers == 0) {
        return keys;
    }
    while (m_remaining[size_t(groupIndex)] > 0) {
        m_groupDone.wait(&m_mutex);
    }
    for (const Check& check : m_checks) {
        if (check.group == groupIndex && check.passed && !check.key.isEmpty()) {
            keys.append(check.key);
        }
    }
    return keys;
}
