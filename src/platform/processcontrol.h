#pragma once

#include <QString>
#include <QStringList>

// Ends or looks at another process of this user by its process id. Process ids come from
// outside (a lock file names the owner), so this never touches process 1, a process group
// (ids below 1) or the calling process itself.
class ProcessControl
{
public:
    ProcessControl() = delete;

    // True while the process exists and has not yet exited (an exited child that nobody
    // has reaped yet counts as ended).
    static bool isRunning(qint64 pid);

    // Asks the process to end (SIGTERM), waits up to timeoutMs for it to go, then forces
    // it (SIGKILL) and waits briefly again. True once the process is gone, including when it
    // was not running at all; false with a reason in errorText otherwise. Blocks the caller.
    static bool terminate(qint64 pid, int timeoutMs = 3000, QString* errorText = nullptr);

    // The file name of the program the process runs ("ZirovaNet"), or empty text when it
    // cannot be read (the process is gone or belongs to another user).
    static QString executableName(qint64 pid);
    // The same as a whole path ("/usr/sbin/yggdrasil"); a program replaced on disk while it
    // runs still gives the path it was started from.
    static QString executablePath(qint64 pid);
    // The arguments the process was started with, its program first; empty when they cannot
    // be read (the process is gone, or is a kernel thread).
    static QStringList commandLine(qint64 pid);
    // Whether the process runs as the calling process's user.
    static bool belongsToCurrentUser(qint64 pid);

    // Process ids that may never be signalled: the calling process, init and anything
    // that would address a process group.
    static bool isProtected(qint64 pid);
};
