#pragma once

#include <QFile>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

// The process-wide log queue. Any thread may post; a timer on the thread that created the
// logger (the GUI thread) writes the queued lines to the log file and hands them, as one batch,
// to whoever shows the log. Posting never blocks on disk.
class AsyncLogger : public QObject
{
    Q_OBJECT

public:
    static constexpr int FlushIntervalMs = 50;
    // Lines kept while the GUI thread is too busy to write them; later lines are counted and
    // reported instead, so a flood of diagnostics cannot exhaust memory.
    static constexpr int MaximumPendingLines = 100000;

    // Creates the logger unless one exists; returns it. Call on the GUI thread.
    static AsyncLogger* create(QObject* parent = nullptr);
    // Writes what is still queued, closes the file and deletes the logger.
    static void destroy();
    // The logger, or null before create() and after destroy().
    static AsyncLogger* instance();
    // Posts to the logger when one exists, safely against a concurrent destroy().
    static void postIfRunning(const QString& message);
    // Writes every queued line to the file at once, from any thread; for the last words of a
    // process that is about to abort. Emits nothing.
    static void flushToFileNow();

    ~AsyncLogger() override;

    // Queues "[hh:mm:ss.zzz] message" (local time).
    void post(const QString& message);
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
    // Takes every queued line and writes it to the file; the caller holds m_fileMutex.
    QList<QString> takeAndWritePendingLocked();

    static QMutex s_instanceMutex;
    static AsyncLogger* s_instance;

    // Lock order: m_fileMutex before m_pendingMutex.
    mutable QMutex m_fileMutex;
    QFile m_file;
    QMutex m_pendingMutex;
    QList<QString> m_pending;
    qint64 m_droppedLines = 0;
    QTimer m_flushTimer;
};
