// A writing process for the event-log tests: `event_writer <source> <writer> <threads> <events>`
// reports <events> events from each of <threads> threads, with the strings "writer <w>",
// "thread <t>" and "event <k>", and ends with 0 when every report succeeded.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/eventlog.h"
#include "win32/codepage.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::u16string source = win32::FromUtf8(argv[1]);
  std::string writer = argv[2];
  int threads = std::atoi(argv[3]);
  int events = std::atoi(argv[4]);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
      if (!h) {
        ++failures;
        return;
      }
      std::u16string w = win32::FromUtf8("writer " + writer);
      std::u16string th = win32::FromUtf8("thread " + std::to_string(t));
      for (int k = 0; k < events; ++k) {
        std::u16string ev = win32::FromUtf8("event " + std::to_string(k));
        LPCWSTR strings[] = {w.c_str(), th.c_str(), ev.c_str()};
        if (!ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 1, 0x40040006, nullptr, 3, 0, strings, nullptr)) ++failures;
      }
      DeregisterEventSource(h);
    });
  }
  for (std::thread& t : pool) t.join();
  return failures == 0 ? 0 : 1;
}
