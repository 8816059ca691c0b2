/*
 * Inspects processes through /proc and ends them with signals. Ending one goes from a polite
 * signal to a forced one, and after each the same polling loop asks whether the process still
 * runs. That question combines a signal probe with the state in /proc, so an exited but unreaped
 * process does not hold up the wait. No state is kept between calls, so each answer holds only for
 * the moment it was read.
 */
#include "platform/processcontrol.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const int s_pollIntervalMs = 25;
const int s_afterKillWaitMs = 2000;

// /proc/<pid>/stat reads "pid (name) S ...": the state letter follows the last ')'.
bool isZombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    // The name may itself contain ')': in "42 (a) b) Z" the last one is at index 8, so the state
    // is at index 10.
    const qsizetype nameEnd = text.lastIndexOf(')');
    return nameEnd >= 0 && text.size() > nameEnd + 2 && text.at(nameEnd + 2) == 'Z';
}

bool waitUntilEnded(qint64 pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Running is tested before the deadline, so a timeout of 0 still gets one check.
    while (ProcessControl::isRunning(pid)) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(s_pollIntervalMs);
    }
    return true;
}

void setError(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
}

} // namespace

bool ProcessControl::isProtected(qint64 pid)
{
    // The upper bound protects the later cast to pid_t: 4294967297 would typically wrap to 1.
    return pid <= 1 || pid > INT_MAX || pid == static_cast<qint64>(::getpid());
}

QString ProcessControl::executableName(qint64 pid)
{
    const QString path = executablePath(pid);
    return path.isEmpty() ? QString() : QFileInfo(path).fileName();
}

QString ProcessControl::executablePath(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return QString();
    }
    QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    // A program replaced on disk while it runs (an update) still counts as that program.
    const QLatin1String deletedSuffix(" (deleted)");
    if (target.endsWith(deletedSuffix)) {
        target.chop(deletedSuffix.size());
    }
    return target;
}

QStringList ProcessControl::commandLine(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return {};
    }
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Each argument ends in a zero byte.
    QByteArray text = file.readAll();
    // Only the final zero goes, so empty arguments inside survive: "a", zero, zero, "b", zero
    // gives "a", "", "b".
    if (text.endsWith('\0')) {
        text.chop(1);
    }
    // Splitting empty text would give one empty argument instead of none.
    if (text.isEmpty()) {
        return {};
    }
    QStringList arguments;
    for (const QByteArray& argument : text.split('\0')) {
        arguments << QFile::decodeName(argument);
    }
    return arguments;
}

bool ProcessControl::belongsToCurrentUser(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // The folder of a process belongs to the user the process runs as.
    struct stat status
    {
    };
    return ::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &status) == 0
        && status.st_uid == ::geteuid();
}

bool ProcessControl::isRunning(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        // EPERM: it exists but belongs to someone else.
        return errno == EPERM;
    }
    // A zombie still accepts signal 0; without this test, terminate would wait out both limits for
    // an unreaped child.
    return !isZombie(pid);
}

bool ProcessControl::terminate(qint64 pid, int timeoutMs, QString* errorText)
{
    if (isProtected(pid)) {
        setError(errorText, QStringLiteral("Refusing to end process %1").arg(pid));
        return false;
    }
    if (!isRunning(pid)) {
        return true;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        // The process ended between the check above and the signal, which counts as success.
        if (errno == ESRCH) {
            return true;
        }
        setError(errorText,
            QStringLiteral("Cannot end process %1: %2")
                .arg(pid)
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // A negative timeout becomes 0, since QDeadlineTimer takes -1 as no limit at all.
    if (waitUntilEnded(pid, qMax(0, timeoutMs))) {
        return true;
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
        setError(errorText,
            QStringLiteral("Cannot force process %1 to end: %2")
                .arg(pid)
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // SIGKILL does not end a process before kill returns, hence the second wait; with the default
    // timeout the call can block about 5 seconds.
    if (!waitUntilEnded(pid, s_afterKillWaitMs)) {
        setError(errorText, QStringLiteral("Process %1 did not end").arg(pid));
        return false;
    }
    return true;
}
