/*
 * Drives a child process from start to exit in one blocking call and returns what it left behind.
 */
#include "programrun.h"

ProgramRun ProgramRun::run(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, const QByteArray& input, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun result;
    // Starting and finishing each get the full timeoutMs. Both early returns hand back the
    // defaults, even if some output had arrived.
    if (!process.waitForStarted(timeoutMs)) {
        return result;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.exitStatus = process.exitStatus();
    result.exitCode = result.exitStatus == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    result.standardError = QString::fromUtf8(process.readAllStandardError());
    return result;
}
