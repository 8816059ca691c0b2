#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace StreamBench {

// The console output of Google Benchmark, plus the ratio of each pair of benchmarks named
// in advance (ours over the baseline, CPU time per iteration), printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // With realTime, the pair compares wall-clock times: for work that spreads over threads,
    // whose CPU time the benchmark's own thread does not see.
    void addPair(const std::string& ours, const std::string& baseline, double limit, bool realTime = false)
    {
        m_pairs.push_back({ ours, baseline, limit, realTime });
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.iterations > 0) {
                m_cpuTime[run.benchmark_name()] = run.GetAdjustedCPUTime();
                m_realTime[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const Pair& pair : m_pairs) {
            const std::map<std::string, double>& times = pair.realTime ? m_realTime : m_cpuTime;
            const auto ours = times.find(pair.ours);
            const auto baseline = times.find(pair.baseline);
            if (ours == times.end() || baseline == times.end() || baseline->second <= 0) {
                continue;
            }
            const double ratio = ours->second / baseline->second;
            std::printf("RATIO %s / %s = %.2f (limit %.2f) %s\n", pair.ours.c_str(), pair.baseline.c_str(),
                ratio, pair.limit, ratio <= pair.limit ? "OK" : "OVER");
        }
    }

private:
    struct Pair
    {
        std::string ours;
        std::string baseline;
        double limit;
        bool realTime;
    };
    std::vector<Pair> m_pairs;
    std::map<std::string, double> m_cpuTime;
    std::map<std::string, double> m_realTime;
};

} // namespace StreamBench
