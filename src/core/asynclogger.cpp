/*
 * Queues log lines from any thread and writes them in batches on the logger's own thread. A post
 * stamps the line, appends it under the pending mutex and, if no flush is on its way, asks the
 * logger's thread to start a single-shot timer. When the timer fires, the queue is swapped out,
 * written to the current file under the file mutex and then emitted as one batch. Writing also
 * begins new files and deletes old ones as the size limits require. The static entry points hold
 * the instance mutex while they use the logger, so locks nest as instance, file, pending.
 */
#include "core/asynclogger.h"

#include "core/loggingutils.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdio>

namespace {

// "[hh:mm:ss.zzz] message", local time.
QString stamped(const QString& message)
{
    return QStringLiteral("[%1] %2").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")), message);
}

// Told after the last line the full queue took, in the words the repeated-line limiter uses
// for the lines it holds back.
QString droppedLinesSummary(qint64 dropped)
{
    return QStringLiteral("[AsyncLogger] … and %1 more lines dropped while the log was busy").arg(dropped);
}

void reportToStandardError(const QString& line)
{
    // Not through qWarning: the message handler would feed this back into the logger.
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

// The name of the log file that follows current in folder: named for the time, with a number
// after files begun in the same second ("debug_log_<time>_0002.txt"), so that names sort in
// the order the files were begun and a name is never taken again while its second lasts.
QString nextLogFilePath(const QDir& folder, const QString& current)
{
    const QString name = logFileName(QDateTime::currentDateTime());
    const QString currentName = QFileInfo(current).fileName();
    const bool named = currentName.startsWith(QLatin1String("debug_log_"));
    // Plain string order decides what follows. '.' sorts before '_', so a stem's "_0002.txt" comes
    // after its ".txt", and "_0003.txt" after that. A current file not named "debug_log_…" sets no
    // lower bound.
    const auto follows = [&](const QString& candidate) { return !named || candidate > currentName; };
    if (follows(name) && !folder.exists(name)) {
        return folder.filePath(name);
    }
    const QString stem = name.chopped(4); // without ".txt"
    for (int index = 2; index < 10000; ++index) {
        const QString candidate = QStringLiteral("%1_%2.txt").arg(stem).arg(index, 4, 10, QLatin1Char('0'));
        if (follows(candidate) && !folder.exists(candidate)) {
            return folder.filePath(candidate);
        }
    }
    // Reached when no candidate both sorts after the current name and is free. This name may
    // already exist; the caller opens it for appending, so its content is kept.
    return folder.filePath(stem + QStringLiteral("_9999.txt"));
}

} // namespace

QMutex AsyncLogger::s_instanceMutex;
AsyncLogger* AsyncLogger::s_instance = nullptr;

AsyncLogger::AsyncLogger(QObject* parent)
    : QObject(parent)
{
    // A child, so that it moves with the logger and can be found by name.
    m_flushTimer.setParent(this);
    m_flushTimer.setObjectName(QStringLiteral("flushTimer"));
    // Single-shot, so that each flush decides whether another one is needed.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &AsyncLogger::flushPending);
}

AsyncLogger::~AsyncLogger()
{
    {
        // Covers deletion by a parent object, where destroy() has not cleared the pointer.
        QMutexLocker instanceLocker(&s_instanceMutex);
        if (s_instance == this) {
            s_instance = nullptr;
        }
    }
    m_flushTimer.stop();
    QMutexLocker fileLocker(&m_fileMutex);
    // These last lines reach the file, but the returned batch is discarded, so they are not
    // emitted.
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
    // Deleted after the lock is released: the destructor locks s_instanceMutex itself, and a
    // QMutex of this kind deadlocks when its holder locks it again.
    delete logger;
}

AsyncLogger* AsyncLogger::instance()
{
    QMutexLocker locker(&s_instanceMutex);
    return s_instance;
}

void AsyncLogger::postIfRunning(const QString& message, bool warning)
{
    // Held through the whole post, so that destroy() cannot take the logger away between the check
    // and the call.
    QMutexLocker locker(&s_instanceMutex);
    if (s_instance && warning) {
        s_instance->postWarning(message);
    } else if (s_instance) {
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
    // A message of 5000 characters becomes its first 4096 followed by " … and 904 more
    // characters".
    const QString line = stamped(message.size() <= MaximumLineChars
            ? message
            : message.left(MaximumLineChars)
                + QStringLiteral(" … and %1 more characters").arg(message.size() - MaximumLineChars));
    const qint64 lineBytes = qint64(line.size()) * qint64(sizeof(QChar));
    QMutexLocker locker(&m_pendingMutex);
    // Bytes are counted as UTF-16, two for each QChar, so a stamped line of 100 characters takes
    // 200. A dropped line needs no flush request: the queue is not empty then, and whoever filled
    // it has already asked for one.
    if (m_pending.size() >= MaximumPendingLines || m_pendingBytes + lineBytes > MaximumPendingBytes) {
        ++m_droppedLines;
        return;
    }
    m_pending.append(line);
    m_pendingBytes += lineBytes;
    if (!m_flushRequested) {
        m_flushRequested = true;
        // A QTimer may only be started on its own thread, hence the queued call. The flag keeps a
        // burst of lines down to one such call.
        QMetaObject::invokeMethod(this, &AsyncLogger::armFlush, Qt::QueuedConnection);
    }
}

void AsyncLogger::postWarning(const QString& message)
{
    {
        // Guards m_repeats as well as the queue. The scope must end before post(), which locks the
        // same mutex.
        QMutexLocker locker(&m_pendingMutex);
        if (!m_repeats.admit(message, QDateTime::currentMSecsSinceEpoch())) {
            // Its summary is due when the window ends: the flush after this sets the time.
            if (!m_flushRequested) {
                m_flushRequested = true;
                QMetaObject::invokeMethod(this, &AsyncLogger::armFlush, Qt::QueuedConnection);
            }
            return;
        }
    }
    post(message);
}

void AsyncLogger::armFlush()
{
    if (!m_flushTimer.isActive()) {
        m_flushTimer.start(FlushIntervalMs);
    }
}

void AsyncLogger::rearmAfterFlush()
{
    qint64 delayMs = -1;
    {
        QMutexLocker locker(&m_pendingMutex);
        if (!m_pending.isEmpty() || m_droppedLines > 0) {
            delayMs = FlushIntervalMs;
        } else if (const qint64 due = m_repeats.nextSummaryMs(); due >= 0) {
            delayMs = qMax<qint64>(FlushIntervalMs, due - QDateTime::currentMSecsSinceEpoch());
        }
        // Set under the lock that covered the queue check: a line posted at the same moment is
        // either seen above or finds the flag cleared and asks for a flush itself.
        m_flushRequested = delayMs >= 0;
    }
    if (delayMs >= 0) {
        m_flushTimer.start(int(qMin<qint64>(delayMs, RepeatedLineLimiter::WindowMs)));
    }
}

void AsyncLogger::setLimits(qint64 maximumFileBytes, int keptFiles)
{
    QMutexLocker fileLocker(&m_fileMutex);
    // The floor also keeps the cut in writeLinesLocked at a positive length.
    m_maximumFileBytes = qMax<qint64>(maximumFileBytes, 1024);
    m_keptFiles = qMax(keptFiles, 1);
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
        m_fileBytes = 0;
        // An empty path is no failure: it just leaves the logger without a file.
        if (!path.isEmpty() && !m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            failure = m_file.errorString();
        } else if (m_file.isOpen()) {
            // Appending to an existing file, so what it already holds counts towards its limit.
            m_fileBytes = m_file.size();
            // The logs of earlier runs count against the folder's bounds too.
            pruneLocked();
        }
    }
    if (!failure.isEmpty()) {
        const QString line = "[AsyncLogger] Could not open log file " + path + ": " + failure;
        // Told twice because no file can take it: on standard error now, and through the queue to
        // whoever receives batchReady.
        reportToStandardError(line);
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
    rearmAfterFlush();
    if (!batch.isEmpty()) {
        // Emitted with no mutex held, so a slot may post or ask for logFilePath() without
        // deadlocking.
        Q_EMIT batchReady(batch);
    }
}

QList<QString> AsyncLogger::takeAndWritePendingLocked()
{
    QList<QString> batch;
    {
        QMutexLocker pendingLocker(&m_pendingMutex);
        // The swap keeps the pending lock short; posting threads do not wait for the disk write
        // that follows.
        batch.swap(m_pending);
        m_pendingBytes = 0;
        if (m_droppedLines > 0) {
            batch.append(stamped(droppedLinesSummary(m_droppedLines)));
            m_droppedLines = 0;
        }
        for (const QString& summary : m_repeats.takeSummaries(QDateTime::currentMSecsSinceEpoch())) {
            batch.append(stamped(summary));
        }
    }
    if (!batch.isEmpty() && m_file.isOpen()) {
        writeLinesLocked(batch);
    }
    return batch;
}

void AsyncLogger::writeLinesLocked(const QList<QString>& lines)
{
    QByteArray bytes;
    const auto writeOut = [this, &bytes] {
        const qint64 written = m_file.write(bytes);
        // A failed write returns -1 and must not lower the count.
        m_fileBytes += qMax<qint64>(written, 0);
        bytes.clear();
    };
    for (const QString& line : lines) {
        QByteArray text = line.toUtf8();
        // A line longer than a whole file is cut to fit one.
        if (text.size() >= m_maximumFileBytes) {
            // One byte is left for the newline: with a limit of 1024, the text is cut to 1023 and
            // the line fills the file exactly.
            text.truncate(m_maximumFileBytes - 1);
        }
        text += '\n';
        // Counts the bytes still in the buffer too. With a limit of 1024 and 1000 taken, a line of
        // 24 bytes fits and one of 25 begins a new file. The second condition stops an empty file
        // from being rotated.
        if (m_fileBytes + bytes.size() + text.size() > m_maximumFileBytes && m_fileBytes + bytes.size() > 0) {
            writeOut();
            rotateLocked();
            if (!m_file.isOpen()) {
                // The rest of the batch goes to no file, but the caller still has it to emit.
                return;
            }
        }
        bytes += text;
    }
    writeOut();
    m_file.flush();
}

void AsyncLogger::rotateLocked()
{
    const QDir folder = QFileInfo(m_file.fileName()).absoluteDir();
    m_file.flush();
    m_file.close();
    // The new name is worked out from the old one, which QFile still reports after closing;
    // setFileName itself must not be called on an open file.
    m_file.setFileName(nextLogFilePath(folder, m_file.fileName()));
    m_fileBytes = 0;
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        reportToStandardError("[AsyncLogger] Could not open log file " + m_file.fileName() + ": "
            + m_file.errorString() + ". Later lines are not written to any file.");
        // The file stays closed, so later batches skip writing until setLogFilePath opens one.
        return;
    }
    m_fileBytes = m_file.size();
    pruneLocked();
}

void AsyncLogger::pruneLocked()
{
    const QFileInfo current(m_file.fileName());
    const QDir folder = current.absoluteDir();
    // Names sort in the order the files were begun (times to the second, then their number);
    // modification times would tie between files filled within one tick.
    const QFileInfoList files = folder.entryInfoList(
        { QStringLiteral("debug_log_*.txt") }, QDir::Files, QDir::SortFlags(QDir::Name | QDir::Reversed));
    int kept = 1; // the current file
    for (const QFileInfo& file : files) {
        if (file.absoluteFilePath() == current.absoluteFilePath()) {
            continue;
        }
        // Newest first, so with m_keptFiles at 3 the current file and the two newest others stay.
        // A file over the size limit goes even when there is room for it, since keeping it would
        // break the bound on the folder's total.
        if (kept < m_keptFiles && file.size() <= m_maximumFileBytes) {
            ++kept;
            continue;
        }
        if (!QFile::remove(file.absoluteFilePath())) {
            reportToStandardError(
                QStringLiteral("[AsyncLogger] Could not delete the old log file %1.").arg(file.filePath()));
        }
    }
}
