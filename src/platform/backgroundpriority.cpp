#include "backgroundpriority.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QList>
#include <QProcess>

#include <atomic>
#include <cerrno>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

int BackgroundPriority::nicenessFromSetting(const QVariant& value, bool* usable)
{
    bool whole = false;
    // Settings read back from their file are text; set in this run they keep their type.
    const int niceness = value.isValid() ? value.toString().trimmed().toInt(&whole) : 0;
    const bool inRange = whole && niceness >= MinimumNiceness && niceness <= MaximumNiceness;
    if (usable) {
        *usable = inRange;
    }
    return inRange ? niceness : DefaultNiceness;
}

int BackgroundPriority::childNiceness(int requested)
{
    // On Linux the niceness belongs to the thread, and a child inherits its starting thread's.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) {
        return requested;
    }
    return qMax(requested, own);
}

bool BackgroundPriority::lowerCurrentProcess(int niceness) noexcept
{
    // After a vfork the child still uses its parent thread's memory, errno included.
    const int savedErrno = errno;
    sched_param parameters {};
    parameters.sched_priority = 0;
    const bool batch = sched_setscheduler(0, SCHED_BATCH, &parameters) == 0;
    const bool nice = setpriority(PRIO_PROCESS, 0, niceness) == 0;
    errno = savedErrno;
    return batch && nice;
}

namespace {

// The kernel's scheduling attributes (sched_setattr(2)); the C library has no declaration.
struct SchedulingAttributes
{
    quint32 size = sizeof(SchedulingAttributes);
    quint32 policy = 0;
    quint64 flags = 0;
    qint32 niceness = 0;
    quint32 priority = 0;
    quint64 runtime = 0;
    quint64 deadline = 0;
    quint64 period = 0;
};

// The longest time slice a thread may ask for.
constexpr quint64 LongestSliceNs = 100000000;

} // namespace

bool BackgroundPriority::lowerCurrentThread(int niceness) noexcept
{
    niceness = childNiceness(niceness);
    if (!lowerCurrentProcess(niceness)) {
        return false;
    }
    // Schedulers that let a thread keep its time slice when another wakes (EEVDF) still
    // interrupt it for one that asked for a shorter slice than its own: the longest slice
    // makes every thread of the default length, the window's among them, get a processor from
    // this one at once. Older schedulers ignore the slice; nothing is lost when it is refused.
    SchedulingAttributes attributes;
    attributes.policy = SCHED_BATCH;
    attributes.niceness = niceness;
    attributes.runtime = LongestSliceNs;
    const int savedErrno = errno;
    syscall(SYS_sched_setattr, 0, &attributes, 0);
    errno = savedErrno;
    return true;
}

std::optional<int> BackgroundPriority::nicenessOf(qint64 pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray line = stat.readAll();
    // The program name in parentheses may itself hold blanks and parentheses: the fields
    // are counted from the last closing one. The niceness is the 19th field, the 17th after it.
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    constexpr qsizetype NicenessField = 16;
    if (fields.size() <= NicenessField) {
        return std::nullopt;
    }
    bool ok = false;
    const int niceness = fields.at(NicenessField).toInt(&ok);
    return ok ? std::optional<int>(niceness) : std::nullopt;
}

int BackgroundPriority::targetNiceness(int requested)
{
    return requested > 0 ? childNiceness(requested) : 0;
}

int BackgroundPriority::applyTo(QProcess& process, int niceness)
{
    const int target = targetNiceness(niceness);
    if (target > 0) {
        process.setChildProcessModifier([target] { lowerCurrentProcess(target); });
    } else {
        process.setChildProcessModifier({});
    }
    return target;
}

bool BackgroundPriority::confirm(qint64 pid, int niceness, const QString& program)
{
    if (niceness <= 0) {
        return true;
    }
    const std::optional<int> actual = nicenessOf(pid);
    if (!actual || *actual >= niceness) {
        return true;
    }
    // The same refusal would repeat for every start: once is enough to explain it.
    static std::atomic_bool reported { false };
    if (!reported.exchange(true)) {
        qWarning().noquote() << QStringLiteral("Could not lower the priority of %1 to niceness %2; it runs at "
                                               "niceness %3 and may slow the window down while it works.")
                                    .arg(program)
                                    .arg(niceness)
                                    .arg(*actual);
    }
    return false;
}
