#pragma once
// The console output as usual, then one table of medians: each figure's own
// benchmark beside its baseline benchmark, with the ratio and the target.
// Benchmarks need Repetitions() so a "median" aggregate exists.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenvale::bench {

// Google Benchmark's set-up with repetitions interleaved unless the command
// line says otherwise, so load on a shared machine falls on ours and the
// baselines alike. False when an argument is not understood.
inline bool initialize_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

struct MedianFigure {
  std::string ours;      // benchmark name of our figure
  std::string baseline;  // benchmark name of its baseline
  std::string label;
  std::string target;
};

class MedianTable : public benchmark::ConsoleReporter {
 public:
  MedianTable(std::string ours_heading, std::string baseline_heading, std::vector<MedianFigure> figures)
      : ours_heading_(std::move(ours_heading)),
        baseline_heading_(std::move(baseline_heading)),
        figures_(std::move(figures)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      const double micros = run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      medians_[run.run_name.function_name] = micros / 1000.0;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::size_t width = 16;
    for (const auto& f : figures_) width = std::max(width, f.label.size());
    const int w = static_cast<int>(width);
    std::printf("\n%-*s %14s %14s %8s %10s\n", w, "figure (median)", ours_heading_.c_str(), baseline_heading_.c_str(),
                "ratio", "target");
    for (const auto& f : figures_) {
      const auto ours = medians_.find(f.ours);
      const auto base = medians_.find(f.baseline);
      if (ours == medians_.end() || base == medians_.end()) continue;
      std::printf("%-*s %11.3f ms %11.3f ms %7.2fx %10s\n", w, f.label.c_str(), ours->second, base->second,
                  base->second > 0 ? ours->second / base->second : 0.0, f.target.c_str());
    }
  }

 private:
  std::string ours_heading_;
  std::string baseline_heading_;
  std::vector<MedianFigure> figures_;
  std::map<std::string, double> medians_;  // milliseconds, by benchmark name
};

}  // namespace quenvale::bench
