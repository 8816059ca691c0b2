#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <vector>

// Independent checks (signature verifications) run on the worker pool while the calling
// thread gets on with other work, then are collected group by group (a block's checks form
// one group), each group as soon as its own checks are done. Groups run in the order they
// were added, so the first ones are ready first.
class BackgroundChecks
{
public:
    BackgroundChecks() = default;
    // Stops checks not started yet and waits for the running ones: nothing outlives this.
    ~BackgroundChecks();
    BackgroundChecks(const BackgroundChecks&) = delete;
    BackgroundChecks& operator=(const BackgroundChecks&) = delete;

    // key names what the check covers (empty for work whose result the caller keeps itself);
    // check runs on a worker thread and must be safe there.
    void add(const QString& group, const QStringList& key, std::function<bool()> check);
    void start();
    // Waits for the group's checks and gives the keys of those that passed; empty for a
    // group never added. Work the group's checks left elsewhere is complete on return.
    QList<QStringList> passed(const QString& group);

private:
    struct Check
    {
        int group = 0;
        QStringList key;
        std::function<bool()> check;
        bool passed = false;
    };
    void work();

    std::vector<Check> m_checks;
    QHash<QString, int> m_groups;
    std::vector<int> m_remaining; // per group, guarded by m_mutex
    QMutex m_mutex;
    QWaitCondition m_groupDone;
    std::atomic<size_t> m_next { 0 };
    std::atomic<bool> m_stopped { false };
    QSemaphore m_workersDone;
    int m_workers = 0;
};
