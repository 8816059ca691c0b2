#pragma once

#include "ledger/signaturecheckkey.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Independent checks (signature verifications) run on the worker pool while the calling
// thread gets on with other work, then are collected group by group (a block's checks form
// one group), each group as soon as its own checks are done. Groups run in the order they
// were added, so the first ones are ready first.
//
// Checks may be added in stages: start() sets the workers on everything added so far, and
// checks added after it wait for the next start(). The first groups can so be under way while
// the caller still plans the later ones. A caller waiting for a group takes that group's
// checks not yet begun (and those queued before them) itself: on a machine of two cores
// there is one worker, and the caller's core would otherwise sit idle.
class BackgroundChecks
{
public:
    BackgroundChecks() = default;
    // Stops checks not started yet and waits for the running ones: nothing outlives this.
    ~BackgroundChecks();
    BackgroundChecks(const BackgroundChecks&) = delete;
    BackgroundChecks& operator=(const BackgroundChecks&) = delete;

    // key names what the check covers (empty for work whose result the caller keeps itself);
    // check runs on a worker thread and must be safe there. A group is added in one stage.
    void add(const QString& group, const SignatureCheckKey& key, std::function<bool()> check);
    // Sets workers on the checks added since the last start.
    void start();
    // Waits for the group's checks and gives the keys of those that passed; empty for a
    // group never added or not started. Work the group's checks left elsewhere is complete
    // on return.
    QList<SignatureCheckKey> passed(const QString& group);

private:
    struct Check
    {
        int group = 0;
        SignatureCheckKey key;
        std::function<bool()> check;
        bool passed = false;
    };
    // The checks of one start: fixed once started, so workers read them unguarded.
    struct Stage
    {
        std::vector<Check> checks;
        std::atomic<size_t> next { 0 };
        bool started = false;
    };
    void work(Stage& stage);
    void run(Check& check);
    // Runs on the caller's thread the checks of the stage up to the group's last one that no
    // worker has begun.
    void helpWith(Stage& stage, int group);
    Stage& openStage();

    std::vector<std::unique_ptr<Stage>> m_stages; // the caller's thread only
    QHash<QString, QPair<int, int>> m_groups; // group -> (stage, index in m_remaining)
    std::vector<int> m_remaining; // per group, guarded by m_mutex
    std::vector<size_t> m_lastCheck; // per group, its last check's index in its stage; the caller's thread only
    QMutex m_mutex;
    QWaitCondition m_groupDone;
    std::atomic<bool> m_stopped { false };
    QSemaphore m_workersDone;
    int m_workers = 0;
};
