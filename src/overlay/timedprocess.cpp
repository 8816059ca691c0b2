/*
 * Runs outside programs on one shared worker thread and hands each outcome back to the caller's
 * thread. run() creates an object, moves it to that thread and queues begin() there; from then on
 * its process and timers live on the worker thread. Output, exit, start failure, time-out and
 * cancel all lead to finish(), which acts once, emits the result and schedules the object's
 * deletion. Caller and run share nothing but two atomic flags, held by the handle. The worker is
 * created on first use and torn down with the application object.
 */
#include "timedprocess.h"

#include "platform/backgroundpriority.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <QTimer>

namespace {

// The thread all runs live on, with the set of runs still going (touched on that thread only).
struct Runner
{
    QThread thread;
    // Lives on the worker thread and serves as the target of queued calls, so code posted to it
    // runs there.
    QObject home;
    QSet<QObject*> runs;
};

// Null before the first run and again after stopRunner(), which is why ~TimedProcess() tests it.
Runner* s_runner = nullptr;

// Must not run on the worker thread: the blocking call below would then wait for itself.
void stopRunner()
{
    if (!s_runner) {
        return;
    }
    // At exit no program is left behind: every run still going is ended on its own thread.
    QMetaObject::invokeMethod(
        &s_runner->home,
        [] {
            // A copy is walked because each delete takes its run out of the live set through
            // ~TimedProcess().
            const QSet<QObject*> runs = s_runner->runs;
            for (QObject* run : runs) {
                delete run;
            }
        },
        Qt::BlockingQueuedConnection);
    // The thread has to be fully stopped before the delete, since destroying a running QThread
    // aborts the program.
    s_runner->thread.quit();
    s_runner->thread.wait();
    delete s_runner;
    s_runner = nullptr;
}

Runner& runner()
{
    if (!s_runner) {
        s_runner = new Runner;
        s_runner->thread.setObjectName(QStringLiteral("TimedProcess"));
        s_runner->home.moveToThread(&s_runner->thread);
        s_runner->thread.start();
        qAddPostRoutine(stopRunner);
    }
    return *s_runner;
}

} // namespace

// Output "a" and error text "b" give "a\nb"; output that already ends in a line break gives a
// blank line between them.
QByteArray TimedProcess::Result::combinedOutput() const
{
    QByteArray combined = standardOutput;
    if (!standardError.isEmpty()) {
        if (!combined.isEmpty()) {
            combined.append('\n');
        }
        combined.append(standardError);
    }
    return combined;
}

// A default-made handle has null flags and counts as inactive.
bool TimedProcess::Handle::isActive() const
{
    return m_finished && !*m_finished && !*m_cancelled;
}

// Sets a flag and returns at once; the worker thread notices it at its next check. On a
// default-made handle this does nothing.
void TimedProcess::Handle::cancel()
{
    if (m_cancelled) {
        *m_cancelled = true;
    }
}

TimedProcess::TimedProcess(qint64 outputCap, const Handle& handle)
    : m_outputCap(outputCap)
    , m_handle(handle)
{ }

TimedProcess::~TimedProcess()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(1000);
    }
    if (s_runner) {
        s_runner->runs.remove(this);
    }
}

TimedProcess::Handle TimedProcess::run(const QString& program, const QStringList& arguments, int timeoutMs,
    QObject* context, Callback callback, qint64 outputCap, int niceness)
{
    Handle handle;
    handle.m_finished = std::make_shared<std::atomic_bool>(false);
    handle.m_cancelled = std::make_shared<std::atomic_bool>(false);
    // A queued signal copies its arguments through the meta-type system, so Result must be
    // registered before the first emit.
    static const int registered = qRegisterMetaType<TimedProcess::Result>();
    Q_UNUSED(registered);
    auto* run = new TimedProcess(outputCap, handle);
    if (context && callback) {
        // Queued to the caller's thread; Qt drops it when the caller is gone by then.
        connect(run, &TimedProcess::finishedWith, context,
            [handle, callback = std::move(callback)](const Result& result) {
                // Checked again on the caller's thread: a cancel made after the result was queued
                // but before it arrives still suppresses the callback.
                if (*handle.m_cancelled) {
                    return;
                }
                *handle.m_finished = true;
                callback(result);
            },
            Qt::QueuedConnection);
    }
    Runner& home = runner();
    // Done while the object has no children; begin() creates the process and timers later, so they
    // belong to the worker thread.
    run->moveToThread(&home.thread);
    QMetaObject::invokeMethod(
        &home.home,
        [run, program, arguments, timeoutMs, niceness] {
            s_runner->runs.insert(run);
            run->begin(program, arguments, timeoutMs, niceness);
        },
        Qt::QueuedConnection);
    return handle;
}

void TimedProcess::begin(const QString& program, const QStringList& arguments, int timeoutMs, int niceness)
{
    if (*m_handle.m_cancelled) {
        deleteLater();
        return;
    }
    if (program.isEmpty() || !QDir::isAbsolutePath(program)) {
        // A bare name would be looked up in the search path, where anything may answer to it.
        m_result.errorText = QStringLiteral("The program \"%1\" is not an absolute path.").arg(program);
        finish();
        return;
    }
    m_process = new QProcess(this);
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &TimedProcess::collect);
    connect(m_process, &QProcess::readyReadStandardError, this, &TimedProcess::collect);
    // Set on this thread: a child inherits the priority of the thread that starts it.
    const int childNiceness = BackgroundPriority::applyTo(*m_process, niceness);
    connect(m_process, &QProcess::started, this, [this, childNiceness] {
        m_result.started = true;
        BackgroundPriority::confirm(m_process->processId(), childNiceness, m_process->program());
    });
    // QProcess sends no finished signal after a failed start, so that case ends here. A crash does
    // send one and is left to the next handler.
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            m_result.errorText = m_process->errorString();
            finish();
        }
    });
    connect(m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        // Picks up output still buffered at exit. If that breaks the cap, collect() finishes the
        // run and the finish() below does nothing.
        collect();
        m_result.exitCode = exitCode;
        m_result.normalExit = status == QProcess::NormalExit;
        if (m_result.errorText.isEmpty() && status != QProcess::NormalExit) {
            m_result.errorText = m_process->errorString();
        }
        finish();
    });
    connect(m_deadline, &QTimer::timeout, this, [this] {
        m_result.timedOut = true;
        m_result.errorText = QStringLiteral("timed out");
        finish();
    });
    // A cancelled run ends soon instead of running to its time-out.
    auto* watch = new QTimer(this);
    // cancel() only sets a flag, so it is polled every 100 ms.
    connect(watch, &QTimer::timeout, this, [this] {
        if (*m_handle.m_cancelled) {
            finish();
        }
    });
    watch->start(100);
    m_deadline->start(timeoutMs);
    m_process->start(program, arguments, QIODevice::ReadWrite);
    // Gives the program end-of-file on its standard input, so one that reads it does not wait
    // until the time-out.
    m_process->closeWriteChannel();
}

void TimedProcess::collect()
{
    if (m_done) {
        return;
    }
    m_result.standardOutput.append(m_process->readAllStandardOutput());
    m_result.standardError.append(m_process->readAllStandardError());
    // Both streams count together and the cap itself is allowed: with a cap of 10, 6 + 4 bytes
    // pass and 6 + 5 end the run. The bytes already read stay in the result.
    if (m_result.standardOutput.size() + m_result.standardError.size() > m_outputCap) {
        m_result.outputOverflow = true;
        m_result.errorText = QStringLiteral("printed more than %1 bytes").arg(m_outputCap);
        finish();
    }
}

void TimedProcess::finish()
{
    // Several events can end the same run; the first one decides the result.
    if (m_done) {
        return;
    }
    m_done = true;
    if (m_deadline) {
        m_deadline->stop();
    }
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // Killed after a time-out, an overflow or a cancel; reaped when the object goes.
        disconnect(m_process, nullptr, this, nullptr);
        m_process->kill();
    }
    if (*m_handle.m_cancelled) {
        *m_handle.m_finished = true;
    } else {
        Q_EMIT finishedWith(m_result);
    }
    // Deferred because finish() is usually called from a signal of the process or a timer, which
    // are children of this object.
    deleteLater();
}
