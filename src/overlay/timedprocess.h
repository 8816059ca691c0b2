#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QProcess;
class QTimer;

// One run of an outside program that never blocks the caller: the program is started, its
// output collected (up to a cap) and the outcome handed to a callback on the caller's thread
// once it ends, fails to start, overruns its output cap or its time-out (then it is killed).
// The processes are started and watched on a thread of their own, so even the fork of a
// large process never holds up the caller's event loop.
class TimedProcess : public QObject
{
    Q_OBJECT

public:
    struct Result
    {
        bool started = false;
        bool timedOut = false;
        bool outputOverflow = false;
        bool normalExit = false;
        int exitCode = -1;
        QByteArray standardOutput;
        QByteArray standardError;
        QString errorText;

        bool succeeded() const { return started && !timedOut && !outputOverflow && normalExit && exitCode == 0; }
        // Standard output, then standard error after a line break when both have text.
        QByteArray combinedOutput() const;
    };
    using Callback = std::function<void(const Result& result)>;

    // The caller's view of one run.
    class Handle
    {
    public:
        // True until the callback was delivered or the run was cancelled.
        bool isActive() const;
        // The callback will not be called; the program is killed.
        void cancel();

    private:
        friend class TimedProcess;
        std::shared_ptr<std::atomic_bool> m_finished;
        std::shared_ptr<std::atomic_bool> m_cancelled;
    };

    static constexpr qint64 DefaultOutputCap = 4 * 1024 * 1024;

    // The program must be an absolute path. The callback runs once, on context's thread, only
    // while context lives. A niceness above 0 runs the program behind the user's window (see
    // BackgroundPriority).
    static Handle run(const QString& program, const QStringList& arguments, int timeoutMs, QObject* context,
        Callback callback, qint64 outputCap = DefaultOutputCap, int niceness = 0);

Q_SIGNALS:
    void finishedWith(const TimedProcess::Result& result);

private:
    TimedProcess(qint64 outputCap, const Handle& handle);
    ~TimedProcess() override;
    void begin(const QString& program, const QStringList& arguments, int timeoutMs, int niceness);
    void collect();
    void finish();

    QProcess* m_process = nullptr;
    QTimer* m_deadline = nullptr;
    qint64 m_outputCap;
    Handle m_handle;
    Result m_result;
    bool m_done = false;
};

Q_DECLARE_METATYPE(TimedProcess::Result)
