// Paired benchmarks: each path's own benchmark and its peer's run alternately (A B A B ...) for a
// number of rounds, and the ratio of each round's two times gives the median and spread printed
// at the end. bench/run gathers the "row" lines of every benchmark program into one table.
//
//   --rounds=N     rounds of each pair (default 5, or the environment's QV_BENCH_ROUNDS)
//   --short        one round with a tiny minimum time each: builds and runs every path once, as CI
//                  does so that no benchmark rots (the numbers then mean nothing)
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qvbench {

// kSpeed: the ratio is the peer's time over ours (higher is better), met at or above the target.
// kTime: the ratio is our time over the peer's (lower is better), met at or below the target.
enum class Goal { kSpeed, kTime };

struct Pair {
  std::string path;  // what is measured, as the table shows it
  std::string ours;  // benchmark names as registered, with their argument and "/real_time" parts
  std::string peer;
  Goal goal;
  double target;
};

namespace detail {

class Capture : public benchmark::ConsoleReporter {
 public:
  double last_ns = -1;
  bool error = false;
  bool ReportContext(const Context& context) override {
    if (context_shown_) return true;  // once, not before every run
    context_shown_ = true;
    return ConsoleReporter::ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) error = true;
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        last_ns = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  bool context_shown_ = false;
};

inline std::string Exact(const std::string& name) {
  std::string out = "^";
  for (char c : name) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out + "$";
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace detail

// Runs the pairs and prints one tab-separated line per pair:
//   row  path  ours-ns  peer-ns  ratio  ratio-min  ratio-max  target  met|MISSED|-
// where the ratio is speed (peer time / ours) or time (ours / peer time) as the goal says.
// setup runs once after the arguments are read; false ends the program with status 1.
inline int Main(int argc, char** argv, const std::vector<Pair>& pairs, const std::function<bool()>& setup = {}) {
  int rounds = 5;
  if (const char* env = std::getenv("QV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::vector<char*> args;
  std::string min_time = "--benchmark_min_time=0.001";
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (i > 0 && std::strcmp(argv[i], "--short") == 0) {
      rounds = 1;
      args.push_back(min_time.data());
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (setup && !setup()) return 1;

  int status = 0;
  struct Times {
    std::vector<double> ours, peer, ratio;
  };
  std::vector<Times> times(pairs.size());
  detail::Capture capture;
  auto run = [&](const std::string& name) {
    capture.last_ns = -1;
    capture.error = false;
    if (benchmark::RunSpecifiedBenchmarks(&capture, detail::Exact(name)) != 1 || capture.error ||
        capture.last_ns <= 0) {
      std::fprintf(stderr, "benchmark %s did not run\n", name.c_str());
      status = 1;
      return -1.0;
    }
    return capture.last_ns;
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t p = 0; p < pairs.size(); ++p) {
      const double ours = run(pairs[p].ours);
      const double peer = run(pairs[p].peer);
      if (ours <= 0 || peer <= 0) continue;
      times[p].ours.push_back(ours);
      times[p].peer.push_back(peer);
      times[p].ratio.push_back(pairs[p].goal == Goal::kSpeed ? peer / ours : ours / peer);
    }
  }
  std::fflush(stdout);
  std::printf("\n");  // the console's last colour code ends without a line break
  for (size_t p = 0; p < pairs.size(); ++p) {
    const Pair& pair = pairs[p];
    const Times& t = times[p];
    if (t.ratio.empty()) continue;
    const double ratio = detail::Median(t.ratio);
    const bool speed = pair.goal == Goal::kSpeed;
    const bool met = speed ? ratio >= pair.target : ratio <= pair.target;
    char target[64] = "-";  // a target of 0 or less: the ratio is shown for comparison only
    if (pair.target > 0)
      std::snprintf(target, sizeof target, "%s %.2fx %s", speed ? ">=" : "<=", pair.target, speed ? "speed" : "time");
    std::printf("row\t%s\t%.0f\t%.0f\t%.2f\t%.2f\t%.2f\t%s\t%s\n", pair.path.c_str(), detail::Median(t.ours),
                detail::Median(t.peer), ratio, *std::min_element(t.ratio.begin(), t.ratio.end()),
                *std::max_element(t.ratio.begin(), t.ratio.end()), target,
                pair.target > 0 ? (met ? "met" : "MISSED") : "-");
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return status;
}

}  // namespace qvbench
