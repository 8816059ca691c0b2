#pragma once

#include <QString>
#include <QVariant>

#include <optional>

// Lets the programs the node starts for its own upkeep (the overlay daemon, its control tool)
// run behind the user's window. A daemon that starts a dozen threads, or a control tool run
// every few seconds, otherwise competes with the window's thread as an equal: on a machine with
// two cores the window then waits for milliseconds at a time while they run. A child started
// at a higher niceness and in the batch scheduling class still gets its fair share of an idle
// processor, but never interrupts the window's thread when it wakes up.
class QProcess;

class BackgroundPriority
{
public:
    BackgroundPriority() = delete;

    // The niceness used when none is configured, or the configured value is unusable.
    static constexpr int DefaultNiceness = 10;
    // Niceness 0 leaves a child as its parent runs it; 19 is the lowest priority there is.
    static constexpr int MinimumNiceness = 0;
    static constexpr int MaximumNiceness = 19;

    // The niceness a setting asks for: a whole number from MinimumNiceness to MaximumNiceness,
    // otherwise (text, fractions, out of range, missing) DefaultNiceness. usable, when given,
    // tells whether the value was taken as it was.
    static int nicenessFromSetting(const QVariant& value, bool* usable = nullptr);

    // The niceness to hand to lowerCurrentProcess() in a child started from the calling
    // thread: the requested one, but never above the priority the caller itself already runs
    // at (a user may start the whole node at a lower priority; asking for a higher one than
    // that would be refused).
    static int childNiceness(int requested);
    // childNiceness for a requested niceness above 0; 0 (leave the child as it is) otherwise.
    static int targetNiceness(int requested);

    // Runs in a newly started child before it replaces itself with the program: moves the
    // child to the batch scheduling class and to the given niceness, which the program and
    // every thread it starts inherit. Uses nothing but system calls (safe between fork or
    // vfork and exec). Returns false when either was refused; the child runs on regardless.
    static bool lowerCurrentProcess(int niceness) noexcept;

    // The same for the calling thread alone (on Linux the class and the niceness belong to the
    // thread), for a thread of the node's own that does long work in the background: it never
    // keeps a processor from the window's thread once that wakes up. The thread cannot be
    // raised again without privileges, so it should be one kept for such work only.
    static bool lowerCurrentThread(int niceness = DefaultNiceness) noexcept;

    // The niceness the process (its main thread) runs at; empty when it is gone or cannot be
    // read.
    static std::optional<int> nicenessOf(qint64 pid);

    // Makes the next starts of process from the calling thread lower the child to the niceness
    // (see childNiceness and lowerCurrentProcess); 0 leaves children as they are. Returns the
    // niceness the child will ask for, 0 when none.
    static int applyTo(QProcess& process, int niceness);
    // Once a child asked for a niceness has started: false, and a warning logged the first
    // time, when it runs at a higher priority than that. A child that has already ended passes.
    static bool confirm(qint64 pid, int niceness, const QString& program);
};
