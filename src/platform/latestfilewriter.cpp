#include "platform/latestfilewriter.h"

#include <QDebug>
#include <QIODevice>
#include <QMultiHash>

namespace {

// The writers alive in this process, by path, for readers that must see their last write.
std::mutex s_writersMutex;
QMultiHash<QString, LatestFileWriter*> s_writers;

} // namespace

LatestFileWriter::LatestFileWriter(QString path, SavedFile::Access access, DurableFileBatch::StepCheck check)
    : m_path(std::move(path))
    , m_access(access)
    , m_check(std::move(check))
    , m_thread([this] { run(); })
{
    const std::lock_guard<std::mutex> lock(s_writersMutex);
    s_writers.insert(m_path, this);
}

LatestFileWriter::~LatestFileWriter()
{
    {
        // Not while a reader waits on this writer: it holds the registry until it is done.
        const std::lock_guard<std::mutex> lock(s_writersMutex);
        s_writers.remove(m_path, this);
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // The thread writes what is still pending before it ends.
    m_thread.join();
}

void LatestFileWriter::write(QByteArray content)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = std::move(content);
        ++m_handedOver;
    }
    m_changed.notify_all();
}

void LatestFileWriter::waitForWritten()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const quint64 wanted = m_handedOver;
    m_changed.wait(lock, [this, wanted] { return m_done >= wanted; });
}

void LatestFileWriter::waitForWritesTo(const QString& path)
{
    // The writers' threads never take this lock, so waiting under it cannot block them.
    const std::lock_guard<std::mutex> lock(s_writersMutex);
    for (LatestFileWriter* writer : s_writers.values(path)) {
        writer->waitForWritten();
    }
}

void LatestFileWriter::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_pending.has_value() || m_stopping; });
        if (!m_pending) {
            return; // stopping, and nothing left to write
        }
        const QByteArray content = std::move(*m_pending);
        m_pending.reset();
        // Everything handed over up to now is settled by this write: the older ones are outdated.
        const quint64 settles = m_handedOver;
        lock.unlock();
        QString error;
        const bool written = SavedFile::write(
            m_path, [&content](QIODevice& file) { return file.write(content) == content.size(); }, m_access,
            &error, m_check);
        if (!written) {
            qWarning().noquote() << "[LatestFileWriter]" << error;
        }
        lock.lock();
        m_done = settles;
        m_changed.notify_all();
    }
}
