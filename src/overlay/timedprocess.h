#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// One run of an outside program that never blocks the caller: the program is started, its
// output collected (up to a cap) and the outcome handed to a callback on the caller's thread
// once it ends, fails to start, overruns its output cap or its time-out (then it is killed).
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

    static constexpr qint64 DefaultOutputCap = 4 * 1024 * 1024;

    // The program must be an absolute path. The callback runs once, only while context lives.
    static TimedProcess* run(const QString& program, const QStringList& arguments, int timeoutMs,
        QObject* context, Callback callback, qint64 outputCap = DefaultOutputCap);

    // Ends the program at once; the callback is not called.
    void cancel();

private:
    TimedProcess(QObject* context, Callback callback, qint64 outputCap);
    void collect();
    void finish();

    QProcess m_process;
    QTimer m_deadline;
    QPointer<QObject> m_context;
    Callback m_callback;
    qint64 m_outputCap;
    Result m_result;
    bool m_done = false;
};
