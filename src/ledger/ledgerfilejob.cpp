#include "ledger/ledgerfilejob.h"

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

bool LedgerFileJob::run(std::function<void()> work, std::function<void()> done)
{
    if (m_running) {
        return false;
    }
    m_running = true;
    ++m_outstanding;
    fileThread()->start([this, work = std::move(work), done = std::move(done)]() {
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
