// WriteMuLawStream on a one-minute 8 kHz voice mail made by sox, against sox's own conversion of
// the same file (run as a process, start-up included) and against a plain loop through a decoding
// table into a vector. Prints our time relative to each peer.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "host/tracelog.h"
#include "win32/root.h"

extern char** environ;

namespace {

std::string g_dir;
std::vector<uint8_t> g_file;

struct BenchRoot {
  BenchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-mulaw-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) g_dir = tmpl;
    setenv("VELTRANE_ROOT", g_dir.c_str(), 1);
    win32::ResetPlatformRootForTests();
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
};
BenchRoot g_benchRoot;

int RunSox(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "sox";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps what is written in a buffer sized once, as an attachment stream in memory would.
class BufferStream final : public IStream {
 public:
  std::vector<uint8_t> data;
  size_t used = 0;
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (used + cb > data.size()) return STG_E_MEDIUMFULL;
    std::memcpy(data.data() + used, pv, cb);
    used += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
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
  const std::string in = g_dir + "/minute.wav";
  const std::string out = g_dir + "/minute-pcm.wav";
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
  size_t start = 12;  // walk the chunks to the samples
  while (start + 8 <= g_file.size() && std::memcmp(&g_file[start], "data", 4) != 0) {
    uint32_t cb = g_file[start + 4] | g_file[start + 5] << 8 | g_file[start + 6] << 16 | g_file[start + 7] << 24;
    start += 8 + cb + (cb & 1);
  }
  start += 8;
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
  const std::string in = g_dir + "/minute.wav";
  if (RunSox({"-r", "8000", "-n", "-e", "mu-law", "-b", "8", in, "synth", "60", "sine", "300-3300"}) != 0) {
    std::fprintf(stderr, "sox could not make the voice mail\n");
    return 1;
  }
  std::ifstream f(in, std::ios::binary);
  g_file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
