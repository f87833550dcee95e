// The output a benchmark program's flags ask for (--benchmark_format=console|json|csv,
// --benchmark_color), then each figure named in a list as a multiple of its reference from the
// same run. The ratio lines follow the table on standard output in the console format; in json and
// csv they go to standard error, so that standard output stays what a script reads. The machines
// these run on are shared: the CPU time of the median repetition (or of the one run) is compared,
// which other processes disturb far less than the wall time.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace benchmark {
// The library parses its flags into these and builds the reporter it shows when given none of its
// own from them; the library exports both, but version 1.7's header does not declare them. Taking
// them keeps a program that brings its own reporter to the same format and colours.
extern std::string FLAGS_benchmark_format;
namespace internal {
ConsoleReporter::OutputOptions GetOutputOptions(bool force_no_color);
} // namespace internal
} // namespace benchmark

namespace quillmar_bench {

class RatioReporter : public benchmark::BenchmarkReporter {
public:
    // Called at the end with the CPU times by benchmark name, in the benchmark's time unit, and
    // the stream the ratio lines go to.
    using Summary = std::function<void(const std::map<std::string, double>&, std::FILE* out)>;

    // Call after benchmark::Initialize, which reads the flags.
    explicit RatioReporter(Summary summary) : summary_(std::move(summary)) {
        const std::string& format = benchmark::FLAGS_benchmark_format;
        if (format == "json") {
            shown_ = std::make_unique<benchmark::JSONReporter>();
        } else if (format == "csv") {
            // Deprecated upstream, still what --benchmark_format=csv asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            shown_ = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
        } else {
            shown_ = std::make_unique<benchmark::ConsoleReporter>(
                benchmark::internal::GetOutputOptions(false));
            ratios_out_ = stdout;
        }
    }

    bool ReportContext(const Context& context) override {
        return shown_->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        shown_->ReportRuns(runs);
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
        shown_->Finalize();
        // What the reporter wrote goes out before the ratio lines behind it.
        shown_->GetOutputStream().flush();
        summary_(cpu_, ratios_out_);
        std::fflush(ratios_out_);
    }

private:
    Summary summary_;
    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
    std::FILE* ratios_out_ = stderr;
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
