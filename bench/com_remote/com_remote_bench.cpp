// Calls per second between two processes: IRtEcho::Join(BSTR, BSTR) through its
// proxy and stub, against a plain request and reply carrying the same two strings
// over a Unix-domain socket. Both servers run in one child process of this program.
#include "com/proxystub.h"
#include "com/remote.h"
#include "ratios.h"
#include "rt_objects.h"
#include "win32/root.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace {

// Times one string-joining call made over two routes to a forked child. main forks before any
// benchmark runs; the child exports an echo object, sends its reference as one line of text
// through a pipe, then answers plain requests on its main thread. The parent turns that line into
// g_echo and keeps its socket end in g_plain, and both must be set before the benchmarks run
// because ComJoin and PlainJoin use them unchecked. TimesReporter keeps the two times, from which
// main prints the rates.
IRtEcho* g_echo = nullptr;
int g_plain = -1;
const std::u16string kUser = u"someone@example";
const std::u16string kDomain = u"EXAMPLE\\someone";

// A stream socket may hand over fewer bytes than asked, so this loops until n bytes are in. End of
// stream and errors both return false, with the buffer possibly part filled.
bool ReadAll(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t got = read(fd, c, n);
    if (got <= 0) return false;
    c += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t put = write(fd, c, n);
    if (put <= 0) return false;
    c += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The plain peer: a frame of two counted strings in, one counted string out.
void ServePlain(int fd) {
  for (;;) {
    // Lengths count 16-bit units, not bytes, hence the doubling in the reads below. Both are
    // checked before anything is allocated; a length over 4096 ends the service rather than the
    // one request.
    std::uint32_t len[2];
    if (!ReadAll(fd, len, sizeof len) || len[0] > 4096 || len[1] > 4096) return;
    std::u16string a(len[0], 0), b(len[1], 0);
    if (!ReadAll(fd, a.data(), len[0] * 2) || !ReadAll(fd, b.data(), len[1] * 2)) return;
    std::u16string joined = a + b;
    std::uint32_t n = static_cast<std::uint32_t>(joined.size());
    std::string out(reinterpret_cast<const char*>(&n), 4);
    out.append(reinterpret_cast<const char*>(joined.data()), joined.size() * 2);
    if (!WriteAll(fd, out.data(), out.size())) return;
  }
}

void ComJoin(benchmark::State& state) {
  // The arguments are allocated once, outside the timed loop. The result is a new BSTR per call,
  // so freeing it belongs to the measured cost.
  BSTR a = SysAllocString(kUser.c_str());
  BSTR b = SysAllocString(kDomain.c_str());
  for (auto _ : state) {
    BSTR joined = nullptr;
    if (FAILED(g_echo->Join(a, b, &joined))) state.SkipWithError("call failed");
    SysFreeString(joined);
  }
  SysFreeString(a);
  SysFreeString(b);
}

void PlainJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t len[2] = {static_cast<std::uint32_t>(kUser.size()), static_cast<std::uint32_t>(kDomain.size())};
    // The request is gathered into one buffer and sent with one WriteAll. Both strings have 15
    // units, so it is 8 + 30 + 30 = 68 bytes, and the reply is 4 + 60 = 64 bytes.
    std::string req(reinterpret_cast<const char*>(len), sizeof len);
    req.append(reinterpret_cast<const char*>(kUser.data()), kUser.size() * 2);
    req.append(reinterpret_cast<const char*>(kDomain.data()), kDomain.size() * 2);
    std::uint32_t n = 0;
    if (!WriteAll(g_plain, req.data(), req.size()) || !ReadAll(g_plain, &n, 4)) state.SkipWithError("call failed");
    std::u16string joined(n, 0);
    ReadAll(g_plain, joined.data(), n * 2);
    benchmark::DoNotOptimize(joined);
  }
}

}  // namespace

// Wall time is needed because much of each call is spent in the child, which this process's CPU
// time leaves out. It also adds "/real_time" to the names, which main uses to look up the times.
BENCHMARK(ComJoin)->UseRealTime();
BENCHMARK(PlainJoin)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char root[] = "/tmp/qv-com-bench-XXXXXX";
  if (!mkdtemp(root)) return 1;
  // Set before the fork, so that parent and child inherit the same root.
  setenv("VELTRANE_ROOT", root, 1);
  win32::ResetPlatformRootForTests();
  int plain[2], ready[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, plain) != 0 || pipe(ready) != 0) return 1;
  // The child serves both before this process starts any thread.
  pid_t child = fork();
  if (child == 0) {
    // The child drops its copies of the parent's ends. If it kept plain[0], the parent's close
    // would never show up as end of stream in ServePlain.
    close(plain[0]);
    close(ready[0]);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
    rt::CRtEcho* echo = nullptr;
    rt::CRtEcho::CreateObject(&echo);
    com::ObjectReference ref;
    // _exit skips the exit handlers and stdio buffers copied from the parent. Exiting also closes
    // the pipe, which ends the parent's wait for the line.
    if (FAILED(com::ExportObjectReference(static_cast<IRtEcho*>(echo), IID_IRtEcho, &ref))) _exit(1);
    std::string text = com::FormatObjectReference(ref) + "\n";
    WriteAll(ready[1], text.data(), text.size());
    ServePlain(plain[1]);
    _exit(0);
  }
  close(plain[1]);
  // With this copy open, a child that died early would leave the read loop below waiting forever.
  // The newline ends the normal case, since the child keeps its own end open while it serves.
  close(ready[1]);
  g_plain = plain[0];
  std::string line;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  com::ObjectReference ref;
  if (!com::ParseObjectReference(line, &ref) ||
      FAILED(com::ImportObjectReference(ref, IID_IRtEcho, reinterpret_cast<void**>(&g_echo)))) {
    kill(child, SIGKILL);
    return 1;
  }
  qvbench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are nanoseconds per call, so 1e9 over a time is a rate. With 20000 for COM and 5000 for
  // plain, that is 50000 and 200000 calls per second, and COM runs at 0.25 of the plain rate.
  const double comTime = reporter.Time("ComJoin/real_time"), plainTime = reporter.Time("PlainJoin/real_time");
  if (comTime > 0 && plainTime > 0)
    std::printf("\ncalls per second: COM %.0f, plain socket %.0f; COM at %.2f of the plain rate\n", 1e9 / comTime,
                1e9 / plainTime, plainTime / comTime);
  benchmark::Shutdown();
  // The proxy is released while the process holding its object is still alive, so this comes
  // before the kill.
  g_echo->Release();
  close(g_plain);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
