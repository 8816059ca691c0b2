#pragma once

#include <QFile>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include "core/repeatedlinelimiter.h"

// The process-wide log queue. Any thread may post; a timer on the thread that created the
// logger (the GUI thread) writes the queued lines to the log file and hands them, as one batch,
// to whoever shows the log. Posting never blocks on disk. The timer runs only while there is
// something to write (or a held-back summary to tell), so an idle node's GUI thread sleeps.
//
// What the log takes on disk is bounded, whatever peers make the node write: a file is closed
// and the next one begun ("debug_log_<time>.txt" in the same folder) before it would pass the
// file limit, and of the log files in that folder ("debug_log_*.txt") only the newest are kept,
// the current one among them, so the folder holds at most keptFiles × maximumFileBytes of logs.
// Warnings that keep coming in the same shape are held back and summed up (RepeatedLineLimiter).
class AsyncLogger : public QObject
{
    Q_OBJECT

public:
    static constexpr int FlushIntervalMs = 50;
    // What the queue holds while the GUI thread is too busy to write it: at most this many
    // lines, taking at most this much memory. Later lines are only counted and the count is
    // written once the queue drains, so no flood (a peer's requests logged verbosely, say)
    // makes the node's memory grow with it, whatever the logging settings are.
    static constexpr int MaximumPendingLines = 100000;
    static constexpr qint64 MaximumPendingBytes = 16 * 1024 * 1024;
    // A longer line is cut there and says how much was cut: whoever shows the log keeps its
    // last lines by count, so their length must be bounded too.
    static constexpr int MaximumLineChars = 4096;
    static constexpr qint64 DefaultMaximumFileBytes = 8 * 1024 * 1024;
    static constexpr int DefaultKeptFiles = 5;

    // Creates the logger unless one exists; returns it. Call on the GUI thread.
    static AsyncLogger* create(QObject* parent = nullptr);
    // Writes what is still queued, closes the file and deletes the logger.
    static void destroy();
    // The logger, or null before create() and after destroy().
    static AsyncLogger* instance();
    // Posts to the logger when one exists, safely against a concurrent destroy(); a warning
    // goes through postWarning.
    static void postIfRunning(const QString& message, bool warning = false);
    // Writes every queued line to the file at once, from any thread; for the last words of a
    // process that is about to abort. Emits nothing.
    static void flushToFileNow();

    ~AsyncLogger() override;

    // Queues "[hh:mm:ss.zzz] message" (local time), the message cut at MaximumLineChars.
    void post(const QString& message);
    // post for a warning: the sixth and later of one shape within a minute are only counted,
    // and then told in one line.
    void postWarning(const QString& message);
    // The bounds on disk (at least one file of at least 1 KiB); takes effect at the next write.
    void setLimits(qint64 maximumFileBytes, int keptFiles);
    // Flushes and closes the current file, then opens path for appending. When the file cannot
    // be opened, later lines are not written to any file (they are still emitted).
    void setLogFilePath(const QString& path);
    QString logFilePath() const;
    bool hasOpenLogFile() const;

Q_SIGNALS:
    void batchReady(const QList<QString>& messages);

private:
    explicit AsyncLogger(QObject* parent);

    void flushPending();
    // Starts the flush timer unless it runs; on the logger's thread.
    void armFlush();
    // After a flush: the timer again for lines posted meanwhile or for the next summary.
    void rearmAfterFlush();
    // Takes every queued line and writes it to the file; the caller holds m_fileMutex.
    QList<QString> takeAndWritePendingLocked();
    // Writes the lines, beginning a new file whenever the current one is full.
    void writeLinesLocked(const QList<QString>& lines);
    // Closes the full file and opens the next one in its folder.
    void rotateLocked();
    // Deletes the log files of the folder beyond the bounds, oldest first.
    void pruneLocked();

    static QMutex s_instanceMutex;
    static AsyncLogger* s_instance;

    // Lock order: m_fileMutex before m_pendingMutex.
    mutable QMutex m_fileMutex;
    QFile m_file;
    qint64 m_fileBytes = 0;
    qint64 m_maximumFileBytes = DefaultMaximumFileBytes;
    int m_keptFiles = DefaultKeptFiles;
    QMutex m_pendingMutex;
    QList<QString> m_pending;
    // The memory the text of m_pending takes.
    qint64 m_pendingBytes = 0;
    qint64 m_droppedLines = 0;
    // A flush is on its way (armed, or asked of the logger's thread); guarded by m_pendingMutex.
    bool m_flushRequested = false;
    RepeatedLineLimiter m_repeats;
    QTimer m_flushTimer;
};
