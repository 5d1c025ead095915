// The bounded formatter against glibc's snprintf on the formats of trace lines: each case runs
// ours and snprintf on the same format and arguments, and the program ends by printing, per
// case, how long ours takes relative to snprintf (below 1 is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratios.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

constexpr size_t kLine = 1023;  // the trace log's buffer

void OursTimestamp(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    auto r = win32::FormatA(buf, sizeof buf, "%d.%d.%d %d:%d:%d.%d", 5, 3, 2014, 9, 7, 2, 45);
    benchmark::DoNotOptimize(r);
  }
}
void GlibcTimestamp(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "%d.%d.%d %d:%d:%d.%d", 5, 3, 2014, 9, 7, 2, 45);
    benchmark::DoNotOptimize(n);
  }
}

void OursFailedStep(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    auto r = win32::FormatA(buf, sizeof buf, "Profile %s: Logon failed (0x%8.8X). Will retry in 2 minutes.",
                            "Voicemail Profile 01", E_FAIL);
    benchmark::DoNotOptimize(r);
  }
}
void GlibcFailedStep(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "Profile %s: Logon failed (0x%8.8X). Will retry in 2 minutes.",
                          "Voicemail Profile 01", static_cast<unsigned>(E_FAIL));
    benchmark::DoNotOptimize(n);
  }
}

// A wide trace line against the narrow snprintf of the same text (glibc's wide printf reads
// wchar_t, not UTF-16, so it is no peer for the wide path).
void OursWideProgress(benchmark::State& state) {
  WCHAR buf[kLine];
  for (auto _ : state) {
    auto r = win32::FormatW(buf, kLine, u"CExConnector::CExConnector(const wchar_t* szProfileName)=%s\n",
                            u"Voicemail Profile 01");
    benchmark::DoNotOptimize(r);
  }
}
void GlibcWideProgress(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "CExConnector::CExConnector(const wchar_t* szProfileName)=%s\n",
                          "Voicemail Profile 01");
    benchmark::DoNotOptimize(n);
  }
}

void OursMixed(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    auto r = win32::FormatA(buf, sizeof buf, "[%5u] mail %I64u for '%-20s' took %.3f s, %d%% done, ptr %p", 1234u,
                            9876543210ull, "user@example.com", 0.125, 42, static_cast<void*>(buf));
    benchmark::DoNotOptimize(r);
  }
}
void GlibcMixed(benchmark::State& state) {
  char buf[kLine];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "[%5u] mail %llu for '%-20s' took %.3f s, %d%% done, ptr %p", 1234u,
                          9876543210ull, "user@example.com", 0.125, 42, static_cast<void*>(buf));
    benchmark::DoNotOptimize(n);
  }
}

// A text longer than the buffer: ours stops at the end of the buffer.
void OursTruncated(benchmark::State& state) {
  char buf[64];
  std::string big(4000, 'x');
  for (auto _ : state) {
    auto r = win32::FormatA(buf, sizeof buf, "head %s tail %d", big.c_str(), 7);
    benchmark::DoNotOptimize(r);
  }
}
void GlibcTruncated(benchmark::State& state) {
  char buf[64];
  std::string big(4000, 'x');
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "head %s tail %d", big.c_str(), 7);
    benchmark::DoNotOptimize(n);
  }
}

}  // namespace

BENCHMARK(OursTimestamp);
BENCHMARK(GlibcTimestamp);
BENCHMARK(OursFailedStep);
BENCHMARK(GlibcFailedStep);
BENCHMARK(OursWideProgress);
BENCHMARK(GlibcWideProgress);
BENCHMARK(OursMixed);
BENCHMARK(GlibcMixed);
BENCHMARK(OursTruncated);
BENCHMARK(GlibcTruncated);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvbench::TimesReporter reporter(qvbench::TimesReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("formatter time relative to glibc snprintf (below 1 is faster):",
                       {"Timestamp", "FailedStep", "WideProgress", "Mixed", "Truncated"}, "Ours", "Glibc", "", 14);
  benchmark::Shutdown();
  return 0;
}
