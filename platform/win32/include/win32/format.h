// Bounded, type-safe printf with Windows conventions.
// In a wide format "%s" is wide and "%hs" narrow, "%S" the other width; in a narrow format "%s" is
// narrow and "%ls" wide. Arguments are captured by type: a conversion whose argument has the wrong
// kind prints a visible marker "<bad arg>" instead of reading memory. The output is always
// terminated and cut to the size given; the result says whether it was cut.
// The format must be a literal of the program: outside text is passed as an argument of "%s".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "win32/types.h"

namespace win32 {

struct FmtArg {
  enum Kind : std::uint8_t { Int, UInt, Double, NarrowStr, WideStr, Pointer, Char, WChar };
  Kind kind;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char* s;
    const WCHAR* ws;
    const void* p;
  };
  FmtArg(bool v) : kind(Int), i(v) {}
  FmtArg(char v) : kind(Char), i(static_cast<unsigned char>(v)) {}
  FmtArg(WCHAR v) : kind(WChar), u(v) {}
  FmtArg(signed char v) : kind(Int), i(v) {}
  FmtArg(unsigned char v) : kind(UInt), u(v) {}
  FmtArg(short v) : kind(Int), i(v) {}
  FmtArg(unsigned short v) : kind(UInt), u(v) {}
  FmtArg(int v) : kind(Int), i(v) {}
  FmtArg(unsigned v) : kind(UInt), u(v) {}
  FmtArg(long v) : kind(Int), i(v) {}
  FmtArg(unsigned long v) : kind(UInt), u(v) {}
  FmtArg(long long v) : kind(Int), i(v) {}
  FmtArg(unsigned long long v) : kind(UInt), u(v) {}
  FmtArg(double v) : kind(Double), d(v) {}
  FmtArg(const char* v) : kind(NarrowStr), s(v) {}
  FmtArg(char* v) : kind(NarrowStr), s(v) {}
  FmtArg(const WCHAR* v) : kind(WideStr), ws(v) {}
  FmtArg(WCHAR* v) : kind(WideStr), ws(v) {}
  FmtArg(const std::string& v) : kind(NarrowStr), s(v.c_str()) {}
  FmtArg(const std::u16string& v) : kind(WideStr), ws(v.c_str()) {}
  FmtArg(std::nullptr_t) : kind(Pointer), p(nullptr) {}
  template <class T>
    requires(std::is_enum_v<T>)
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, WCHAR>)
  FmtArg(T* v) : kind(Pointer), p(v) {}
};

struct FormatResult {
  size_t length;   // characters written, without the terminator
  bool truncated;  // the full text did not fit
};

// Core formatters over captured arguments. cch/cb include room for the terminator; 0 writes nothing.
FormatResult VFormatW(WCHAR* buf, size_t cch, const WCHAR* fmt, std::span<const FmtArg> args);
FormatResult VFormatA(char* buf, size_t cb, const char* fmt, std::span<const FmtArg> args);
std::u16string VFormatToStringW(const WCHAR* fmt, std::span<const FmtArg> args);
std::string VFormatToStringA(const char* fmt, std::span<const FmtArg> args);

template <class... A>
FormatResult FormatW(WCHAR* buf, size_t cch, const WCHAR* fmt, const A&... a) {
  const FmtArg args[sizeof...(A) + 1] = {FmtArg(a)..., FmtArg(0)};
  return VFormatW(buf, cch, fmt, std::span<const FmtArg>(args, sizeof...(A)));
}
template <class... A>
FormatResult FormatA(char* buf, size_t cb, const char* fmt, const A&... a) {
  const FmtArg args[sizeof...(A) + 1] = {FmtArg(a)..., FmtArg(0)};
  return VFormatA(buf, cb, fmt, std::span<const FmtArg>(args, sizeof...(A)));
}
template <class... A>
std::u16string FormatToStringW(const WCHAR* fmt, const A&... a) {
  const FmtArg args[sizeof...(A) + 1] = {FmtArg(a)..., FmtArg(0)};
  return VFormatToStringW(fmt, std::span<const FmtArg>(args, sizeof...(A)));
}
template <class... A>
std::string FormatToStringA(const char* fmt, const A&... a) {
  const FmtArg args[sizeof...(A) + 1] = {FmtArg(a)..., FmtArg(0)};
  return VFormatToStringA(fmt, std::span<const FmtArg>(args, sizeof...(A)));
}

}  // namespace win32

// Windows-named wrappers: the count includes the terminator; the result is the length written,
// or -1 when the text was cut (as _snwprintf reports it).
template <class... A>
int _snwprintf_s(WCHAR* buf, size_t cch, const WCHAR* fmt, const A&... a) {
  auto r = win32::FormatW(buf, cch, fmt, a...);
  return r.truncated ? -1 : static_cast<int>(r.length);
}
template <class... A>
int _snprintf_s(char* buf, size_t cb, const char* fmt, const A&... a) {
  auto r = win32::FormatA(buf, cb, fmt, a...);
  return r.truncated ? -1 : static_cast<int>(r.length);
}
