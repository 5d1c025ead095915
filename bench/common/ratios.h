// For the benchmarks that print their own ratios after the runs (beside bench/run's table): a
// console reporter that keeps each benchmark's time per iteration, and the ratio lines of paths
// whose benchmarks are named OURS<case><suffix> and PEER<case><suffix>.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvbench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit TimesReporter(Clock clock = Clock::kReal) : m_clock(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        m_times[r.benchmark_name()] = m_clock == Clock::kCpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // The time per iteration of the benchmark as named in its report ("Name/real_time"), or 0
  // where it did not run.
  double Time(const std::string& name) const {
    auto it = m_times.find(name);
    return it == m_times.end() ? 0 : it->second;
  }

  // The title line, then a line per case that both ran: our time over the peer's.
  void PrintRatios(const char* title, const std::vector<std::string>& cases, const std::string& ours,
                   const std::string& peer, const std::string& suffix, int width) const {
    std::printf("\n%s\n", title);
    for (const std::string& c : cases) {
      auto o = m_times.find(ours + c + suffix);
      auto p = m_times.find(peer + c + suffix);
      if (o == m_times.end() || p == m_times.end() || p->second <= 0) continue;
      std::printf("  %-*s %.2f\n", width, c.c_str(), o->second / p->second);
    }
  }

 private:
  Clock m_clock;
  std::map<std::string, double> m_times;
};

}  // namespace qvbench
