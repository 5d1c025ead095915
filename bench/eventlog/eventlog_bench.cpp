// The event log against the plainest safe peer: ReportEventW of one event with two strings
// against open, lock, append and close of a line of the same size; and FormatMessageW of a
// catalog message with two inserts against the layer's printf of the same text. The program ends
// by printing how long ours takes relative to the peer (below 1 is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "eventlog/eventlog.h"
#include "eventlog/message.h"
#include "ratios.h"
#include "test_messages.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/root.h"

namespace {

std::string g_root;
const char16_t kAccount[] = u"CORP\\administrator";
const char16_t kCode[] = u"0x80070005";

void OursReport(benchmark::State& state) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  LPCWSTR strings[] = {kAccount, kCode};
  for (auto _ : state) {
    BOOL ok = ReportEventW(h, EVENTLOG_ERROR_TYPE, 1, TEST_MSG_LOGON_FAILED, nullptr, 2, 0, strings, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  DeregisterEventSource(h);
}

void PeerReport(benchmark::State& state) {
  std::string path = g_root + "/peer.log";
  // The same bytes as the record: header, source and the two strings in UTF-16.
  std::string line(56 + 2 * (7 + sizeof(kAccount) / 2 + sizeof(kCode) / 2), 'x');
  line.back() = '\n';
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    flock(fd, LOCK_EX);
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    benchmark::DoNotOptimize(n);
  }
}

void OursFormat(benchmark::State& state) {
  HMODULE module = LoadLibraryExW(win32::FromUtf8(QV_BENCH_CATALOG).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(kAccount), reinterpret_cast<DWORD_PTR>(kCode)};
  for (auto _ : state) {
    WCHAR* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             module, TEST_MSG_LOGON_FAILED, 0, reinterpret_cast<LPWSTR>(&text), 128,
                             reinterpret_cast<va_list*>(args));
    benchmark::DoNotOptimize(n);
    LocalFree(text);
  }
  FreeLibrary(module);
}

void PeerFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string text = win32::FormatToStringW(u"qvadmin: The logon of %s failed with %s. ", kAccount, kCode);
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(OursReport)->UseRealTime();
BENCHMARK(PeerReport)->UseRealTime();
BENCHMARK(OursFormat)->UseRealTime();
BENCHMARK(PeerFormat)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char tmpl[] = "/tmp/qv-eventlog-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  setenv("VELTRANE_ROOT", tmpl, 1);
  setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
  win32::ResetPlatformRootForTests();
  qvbench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("event log time relative to its peer (below 1 is faster):", {"Report", "Format"}, "Ours", "Peer",
                       "/real_time", 6);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
