#include "platform/childprocesslifetime.h"

#include <cerrno>
#include <climits>
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool signalGroup(qint64 pid, int signalNumber)
{
    // Never a group of the caller's own choosing: 0, -1 and negative ids address groups or
    // every process, and the node itself is no child.
    if (pid <= 1 || pid > INT_MAX || pid == qint64(::getpid())) {
        return false;
    }
    const pid_t child = static_cast<pid_t>(pid);
    // A child whose group is its own leads it: the group id is its process id. Had it not
    // made its group, no group of that id exists (a process id is not reused while a group of
    // that id lives), and the child alone is signalled.
    if (::getpgid(child) == child && ::kill(-child, signalNumber) == 0) {
        return true;
    }
    return ::kill(child, signalNumber) == 0;
}

} // namespace

void ChildProcessLifetime::bindToParent(qint64 parentPid) noexcept
{
    const int savedErrno = errno;
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The node may have died between the start and the line above; the child then already
    // belongs to another parent and would never receive the signal.
    if (::getppid() != static_cast<pid_t>(parentPid)) {
        ::_exit(127);
    }
    errno = savedErrno;
}

bool ChildProcessLifetime::terminateGroup(qint64 pid)
{
    return signalGroup(pid, SIGTERM);
}

bool ChildProcessLifetime::killGroup(qint64 pid)
{
    return signalGroup(pid, SIGKILL);
}
