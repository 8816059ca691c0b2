#pragma once

#include <QObject>
#include <QSemaphore>

#include <functional>

class QThreadPool;

// One piece of long work on whole ledger files (preparing a fresh ledger, swapping files under
// an open store), run on the ledger's file thread with its end reported back on the thread
// that started it. The file thread is started once and kept between jobs, so starting a job
// costs the starting thread no thread start: on a busy machine a thread start can stop the
// GUI thread for milliseconds.
class LedgerFileJob : public QObject
{
    Q_OBJECT

public:
    explicit LedgerFileJob(QObject* parent = nullptr);
    // Waits for work still running; its done() is then never called.
    ~LedgerFileJob() override;

    // Runs work on the file thread, then done on this object's thread. False (nothing run)
    // while earlier work has not ended.
    bool run(std::function<void()> work, std::function<void()> done);
    bool isRunning() const { return m_running; }
    // Blocks until the work has ended (its done() still to come).
    void wait();

private:
    static QThreadPool* fileThread();
    // Lowers the file thread's priority below the window's, once.
    static void runBehindTheWindow();

    bool m_running = false;
    // Released by the file thread once the work has ended and done() is queued.
    QSemaphore m_ended;
    // Works ended that nobody has taken from m_ended yet; this object's thread only.
    int m_outstanding = 0;
};
