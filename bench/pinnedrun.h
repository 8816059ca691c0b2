#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>

namespace StreamBench {

// After an unpinned run, runs this program again on cores 0 and 1 only (taskset), so both
// figures come from the same build on the same machine.
inline void runPinnedToo(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED")) {
        return;
    }
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (taskset.isEmpty()) {
        std::printf("\ntaskset is not installed: no pinned run.\n");
        return;
    }
    QStringList arguments { QStringLiteral("-c"), QStringLiteral("0,1"), QString::fromLocal8Bit(argv[0]) };
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    std::printf("\n=== The same run pinned with taskset -c 0,1 ===\n");
    std::fflush(stdout);
    QProcess pinned;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZIROVA_BENCH_PINNED"), QStringLiteral("1"));
    pinned.setProcessEnvironment(environment);
    pinned.setProcessChannelMode(QProcess::ForwardedChannels);
    pinned.start(taskset, arguments);
    pinned.waitForFinished(-1);
}

} // namespace StreamBench
