// The formatting engine against glibc snprintf on the formats trace lines use, into a fixed
// buffer. After the runs it prints the time ratio (engine / glibc) of each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "esl/esl_format.h"

namespace {

// Runs four kinds of format through esl_snprintf and through snprintf, each pair with the same
// values and a 256-byte buffer on the stack. The two halves of a pair share the name after
// BM_Engine_ or BM_Glibc_. Ratio_Reporter stores each time under its full name, and print_ratios
// joins the halves by that shared ending once all runs are over, so a new pair needs matching
// names to get a ratio line.
constexpr unsigned kTid = 0x1a4;
constexpr unsigned kAddress = 0xC0A80001u;

void BM_Engine_TraceLine(benchmark::State& state) {
  char buffer[256];
  unsigned tick = 12345;
  for (auto _ : state) {
    // The changing tick keeps the formatted text from being the same each time. The first pass has
    // 12346, which prints as [12.346].
    ++tick;
    benchmark::DoNotOptimize(esl_snprintf(buffer, sizeof buffer,
                                          "{0x%03x} [%u.%03u] [%s] call %s failed, status %d, peer %pa:%u\n", kTid,
                                          tick / 1000, tick % 1000, "xrpc", "updateVoiceMailInfo", -3, kAddress,
                                          2000u));
    // Makes the compiler treat the buffer's bytes as read, so the stores into it cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
}

void BM_Glibc_TraceLine(benchmark::State& state) {
  char buffer[256];
  unsigned tick = 12345;
  for (auto _ : state) {
    ++tick;
    // snprintf has no counterpart to %pa, so the address goes in as four shifted bytes: 0xC0A80001
    // gives 192, 168, 0 and 1. Splitting it is part of the time measured on this side.
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer,
                                           "{0x%03x} [%u.%03u] [%s] call %s failed, status %d, peer %u.%u.%u.%u:%u\n",
                                           kTid, tick / 1000, tick % 1000, "xrpc", "updateVoiceMailInfo", -3,
                                           kAddress >> 24, (kAddress >> 16) & 0xFF, (kAddress >> 8) & 0xFF,
                                           kAddress & 0xFF, 2000u));
    benchmark::ClobberMemory();
  }
}

void BM_Engine_Integers(benchmark::State& state) {
  char buffer[256];
  int v = 1;
  for (auto _ : state) {
    // A multiplicative step gives numbers of varying length. From 1 the first is 1103527590, whose
    // low 12 bits are 3750, so the last field prints as "3750" and two spaces.
    v = v * 1103515245 + 12345;
    // The value is widened before the shift, so the 64-bit conversion gets a number too large for
    // 32 bits. The engine spells that conversion %qd, the glibc side %lld.
    benchmark::DoNotOptimize(esl_snprintf(buffer, sizeof buffer, "%d %u %x %08X %qd %-6d|", v, v, v, v,
                                          static_cast<long long>(v) << 20, v & 0xFFF));
    benchmark::ClobberMemory();
  }
}

void BM_Glibc_Integers(benchmark::State& state) {
  char buffer[256];
  int v = 1;
  for (auto _ : state) {
    v = v * 1103515245 + 12345;
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%d %u %x %08X %lld %-6d|", v,
                                           static_cast<unsigned>(v), static_cast<unsigned>(v),
                                           static_cast<unsigned>(v), static_cast<long long>(v) << 20, v & 0xFFF));
    benchmark::ClobberMemory();
  }
}

void BM_Engine_Strings(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // Covers plain, padded and cut strings. "xrpc_tcp_srv" has exactly 12 characters, so %-12s
    // adds no padding here, and %.4s stops after "trun".
    benchmark::DoNotOptimize(esl_snprintf(buffer, sizeof buffer, "%s=%s; %-12s| %.4s", "log_device", "stderr",
                                          "xrpc_tcp_srv", "truncated"));
    benchmark::ClobberMemory();
  }
}

void BM_Glibc_Strings(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%s=%s; %-12s| %.4s", "log_device", "stderr",
                                           "xrpc_tcp_srv", "truncated"));
    benchmark::ClobberMemory();
  }
}

void BM_Engine_Fixed(benchmark::State& state) {
  char buffer[256];
  double v = 0.125;
  for (auto _ : state) {
    // Adding a third gives digits that do not end early, so both conversions have to round. The
    // first value prints as "0.458 4.583333e-01".
    v += 1.0 / 3;
    benchmark::DoNotOptimize(esl_snprintf(buffer, sizeof buffer, "%.3f %e", v, v));
    benchmark::ClobberMemory();
  }
}

void BM_Glibc_Fixed(benchmark::State& state) {
  char buffer[256];
  double v = 0.125;
  for (auto _ : state) {
    v += 1.0 / 3;
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%.3f %e", v, v));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Engine_TraceLine);
BENCHMARK(BM_Glibc_TraceLine);
BENCHMARK(BM_Engine_Integers);
BENCHMARK(BM_Glibc_Integers);
BENCHMARK(BM_Engine_Strings);
BENCHMARK(BM_Glibc_Strings);
BENCHMARK(BM_Engine_Fixed);
BENCHMARK(BM_Glibc_Fixed);

// Keeps the time per iteration of each run so that the pairs can be compared at the end.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are left out. When a benchmark is repeated, the last repetition
    // replaces the earlier ones.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // The map is sorted by name, so the lines come out as Fixed, Integers, Strings, TraceLine
    // whatever the order of registration.
    for (const auto& [name, engine] : m_times) {
      if (name.rfind("BM_Engine_", 0) != 0) continue;
      // The prefix BM_Engine_ is 10 characters long, so BM_Engine_Fixed leaves "Fixed" and looks
      // for BM_Glibc_Fixed. A pair with one side filtered out gets no line.
      const std::string peer = "BM_Glibc_" + name.substr(10);
      const auto it = m_times.find(peer);
      if (it == m_times.end() || it->second <= 0) continue;
      // Below 1 the engine is faster: 150 ns against 200 ns prints 0.75.
      std::printf("ratio engine/glibc %-10s %.2f\n", name.substr(10).c_str(), engine / it->second);
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
