#include "timedprocess.h"

#include <QDir>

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

TimedProcess::TimedProcess(QObject* context, Callback callback, qint64 outputCap)
    : m_context(context)
    , m_callback(std::move(callback))
    , m_outputCap(outputCap)
{
    m_deadline.setSingleShot(true);
}

TimedProcess* TimedProcess::run(const QString& program, const QStringList& arguments, int timeoutMs,
    QObject* context, Callback callback, qint64 outputCap)
{
    auto* run = new TimedProcess(context, std::move(callback), outputCap);
    if (program.isEmpty() || !QDir::isAbsolutePath(program)) {
        // A bare name would be looked up in the search path, where anything may answer to it.
        run->m_result.errorText = QStringLiteral("The program \"%1\" is not an absolute path.").arg(program);
        QTimer::singleShot(0, run, [run] { run->finish(); });
        return run;
    }
    connect(&run->m_process, &QProcess::readyReadStandardOutput, run, &TimedProcess::collect);
    connect(&run->m_process, &QProcess::readyReadStandardError, run, &TimedProcess::collect);
    connect(&run->m_process, &QProcess::started, run, [run] { run->m_result.started = true; });
    connect(&run->m_process, &QProcess::errorOccurred, run, [run](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            run->m_result.errorText = run->m_process.errorString();
            run->finish();
        }
    });
    connect(&run->m_process, &QProcess::finished, run, [run](int exitCode, QProcess::ExitStatus status) {
        run->collect();
        run->m_result.exitCode = exitCode;
        run->m_result.normalExit = status == QProcess::NormalExit;
        if (run->m_result.errorText.isEmpty() && status != QProcess::NormalExit) {
            run->m_result.errorText = run->m_process.errorString();
        }
        run->finish();
    });
    connect(&run->m_deadline, &QTimer::timeout, run, [run] {
        run->m_result.timedOut = true;
        run->m_result.errorText = QStringLiteral("timed out");
        run->m_process.kill();
        run->finish();
    });
    run->m_deadline.start(timeoutMs);
    run->m_process.start(program, arguments, QIODevice::ReadWrite);
    run->m_process.closeWriteChannel();
    return run;
}

void TimedProcess::collect()
{
    m_result.standardOutput.append(m_process.readAllStandardOutput());
    m_result.standardError.append(m_process.readAllStandardError());
    if (!m_done && m_result.standardOutput.size() + m_result.standardError.size() > m_outputCap) {
        m_result.outputOverflow = true;
        m_result.errorText = QStringLiteral("printed more than %1 bytes").arg(m_outputCap);
        m_process.kill();
        finish();
    }
}

void TimedProcess::cancel()
{
    m_callback = nullptr;
    m_done = true;
    m_deadline.stop();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
    }
    deleteLater();
}

void TimedProcess::finish()
{
    if (m_done) {
        return;
    }
    m_done = true;
    m_deadline.stop();
    if (m_process.state() != QProcess::NotRunning) {
        // Killed after a time-out or overflow: the process object reaps it when it goes.
        m_process.kill();
    }
    if (m_context && m_callback) {
        m_callback(m_result);
    }
    deleteLater();
}
