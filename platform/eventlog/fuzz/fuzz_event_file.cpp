// The event file's readers over arbitrary bytes: one record, and a whole file (its header copies
// and the walk of its ring). Any local account may write the file, so it is outside input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "event_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  eventlog::EventRecord e;
  if (eventlog::DecodeRecord(data, size, &e)) {
    std::vector<std::uint8_t> again = eventlog::EncodeRecord(e);
    eventlog::EventRecord back;
    if (!eventlog::DecodeRecord(again.data(), again.size(), &back) || back.strings != e.strings) __builtin_trap();
  }
  static const std::string path = "/tmp/qv-fuzz-event-file-" + std::to_string(getpid()) + ".evt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::vector<eventlog::EventRecord> events;
    DWORD error = 0;
    eventlog::ReadEventFile(path, &events, &error);
    std::remove(path.c_str());
  }
  return 0;
}
