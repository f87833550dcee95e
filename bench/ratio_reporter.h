// The console output of a benchmark program, then each figure named in a list as a multiple of
// its reference from the same run. The machines these run on are shared: the CPU time of the
// median repetition (or of the one run) is compared, which other processes disturb far less than
// the wall time.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillmar_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called at the end with the CPU times by benchmark name, in the benchmark's time unit.
    using Summary = std::function<void(const std::map<std::string, double>&)>;
    explicit RatioReporter(Summary summary) : summary_(std::move(summary)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                cpu_[name] = r.GetAdjustedCPUTime();
                from_median_[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !from_median_[name]) {
                cpu_[name] = r.GetAdjustedCPUTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        summary_(cpu_);
    }

private:
    Summary summary_;
    std::map<std::string, double> cpu_;
    std::map<std::string, bool> from_median_;
};

// Runs the benchmarks with a RatioReporter; the body of a program's main().
inline int run_with_ratios(int argc, char** argv, RatioReporter::Summary summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace quillmar_bench
