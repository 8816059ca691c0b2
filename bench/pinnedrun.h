#pragma once

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>

namespace StreamBench {

// The program's command line as it was started. benchmark::Initialize takes the flags it knows
// out of argv, so argv no longer tells what was asked for once it has run.
inline QStringList startedArguments()
{
    QFile commandLine(QStringLiteral("/proc/self/cmdline"));
    if (!commandLine.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList arguments;
    for (const QByteArray& argument : commandLine.readAll().split('\0')) {
        arguments.append(QString::fromLocal8Bit(argument));
    }
    if (!arguments.isEmpty() && arguments.last().isEmpty()) {
        arguments.removeLast(); // the text ends with a NUL
    }
    return arguments;
}

// Whether this run only lists the benchmarks: then it does no set-up work and starts no pinned run.
inline bool onlyListsBenchmarks()
{
    for (const QString& argument : startedArguments()) {
        if (argument == QLatin1String("--benchmark_list_tests")
            || argument == QLatin1String("--benchmark_list_tests=true")
            || argument == QLatin1String("--benchmark_list_tests=1")) {
            return true;
        }
    }
    return false;
}

// For programs that do their set-up work before benchmark::Initialize: when the run only lists
// the benchmarks, lists the registered ones and says so (true); the program then ends.
inline bool listedBenchmarksOnly(int* argc, char** argv)
{
    if (!onlyListsBenchmarks()) {
        return false;
    }
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// The cores of the pinned run: ZIROVA_BENCH_PINNED_CORES (a taskset list such as "2,3"), else 0,1.
inline QString pinnedCores()
{
    const QString chosen = qEnvironmentVariable("ZIROVA_BENCH_PINNED_CORES").trimmed();
    return chosen.isEmpty() ? QStringLiteral("0,1") : chosen;
}

// After an unpinned run, runs this program again, with the arguments it was started with, on the
// pinned cores only (taskset), so both figures come from the same build on the same machine.
inline void runPinnedToo(int /*argc*/, char** argv)
{
    if (qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED") || onlyListsBenchmarks()) {
        return;
    }
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (taskset.isEmpty()) {
        std::printf("\ntaskset is not installed: no pinned run.\n");
        return;
    }
    QStringList started = startedArguments();
    if (started.isEmpty()) {
        started.append(QString::fromLocal8Bit(argv[0]));
    }
    const QStringList arguments = QStringList { QStringLiteral("-c"), pinnedCores() } + started;
    std::printf("\n=== The same run pinned with taskset -c %s ===\n", qPrintable(pinnedCores()));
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
