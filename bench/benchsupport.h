#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

// Small helpers the benchmarks share.
namespace BenchSupport {

// Runs the event loop until done() holds; false after timeoutMs. The thread sleeps in the
// event loop between passes instead of spinning: a spinning wait takes a core from the
// product's own threads, which on a machine pinned to two cores is half of what it has. A
// timer wakes the loop every millisecond, so a condition another thread turns without posting
// an event here is still seen within a slice as before, and a stall meter on the same loop
// still ticks often.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.setInterval(1);
    wake.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Bytes that do not compress, the same for the same seed.
inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

} // namespace BenchSupport
