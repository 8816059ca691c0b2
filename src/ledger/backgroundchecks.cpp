/*
 * Spreads checks over the shared thread pool and lets the caller wait for one named group at a
 * time. add() fills the open stage, start() closes it and puts workers on it, and passed() first
 * helps with the checks up to the group's last, then sleeps until the group's counter reaches
 * zero. Workers and caller claim checks through one atomic index per stage, so none runs twice;
 * counters and results are shared under m_mutex.
 */
#include "ledger/backgroundchecks.h"

#include "ledger/parallelwork.h"

#include <QMutexLocker>
#include <QThreadPool>

BackgroundChecks::~BackgroundChecks()
{
    // Workers see the flag before running another check. Pool tasks not yet begun must still run
    // and release their permit, as they hold pointers to this object and its stage.
    m_stopped = true;
    m_workersDone.acquire(m_workers);
}

BackgroundChecks::Stage& BackgroundChecks::openStage()
{
    if (m_stages.empty() || m_stages.back()->started) {
        m_stages.push_back(std::make_unique<Stage>());
    }
    return *m_stages.back();
}

void BackgroundChecks::add(const QString& group, const SignatureCheckKey& key, std::function<bool()> check)
{
    Stage& stage = openStage();
    const int stageIndex = int(m_stages.size()) - 1;
    auto known = m_groups.constFind(group);
    // Workers of an earlier stage may be counting down in m_remaining while it grows here.
    QMutexLocker locker(&m_mutex);
    if (known == m_groups.constEnd()) {
        known = m_groups.insert(group, qMakePair(stageIndex, int(m_remaining.size())));
        m_remaining.push_back(0);
        m_lastCheck.push_back(0);
    } else if (known->first != stageIndex) {
        // A group belongs to one stage: its checks are collected from that stage alone.
        return;
    }
    ++m_remaining[size_t(known->second)];
    m_lastCheck[size_t(known->second)] = stage.checks.size();
    stage.checks.push_back(Check { known->second, key, std::move(check), false });
}

void BackgroundChecks::start()
{
    if (m_stages.empty() || m_stages.back()->started) {
        return;
    }
    Stage& stage = *m_stages.back();
    stage.started = true;
    if (stage.checks.empty()) {
        return;
    }
    QThreadPool* pool = ParallelWork::pool();
    // The calling thread keeps its core for its own work.
    const int workers = int(qMin<qsizetype>(qsizetype(stage.checks.size()), qMax(1, pool->maxThreadCount() - 1)));
    m_workers += workers;
    for (int worker = 0; worker < workers; ++worker) {
        pool->start([this, &stage] {
            work(stage);
            m_workersDone.release();
        });
    }
}

void BackgroundChecks::work(Stage& stage)
{
    for (size_t index = stage.next.fetch_add(1); index < stage.checks.size() && !m_stopped;
         index = stage.next.fetch_add(1)) {
        run(stage.checks[index]);
    }
}

void BackgroundChecks::run(Check& check)
{
    const bool passed = check.check();
    QMutexLocker locker(&m_mutex);
    check.passed = passed;
    if (--m_remaining[size_t(check.group)] == 0) {
        m_groupDone.wakeAll();
    }
}

void BackgroundChecks::helpWith(Stage& stage, int group)
{
    // If the group's last check is 5 and the next free one 3, the caller may run 3, 4 and 5; at 6
    // the loop ends, leaving later groups to the workers.
    const size_t last = m_lastCheck[size_t(group)];
    size_t index = stage.next.load();
    while (index <= last && !m_stopped) {
        // Taken only if no worker took it meanwhile; a failed exchange reloads the index.
        if (stage.next.compare_exchange_weak(index, index + 1)) {
            run(stage.checks[index]);
            index = stage.next.load();
        }
    }
}

QList<SignatureCheckKey> BackgroundChecks::passed(const QString& group)
{
    QList<SignatureCheckKey> keys;
    const auto known = m_groups.constFind(group);
    if (known == m_groups.constEnd()) {
        return keys;
    }
    Stage& stage = *m_stages[size_t(known->first)];
    const int groupIndex = known->second;
    if (!stage.started || stage.checks.empty()) {
        return keys;
    }
    helpWith(stage, groupIndex);
    QMutexLocker locker(&m_mutex);
    // A worker may still be inside a check of this group that it claimed earlier.
    while (m_remaining[size_t(groupIndex)] > 0) {
        m_groupDone.wait(&m_mutex);
    }
    for (const Check& check : stage.checks) {
        if (check.group == groupIndex && check.passed && !check.key.isEmpty()) {
            keys.append(check.key);
        }
    }
    return keys;
}
