// WriteMuLawStream on a one-minute 8 kHz voice mail made by sox, against sox's own conversion of
// the same file (run as a process, start-up included) and against a plain loop through a decoding
// table into a vector. Prints our time relative to each peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "host/tracelog.h"
#include "wav_support.h"

namespace {

using wavtest::RunSox;

wavtest::TempRoot g_root("qv-mulaw-bench");
std::vector<uint8_t> g_file;

// Keeps what is written in a buffer sized once, as an attachment stream in memory would.
class BufferStream final : public wavtest::StreamBase {
 public:
  std::vector<uint8_t> data;
  size_t used = 0;
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (used + cb > data.size()) return STG_E_MEDIUMFULL;
    std::memcpy(data.data() + used, pv, cb);
    used += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
};

void Ours(benchmark::State& state) {
  std::vector<uint8_t> file = g_file;
  const std::vector<uint8_t> header(g_file.begin(), g_file.begin() + 64);
  BufferStream stream;
  stream.data.resize(g_file.size() * 2);
  for (auto _ : state) {
    std::memcpy(file.data(), header.data(), header.size());  // the conversion rewrites it in place
    stream.used = 0;
    if (WriteMuLawStream(&stream, static_cast<DWORD>(file.size()), file.data()) != S_OK) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(stream.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

void SoxProcess(benchmark::State& state) {
  const std::string in = g_root.dir + "/minute.wav";
  const std::string out = g_root.dir + "/minute-pcm.wav";
  for (auto _ : state) {
    if (RunSox({in, "-e", "signed-integer", "-b", "16", out}) != 0) {
      state.SkipWithError("sox failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

void TableLoop(benchmark::State& state) {
  SHORT table[256];
  for (int c = 0; c < 256; ++c) table[c] = MuLawToLinear(static_cast<BYTE>(c));
  const std::vector<wavtest::Chunk> chunks = wavtest::Chunks(g_file);
  const wavtest::Chunk* samples = wavtest::FindChunk(chunks, "data");
  const size_t start = samples ? samples->offset + 8 : g_file.size();
  std::vector<int16_t> out;
  for (auto _ : state) {
    out.clear();
    for (size_t i = start; i < g_file.size(); ++i) out.push_back(table[g_file[i]]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto ours = times_.find("Ours/real_time");
    if (ours == times_.end()) return;
    std::printf("\nconversion time of a one-minute voice mail relative to (below 1 is faster):\n");
    for (const char* peer : {"SoxProcess", "TableLoop"}) {
      auto p = times_.find(std::string(peer) + "/real_time");
      if (p == times_.end() || p->second <= 0) continue;
      std::printf("  %-10s %.3f\n", peer, ours->second / p->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

std::u16string g_LogFileName = u"vrel-bench.log";
CTraceLog g_TraceLog(g_LogFileName.c_str());

BENCHMARK(Ours)->UseRealTime();
BENCHMARK(SoxProcess)->UseRealTime();
BENCHMARK(TableLoop)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string in = g_root.dir + "/minute.wav";
  if (RunSox({"-r", "8000", "-n", "-e", "mu-law", "-b", "8", in, "synth", "60", "sine", "300-3300"}) != 0) {
    std::fprintf(stderr, "sox could not make the voice mail\n");
    return 1;
  }
  g_file = wavtest::ReadAll(in);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
