#include "ledger/ledgerfilejob.h"

#include "platform/backgroundpriority.h"

#include <QThreadPool>

LedgerFileJob::LedgerFileJob(QObject* parent)
    : QObject(parent)
{ }

LedgerFileJob::~LedgerFileJob()
{
    wait();
}

QThreadPool* LedgerFileJob::fileThread()
{
    // One thread: file jobs of several stores take turns rather than compete for the disk.
    static QThreadPool threads;
    static const bool configured = [] {
        threads.setMaxThreadCount(1);
        threads.setExpiryTimeout(-1);
        return true;
    }();
    Q_UNUSED(configured);
    return &threads;
}

void LedgerFileJob::runBehindTheWindow()
{
    // The file thread writes whole ledgers for tens of milliseconds at a time. At the normal
    // priority it keeps a processor it shares with the GUI thread until the scheduler's next
    // tick, milliseconds after the window's thread woke up to answer; lowered, it gives way at
    // once and still has every processor the window leaves idle.
    thread_local const bool lowered = BackgroundPriority::lowerCurrentThread();
    Q_UNUSED(lowered);
}

bool LedgerFileJob::run(std::function<void()> work, std::function<void()> done)
{
    if (m_running) {
        return false;
    }
    m_running = true;
    ++m_outstanding;
    fileThread()->start([this, work = std::move(work), done = std::move(done)]() {
        runBehindTheWindow();
        work();
        // Queued before the release: once wait() has returned, this object may go, and the
        // queued call with it. The call itself waits for nothing: it is queued only once the
        // work is over, and the release that follows (which this thread may get to only after
        // the GUI thread has run the call) is taken by a later wait().
        QMetaObject::invokeMethod(
            this,
            [this, done]() {
                m_running = false;
                done();
            },
            Qt::QueuedConnection);
        m_ended.release();
    });
    return true;
}

void LedgerFileJob::wait()
{
    m_ended.acquire(m_outstanding);
    m_outstanding = 0;
}
