// FormatMessageW over arbitrary message texts (a catalog file is outside input), with a full
// argument array of strings, at every width.
#include <cstddef>
#include <cstdint>
#include <string>

#include "eventlog/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::u16string text;
  for (std::size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  static const char16_t kInsert[] = u"in%1sert";
  DWORD_PTR args[99];
  for (DWORD_PTR& a : args) a = reinterpret_cast<DWORD_PTR>(kInsert);
  WCHAR* out = nullptr;
  DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY | data[0];
  if (FormatMessageW(flags, text.c_str(), 0, 0, reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(args)))
    LocalFree(out);
  return 0;
}
