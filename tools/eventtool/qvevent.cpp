// qvevent: shows the events of an event log, oldest first.
//   qvevent [<log>] [/n <count>]     the log (default Application); /n: only the newest <count>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "eventlog/eventlog.h"
#include "win32/codepage.h"
#include "win32/errors.h"

namespace {

// Prints the events of one log to standard output, in the order ReadEvents delivers them. The
// program reads its arguments, loads the whole log into memory and then describes and writes the
// part asked for. The exit code is 0 for success or a help request, 1 when the log cannot be read
// and 2 for bad arguments.
int Usage() {
  std::fprintf(stderr, "usage: qvevent [<log>] [/n <count>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log = "Application";
  long count = -1;
  bool have_log = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/n" || a == "-n") {
      if (++i == argc) return Usage();
      char* end = nullptr;
      count = std::strtol(argv[i], &end, 10);
      if (!end || *end || count < 0) return Usage();
    } else if (a == "/?" || a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!have_log && !a.empty() && a[0] != '/' && a[0] != '-') {
      log = a;
      have_log = true;
    } else {
      return Usage();
    }
  }
  std::vector<eventlog::EventRecord> events;
  if (!eventlog::ReadEvents(win32::FromUtf8(log), &events)) {
    std::fprintf(stderr, "qvevent: cannot read %s (error %u)\n", eventlog::EventFilePath(win32::FromUtf8(log)).c_str(),
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  // Without /n count stays -1 and first is 0, so the whole log is shown. With 10 events, /n 3
  // starts at index 7, and /n 20 starts at 0 instead of wrapping below zero.
  size_t first = count >= 0 && static_cast<size_t>(count) < events.size() ? events.size() - static_cast<size_t>(count) : 0;
  for (size_t i = first; i < events.size(); ++i) {
    std::string text = eventlog::DescribeEvent(events[i]);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}
