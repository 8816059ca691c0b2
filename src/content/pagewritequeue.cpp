#include "content/pagewritequeue.h"

#include "content/jsonobjectfile.h"

#include <QMutexLocker>
#include <QSemaphore>

PageWriteQueue::PageWriteQueue(QObject* parent)
    : QObject(parent)
{
    // One thread: writes land in the order they were queued. (Waiting on a QFuture is no
    // substitute: it may run a write that has not started on the waiting thread, ahead of
    // those queued before it.)
    m_pool.setMaxThreadCount(1);
}

PageWriteQueue::~PageWriteQueue()
{
    m_pool.waitForDone();
}

void PageWriteQueue::submit(
    const QString& path, const QByteArray& bytes, std::function<void(bool ok, const QString& errorText)> done)
{
    quint64 ticket = 0;
    {
        QMutexLocker lock(&m_mutex);
        ticket = ++m_lastTicket;
        m_pending.insert(path, { ticket, bytes });
    }
    m_pool.start([this, path, bytes, ticket, check = m_check, done = std::move(done)] {
        QString errorText;
        const bool ok = JsonObjectFile::writeBytes(path, bytes, &errorText, check);
        {
            QMutexLocker lock(&m_mutex);
            // A later write of the path stays readable until it too is done.
            const auto queued = m_pending.constFind(path);
            if (queued != m_pending.constEnd() && queued->first == ticket) {
                m_pending.erase(queued);
            }
        }
        done(ok, errorText);
    });
}

void PageWriteQueue::enqueue(const QString& path, const QByteArray& bytes)
{
    submit(path, bytes, [this, path](bool ok, const QString& errorText) {
        // Posted while this object still exists (its destructor waits for the writes); a
        // notice still pending when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, path, ok, errorText] { Q_EMIT written(path, ok, errorText); }, Qt::QueuedConnection);
    });
}

bool PageWriteQueue::write(const QString& path, const QByteArray& bytes, QString* errorText)
{
    QSemaphore finished;
    bool written = false;
    QString failure;
    submit(path, bytes, [&finished, &written, &failure](bool ok, const QString& text) {
        written = ok;
        failure = text;
        finished.release();
    });
    finished.acquire();
    if (!written && errorText) {
        *errorText = failure;
    }
    return written;
}

std::optional<QByteArray> PageWriteQueue::pending(const QString& path) const
{
    QMutexLocker lock(&m_mutex);
    const auto queued = m_pending.constFind(path);
    if (queued == m_pending.constEnd()) {
        return std::nullopt;
    }
    return queued->second;
}

void PageWriteQueue::waitForDone()
{
    m_pool.waitForDone();
}

void PageWriteQueue::setStepCheck(const DurableFileBatch::StepCheck& check)
{
    m_check = check;
}
