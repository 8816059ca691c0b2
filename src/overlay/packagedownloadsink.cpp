/*
 * Writes a stream of chunks to a file and hashes it at the same time, on two threads that each
 * work through their own queue. open starts both threads, append feeds both queues, and finish
 * lets them run empty before the last one reports the outcome. One mutex guards the queues,
 * counters and flags, and signals and the final callback are queued to this object's thread.
 */
#include "packagedownloadsink.h"

PackageDownloadSink::PackageDownloadSink(QObject* parent)
    : QObject(parent)
{ }

PackageDownloadSink::~PackageDownloadSink()
{
    // The threads use the members, so they must be joined before those are destroyed.
    stop();
}

void PackageDownloadSink::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Abandons chunks still queued; a thread busy with one completes it before it sees the
        // flag. Set under the lock so that a thread about to wait cannot miss the wake-up.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (Lane* lane : { &m_writer, &m_hasher }) {
        if (lane->thread.joinable()) {
            lane->thread.join();
        }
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
    m_writer.thread = std::thread([this] {
        run(m_writer, [this](const QByteArray& chunk) {
            // After a failed write the remaining chunks are still taken but not written, so the
            // pending count reaches zero and finish can complete.
            if (!m_failure.isEmpty()) {
                return;
            }
            if (m_file.write(chunk) != chunk.size()) {
                const QString failure = m_file.errorString();
                {
                    // Locked because complete may read the failure on the hashing thread.
                    std::lock_guard lock(m_mutex);
                    m_failure = failure;
                }
                QMetaObject::invokeMethod(this, [this, failure] { Q_EMIT writeFailed(failure); }, Qt::QueuedConnection);
                return;
            }
            m_written += chunk.size();
        });
    });
    m_hasher.thread = std::thread([this] { run(m_hasher, [this](const QByteArray& chunk) { m_hash.addData(chunk); }); });
    return true;
}

void PackageDownloadSink::append(const QByteArray& data)
{
    if (data.isEmpty()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        for (Lane* lane : { &m_writer, &m_hasher }) {
            // Both queues share the bytes; neither thread changes them.
            lane->queue.push_back(data);
            lane->pending += data.size();
        }
    }
    m_wake.notify_all();
}

qint64 PackageDownloadSink::pendingLocked() const
{
    // The slower thread decides: with 0 bytes left to write and 4096 to hash, 4096 are pending.
    return qMax(m_writer.pending, m_hasher.pending);
}

qint64 PackageDownloadSink::pendingBytes() const
{
    std::lock_guard lock(m_mutex);
    return pendingLocked();
}

void PackageDownloadSink::notifyWhenDrained()
{
    bool already = false;
    {
        std::lock_guard lock(m_mutex);
        already = pendingLocked() == 0;
        m_drainWanted = !already;
    }
    if (already) {
        // Queued even when nothing is pending, so drained never arrives inside this call.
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
    m_wake.notify_all();
}

void PackageDownloadSink::run(Lane& lane, const std::function<void(const QByteArray&)>& take)
{
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stopping || m_finishing || !lane.queue.empty(); });
        if (m_stopping) {
            return;
        }
        if (lane.queue.empty()) {
            // Finishing, and this thread has taken every chunk; the last one to get here reports.
            lane.done = true;
            const bool last = m_writer.done && m_hasher.done;
            lock.unlock();
            if (last) {
                complete();
            }
            return;
        }
        const QByteArray chunk = std::move(lane.queue.front());
        lane.queue.pop_front();
        // The disk write or hashing runs without the lock, so append and the other thread are not
        // held up.
        lock.unlock();

        take(chunk);

        lock.lock();
        // Counted down only after the work, so zero means written and hashed, not merely taken
        // from the queue.
        lane.pending -= chunk.size();
        if (m_drainWanted && pendingLocked() == 0) {
            m_drainWanted = false;
            QMetaObject::invokeMethod(this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
        }
    }
}

// On the thread that finished last: the other one no longer touches the file or the hash.
void PackageDownloadSink::complete()
{
    // Closed before the error check, so an error from closing is seen as well.
    m_file.close();
    Outcome outcome;
    outcome.bytes = m_written;
    {
        std::lock_guard lock(m_mutex);
        outcome.error = m_failure;
    }
    if (outcome.error.isEmpty() && m_file.error() != QFileDevice::NoError) {
        outcome.error = m_file.errorString();
    }
    // A failed write leaves the digest empty, and ok then stays false.
    outcome.sha256 = outcome.error.isEmpty() ? m_hash.finish() : QString();
    outcome.ok = outcome.error.isEmpty() && !outcome.sha256.isEmpty();
    QMetaObject::invokeMethod(
        this, [this, outcome] {
            if (m_done) {
                m_done(outcome);
            }
        },
        Qt::QueuedConnection);
}
