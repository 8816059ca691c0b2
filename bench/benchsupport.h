#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// Small helpers the benchmarks share.
namespace BenchSupport {

// Runs the event loop until done() holds; false after timeoutMs. sliceMs bounds each pass, so a
// short slice also lets a stall meter on the same loop tick often.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 120000, int sliceMs = 5)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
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
