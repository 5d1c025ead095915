// Feeds arbitrary formats to the bounded formatter, narrow and wide, with arguments of every
// kind. Checks that the output stays inside its buffer, is terminated, and is a prefix of the
// unbounded output of the same format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/format.h"

namespace {

const win32::FmtArg kArgs[] = {
    win32::FmtArg(42),
    win32::FmtArg("narrow \xE9"),
    win32::FmtArg(u"wide \u20AC\U0001F600"),
    win32::FmtArg(-7ll),
    win32::FmtArg(3.25),
    win32::FmtArg(static_cast<const char*>(nullptr)),
    win32::FmtArg(u'\u4E2D'),
    win32::FmtArg('c'),
    win32::FmtArg(static_cast<const void*>(kArgs)),
    win32::FmtArg(0xFFFFFFFFu),
};

constexpr size_t kCanary = 8;

template <class C>
void Check(const C* fmt, size_t size, size_t argCount) {
  std::span<const win32::FmtArg> args(kArgs, argCount);
  std::vector<C> buf(size + kCanary, C(0x5A));
  win32::FormatResult r;
  std::basic_string<C> full;
  if constexpr (sizeof(C) == 1) {
    r = win32::VFormatA(buf.data(), size, fmt, args);
    full = win32::VFormatToStringA(fmt, args);
  } else {
    r = win32::VFormatW(buf.data(), size, fmt, args);
    full = win32::VFormatToStringW(fmt, args);
  }
  for (size_t i = size; i < buf.size(); ++i)
    if (buf[i] != C(0x5A)) std::abort();  // wrote past the buffer
  if (size == 0) {
    if (r.length != 0) std::abort();
    return;
  }
  if (r.length >= size || buf[r.length] != 0) std::abort();
  if (full.compare(0, r.length, buf.data(), r.length) != 0) std::abort();
  if (r.truncated != (full.size() > size - 1)) std::abort();
  if (!r.truncated && r.length != full.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 512) return 0;  // long formats only repeat what short ones cover
  const size_t bufSize = data[0] % 97;
  const size_t argCount = data[1] % (sizeof kArgs / sizeof kArgs[0] + 1);
  data += 2;
  size -= 2;
  std::string narrow(reinterpret_cast<const char*>(data), size);
  narrow.push_back('\0');
  Check(narrow.c_str(), bufSize, argCount);
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  wide.push_back(u'\0');
  Check(wide.c_str(), bufSize, argCount);
  return 0;
}
