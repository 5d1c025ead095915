// Fuzzes the parser of qvreg's value data: the first byte picks the type and the separator, the
// rest is the data text. Whatever parses must show and parse back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "regtool/value_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY, REG_QWORD};
  DWORD type = kTypes[data[0] % 6];
  std::string separator = (data[0] & 0x80) ? std::string(1, '#') : std::string();
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<BYTE> bytes;
  std::string error;
  if (!regtool::ParseValueData(type, text, separator, &bytes, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  std::string shown = regtool::FormatValueData(type, bytes);
  std::string exported = regtool::ExportValueLine(u"v", type, bytes);
  if (exported.empty()) abort();
  // Query joins multi strings with "\0", so only data written with that separator comes back.
  if (type == REG_MULTI_SZ && !separator.empty()) return 0;
  std::vector<BYTE> again;
  if (!regtool::ParseValueData(type, shown, std::string(), &again, &error)) abort();
  if (again != bytes) abort();
  return 0;
}
