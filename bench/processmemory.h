#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace BenchMemory {

// Kilobytes of resident memory of this process; 0 where /proc cannot be read.
inline qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

} // namespace BenchMemory
