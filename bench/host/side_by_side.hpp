// Runs pairs of Google benchmarks side by side in one process, each pair the shell's path and the
// floor it is measured against: their repetitions are interleaved at random, so a drift of the
// machine's speed reaches both alike, and after the table each pair's ratio of medians is printed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Pair {
  std::string shell;  // the benchmark names
  std::string floor;
};

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  explicit SideBySideReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %12s %12s %8s\n", "median real time (us)", "shell", "floor", "ratio");
    for (const Pair& p : pairs_) {
      if (medians_.count(p.shell) == 0 || medians_.count(p.floor) == 0) continue;
      const double shell = medians_[p.shell], floor = medians_[p.floor];
      std::printf("%-44s %12.1f %12.1f %8.2f\n", (p.shell + " / " + p.floor).c_str(), shell, floor, shell / floor);
    }
  }

 private:
  std::vector<Pair> pairs_;
  std::map<std::string, double> medians_;
};

// Runs the registered benchmarks, `repetitions` of each (unless the command line says otherwise).
inline int run_side_by_side(int argc, char** argv, std::vector<Pair> pairs, int repetitions = 15) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave.data(), repeat.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SideBySideReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
