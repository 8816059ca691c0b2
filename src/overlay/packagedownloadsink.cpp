#include "packagedownloadsink.h"

#include "overlay/sha256stream.h"

PackageDownloadSink::PackageDownloadSink(QObject* parent)
    : QObject(parent)
{ }

PackageDownloadSink::~PackageDownloadSink()
{
    stop();
}

void PackageDownloadSink::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    m_file.close();
}

bool PackageDownloadSink::open(const QString& path, QString* error)
{
    m_file.setFileName(path);
    // Unbuffered: the chunks are large already, and a write error must show at its write.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        if (error) {
            *error = m_file.errorString();
        }
        return false;
    }
    m_writer = std::thread([this] { work(); });
    return true;
}

void PackageDownloadSink::append(const QByteArray& data)
{
    if (data.isEmpty()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(data);
        m_pending += data.size();
    }
    m_wake.notify_one();
}

qint64 PackageDownloadSink::pendingBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_pending;
}

void PackageDownloadSink::notifyWhenDrained()
{
    bool already = false;
    {
        std::lock_guard lock(m_mutex);
        already = m_pending == 0;
        m_drainWanted = !already;
    }
    if (already) {
        QMetaObject::invokeMethod(this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
    }
}

void PackageDownloadSink::finish(Callback done)
{
    {
        std::lock_guard lock(m_mutex);
        m_done = std::move(done);
        m_finishing = true;
    }
    m_wake.notify_one();
}

void PackageDownloadSink::work()
{
    Sha256Stream hash;
    qint64 written = 0;
    QString failure;
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || m_finishing || !m_queue.empty(); });
        if (m_stopping) {
            return;
        }
        if (m_queue.empty()) {
            // Finishing, and every chunk is in the file.
            lock.unlock();
            m_file.close();
            Outcome outcome;
            outcome.bytes = written;
            outcome.error = failure;
            if (failure.isEmpty() && m_file.error() != QFileDevice::NoError) {
                outcome.error = m_file.errorString();
            }
            outcome.sha256 = outcome.error.isEmpty() ? hash.finish() : QString();
            outcome.ok = outcome.error.isEmpty() && !outcome.sha256.isEmpty();
            QMetaObject::invokeMethod(
                this, [this, outcome] {
                    if (m_done) {
                        m_done(outcome);
                    }
                },
                Qt::QueuedConnection);
            return;
        }
        const QByteArray chunk = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();

        if (failure.isEmpty()) {
            if (m_file.write(chunk) != chunk.size()) {
                failure = m_file.errorString();
                QMetaObject::invokeMethod(this, [this, failure] { Q_EMIT writeFailed(failure); }, Qt::QueuedConnection);
            } else {
                hash.addData(chunk);
                written += chunk.size();
            }
        }

        lock.lock();
        m_pending -= chunk.size();
        if (m_pending == 0 && m_drainWanted) {
            m_drainWanted = false;
            QMetaObject::invokeMethod(this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
        }
    }
}
