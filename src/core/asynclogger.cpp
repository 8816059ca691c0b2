#include "core/asynclogger.h"

#include <QDateTime>
#include <QMutexLocker>

#include <cstdio>

namespace {

// "[hh:mm:ss.zzz] message", local time.
QString stamped(const QString& message)
{
    return QStringLiteral("[%1] %2").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")), message);
}

} // namespace

QMutex AsyncLogger::s_instanceMutex;
AsyncLogger* AsyncLogger::s_instance = nullptr;

AsyncLogger::AsyncLogger(QObject* parent)
    : QObject(parent)
{
    m_flushTimer.setInterval(FlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &AsyncLogger::flushPending);
    m_flushTimer.start();
}

AsyncLogger::~AsyncLogger()
{
    {
        QMutexLocker instanceLocker(&s_instanceMutex);
        if (s_instance == this) {
            s_instance = nullptr;
        }
    }
    m_flushTimer.stop();
    QMutexLocker fileLocker(&m_fileMutex);
    takeAndWritePendingLocked();
    if (m_file.isOpen()) {
        m_file.close();
    }
}

AsyncLogger* AsyncLogger::create(QObject* parent)
{
    QMutexLocker locker(&s_instanceMutex);
    if (!s_instance) {
        s_instance = new AsyncLogger(parent);
    }
    return s_instance;
}

void AsyncLogger::destroy()
{
    AsyncLogger* logger = nullptr;
    {
        QMutexLocker locker(&s_instanceMutex);
        logger = s_instance;
        s_instance = nullptr;
    }
    delete logger;
}

AsyncLogger* AsyncLogger::instance()
{
    QMutexLocker locker(&s_instanceMutex);
    return s_instance;
}

void AsyncLogger::postIfRunning(const QString& message)
{
    QMutexLocker locker(&s_instanceMutex);
    if (s_instance) {
        s_instance->post(message);
    }
}

void AsyncLogger::flushToFileNow()
{
    QMutexLocker locker(&s_instanceMutex);
    if (s_instance) {
        QMutexLocker fileLocker(&s_instance->m_fileMutex);
        s_instance->takeAndWritePendingLocked();
    }
}

void AsyncLogger::post(const QString& message)
{
    const QString line = stamped(message);
    QMutexLocker locker(&m_pendingMutex);
    if (m_pending.size() >= MaximumPendingLines) {
        ++m_droppedLines;
        return;
    }
    m_pending.append(line);
}

void AsyncLogger::setLogFilePath(const QString& path)
{
    QString failure;
    {
        QMutexLocker fileLocker(&m_fileMutex);
        if (m_file.isOpen()) {
            m_file.flush();
            m_file.close();
        }
        m_file.setFileName(path);
        if (!path.isEmpty() && !m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            failure = m_file.errorString();
        }
    }
    if (!failure.isEmpty()) {
        // Not through qWarning: the message handler would feed this back into the logger.
        const QString line = "[AsyncLogger] Could not open log file " + path + ": " + failure;
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        post(line);
    }
}

QString AsyncLogger::logFilePath() const
{
    QMutexLocker fileLocker(&m_fileMutex);
    return m_file.fileName();
}

bool AsyncLogger::hasOpenLogFile() const
{
    QMutexLocker fileLocker(&m_fileMutex);
    return m_file.isOpen();
}

void AsyncLogger::flushPending()
{
    QList<QString> batch;
    {
        QMutexLocker fileLocker(&m_fileMutex);
        batch = takeAndWritePendingLocked();
    }
    if (!batch.isEmpty()) {
        Q_EMIT batchReady(batch);
    }
}

QList<QString> AsyncLogger::takeAndWritePendingLocked()
{
    QList<QString> batch;
    {
        QMutexLocker pendingLocker(&m_pendingMutex);
        batch.swap(m_pending);
        if (m_droppedLines > 0) {
            batch.append(
                stamped(QStringLiteral("[AsyncLogger] %1 log lines were dropped while the log was busy")
                            .arg(m_droppedLines)));
            m_droppedLines = 0;
        }
    }
    if (!batch.isEmpty() && m_file.isOpen()) {
        QByteArray bytes;
        for (const QString& line : std::as_const(batch)) {
            bytes += line.toUtf8();
            bytes += '\n';
        }
        m_file.write(bytes);
        m_file.flush();
    }
    return batch;
}
