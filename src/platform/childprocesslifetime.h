#pragma once

#include <QtGlobal>

// Ties a long-lived child program (the overlay daemon) to the node that started it. Without
// this a node that dies unexpectedly (killed, crashed) leaves its daemon running, still
// holding its ports and admin socket, so the next start of the node cannot start its own.
//
// The child gets a process group of its own, so that whatever it starts in turn can be ended
// with it, and so that Ctrl+C in the node's terminal reaches the node alone, which then ends
// the child in order. It is also killed by the kernel as soon as the thread that started it
// ends, which happens at the latest when the node's process ends in any way.
class ChildProcessLifetime
{
public:
    ChildProcessLifetime() = delete;

    // Runs in the new child, between fork and exec, with the process id of the node (read by
    // the node before the start). Plain system calls only, safe after fork or vfork. A node
    // that already died before the tie was made ends the child at once.
    static void bindToParent(qint64 parentPid) noexcept;

    // Ask to end (SIGTERM) or force (SIGKILL) a child started with bindToParent, together
    // with every process in its group; a child that has no group of its own is signalled
    // alone. pid must be a child of the calling process that has not been reaped yet. False
    // when nothing could be signalled.
    static bool terminateGroup(qint64 pid);
    static bool killGroup(qint64 pid);
};
