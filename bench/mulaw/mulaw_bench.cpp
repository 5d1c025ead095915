// WriteMuLawStream on a 60-minute 8 kHz voice mail made by sox, into a memory stream sized once,
// against a plain indexed table loop into a preallocated buffer, and against a memcpy of the
// converted size. The data set is this program's own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "host/tracelog.h"
#include "paired.h"
#include "wav_support.h"

namespace {

using wavtest::RunSox;

// The setup callback in main has sox make an hour of mu-law audio, loads the whole file into
// g_file and notes in g_start where its samples begin. Ours converts a private copy of that file,
// TableLoop expands only the samples, and Memcpy moves a block of the converted size. All three
// count the size of the input file as bytes processed, so their speeds compare directly.
wavtest::TempRoot g_root("qv-mulaw-bench");
std::vector<uint8_t> g_file;
size_t g_start = 0;  // where the samples start

// Keeps what is written in a buffer sized once, as an attachment stream in memory would.
class BufferStream final : public wavtest::StreamBase {
 public:
  std::vector<uint8_t> data;
  size_t used = 0;
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    // A write that doesn't fit is refused whole: with 100 bytes of room and 90 used, 20 more fail
    // and used stays at 90.
    if (used + cb > data.size()) return STG_E_MEDIUMFULL;
    std::memcpy(data.data() + used, pv, cb);
    used += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
};

void Ours(benchmark::State& state) {
  std::vector<uint8_t> file = g_file;
  const std::vector<uint8_t> header(g_file.begin(), g_file.begin() + static_cast<long>(g_start));
  BufferStream stream;
  // Room for two output bytes per input byte, so the stream never has to grow while it is timed.
  stream.data.resize(g_file.size() * 2);
  for (auto _ : state) {
    std::memcpy(file.data(), header.data(), header.size());  // the conversion rewrites it in place
    stream.used = 0;
    if (WriteMuLawStream(&stream, static_cast<DWORD>(file.size()), file.data()) != S_OK) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(stream.data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

void TableLoop(benchmark::State& state) {
  SHORT table[256];
  // The table is filled from MuLawToLinear before timing starts, so the loop measures lookups
  // only.
  for (int c = 0; c < 256; ++c) table[c] = MuLawToLinear(static_cast<BYTE>(c));
  const size_t n = g_file.size() - g_start;
  const uint8_t* in = g_file.data() + g_start;
  std::vector<int16_t> out(n);
  for (auto _ : state) {
    int16_t* o = out.data();
    for (size_t i = 0; i < n; ++i) o[i] = table[in[i]];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

void Memcpy(benchmark::State& state) {
  // Each one-byte sample becomes two bytes and the header is added once: 28,800,000 samples give
  // 57,600,000 bytes plus g_start.
  const size_t n = 2 * (g_file.size() - g_start) + g_start;
  std::vector<uint8_t> from(n, 1);
  std::vector<uint8_t> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_file.size()));
}

}  // namespace

// Defined before g_TraceLog, whose constructor takes its characters; globals of one file are
// constructed in the order of definition.
std::u16string g_LogFileName = u"vrel-bench.log";
CTraceLog g_TraceLog(g_LogFileName.c_str());

BENCHMARK(Ours)->UseRealTime();
BENCHMARK(TableLoop)->UseRealTime();
BENCHMARK(Memcpy)->UseRealTime();

int main(int argc, char** argv) {
  return qvbench::Main(
      argc, argv,
      {{"mu-law to PCM, 60-minute file (vs table loop)", "Ours/real_time", "TableLoop/real_time",
        qvbench::Goal::kSpeed, 1.0},
       {"mu-law to PCM, 60-minute file (vs memcpy)", "Ours/real_time", "Memcpy/real_time", qvbench::Goal::kSpeed,
        0.0}},
      [] {
        const std::string in = g_root.dir + "/hour.wav";
        // 8000 samples a second for 3600 seconds, one byte each, make 28,800,000 bytes of samples.
        if (RunSox({"-r", "8000", "-n", "-e", "mu-law", "-b", "8", in, "synth", "3600", "sine", "300-3300"}) != 0) {
          std::fprintf(stderr, "sox could not make the voice mail\n");
          return false;
        }
        g_file = wavtest::ReadAll(in);
        const std::vector<wavtest::Chunk> chunks = wavtest::Chunks(g_file);
        const wavtest::Chunk* samples = wavtest::FindChunk(chunks, "data");
        if (!samples) return false;
        // Skips the chunk's four-byte id and four-byte size: a data chunk at offset 50 has its
        // samples at 58.
        g_start = samples->offset + 8;
        return true;
      });
}
