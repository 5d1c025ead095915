// UTF-16 <-> narrow text in UTF-8, Windows-1252 and Latin-1, with the Windows size rules:
// a length of -1 converts the terminator too, a destination size of 0 asks for the size needed,
// a destination that is too small fails with ERROR_INSUFFICIENT_BUFFER.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "textcodec.h"
#include "win32/codepage.h"
#include "win32/errors.h"

namespace win32::detail {
namespace {

// Windows-1252 bytes 0x80-0x9F. The five bytes the page leaves undefined map to the C1 control
// of the same value, as Windows does, so every byte survives a round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// The environment is read once, on the first call, and the result is kept; later changes to the
// variable have no effect. An unset or unrecognised value selects Windows-1252.
UINT AnsiCodePageFromEnvironment() {
  static const UINT cp = [] {
    const char* v = std::getenv("VELTRANE_ACP");
    if (v && std::strcmp(v, "28591") == 0) return UINT{CP_LATIN1};
    if (v && std::strcmp(v, "65001") == 0) return UINT{CP_UTF8};
    return UINT{CP_1252};
  }();
  return cp;
}

// Zero means that no override is set and the environment decides.
std::atomic<UINT> g_ansiOverride{0};

// The default bounds fit a general continuation byte; DecodeUtf8 narrows them for the second byte
// of some sequences.
bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

}  // namespace

// Relaxed order is enough because the page number stands alone and publishes no other data.
UINT AnsiCodePage() {
  UINT o = g_ansiOverride.load(std::memory_order_relaxed);
  return o ? o : AnsiCodePageFromEnvironment();
}

// Turns the alias pages into a concrete page. Zero means unsupported, and both conversion
// functions below report it as an invalid parameter.
UINT ResolveCodePage(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
      return AnsiCodePage();
    case CP_UTF8:
    case CP_1252:
    case CP_LATIN1:
      return cp;
    default:
      return 0;
  }
}

// Decodes one character and returns the bytes consumed. The caller must pass n of at least 1,
// since s[0] is read unchecked. The result is at least 1, so decoding loops move forward. The flag
// bad is only ever set, not cleared, so one flag can cover a whole string.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out, bool* bad) {
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; they end in the last
  // branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *out = kReplacementChar;
    *bad = true;
    return 1;
  }
  // An incomplete sequence is replaced as a whole (its maximal valid prefix), then decoding
  // resumes at the byte that broke it.
  size_t i = 1;
  for (; i <= need; ++i) {
    // For E2 82 41 the check fails at i = 2, so two bytes become one replacement and 41 is decoded
    // next as "A". For ED A0 80 it fails at i = 1, and the three bytes become three replacements.
    if (i >= n || !IsContinuation(s[i], i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) {
      *out = kReplacementChar;
      *bad = true;
      return i;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    c = (c << 6) | (s[i] & 0x3F);
  }
  *out = c;
  return i;
}

// Follows the same contract as DecodeUtf8, counted in UTF-16 units: n must be at least 1, and bad
// is only set.
size_t DecodeUtf16(const WCHAR* s, size_t n, char32_t* out, bool* bad) {
  char16_t u = s[0];
  if (u < 0xD800 || u > 0xDFFF) {
    *out = u;
    return 1;
  }
  // D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200), which is U+1F600. A high surrogate without its
  // partner consumes one unit, so the unit after it is still decoded on its own.
  if (u <= 0xDBFF && n > 1 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    *out = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (s[1] - 0xDC00));
    return 2;
  }
  *out = kReplacementChar;
  *bad = true;
  return 1;
}

// Needs room for 4 bytes and does not check c. The decoders here yield neither surrogates nor
// values above U+10FFFF, so their output can be passed straight in.
size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Needs room for 2 units; like EncodeUtf8, it relies on the caller for a valid c.
size_t EncodeUtf16(char32_t c, WCHAR* out) {
  if (c < 0x10000) {
    out[0] = static_cast<WCHAR>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<WCHAR>(0xD800 + (c >> 10));
  out[1] = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
  return 2;
}

char32_t SingleByteToChar(UINT cp, unsigned char b) {
  if (cp == CP_1252 && b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;
}

bool CharToSingleByte(UINT cp, char32_t c, unsigned char* out) {
  // Both single-byte pages agree with Unicode outside 0x80-0x9F, so only that range and characters
  // above 0xFF go further.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *out = static_cast<unsigned char>(c);
    return true;
  }
  if (cp == CP_LATIN1) {
    if (c <= 0xFF) {
      *out = static_cast<unsigned char>(c);
      return true;
    }
    return false;
  }
  // Searches the table in reverse: U+20AC is found at index 0 and gives 0x80. U+0080 is not in the
  // table, so it has no byte in Windows-1252.
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) {
      *out = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Only UTF-8 input can set bad, because each byte has a meaning in the single-byte pages.
// MB_ERR_INVALID_CHARS therefore has no effect on those.
size_t DecodeNarrow(UINT cp, const unsigned char* s, size_t n, char32_t* out, bool* bad) {
  if (cp == CP_UTF8) return DecodeUtf8(s, n, out, bad);
  *out = SingleByteToChar(cp, s[0]);
  return 1;
}

// Returns 0, with nothing written, when the page lacks the character; the callers then put in a
// substitute. This cannot happen for UTF-8.
size_t EncodeNarrow(UINT cp, char32_t c, char* out) {
  if (cp == CP_UTF8) return EncodeUtf8(c, out);
  unsigned char b;
  if (!CharToSingleByte(cp, c, &b)) return 0;
  out[0] = static_cast<char>(b);
  return 1;
}

}  // namespace win32::detail

using namespace win32::detail;

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = ResolveCodePage(CodePage);
  if (cp == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  // With -1 the terminator is converted and counted like any other character. With an explicit
  // length the output is terminated only if the input held a terminator.
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  size_t written = 0;
  bool bad = false;
  for (size_t i = 0; i < n;) {
    char32_t c;
    i += DecodeNarrow(cp, s + i, n - i, &c, &bad);
    WCHAR units[2];
    size_t k = EncodeUtf16(c, units);
    if (cchWideChar > 0) {
      // The check covers the whole character, so a surrogate pair is not split. Text written
      // before the failure stays in the buffer.
      if (written + k > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      for (size_t j = 0; j < k; ++j) lpWideCharStr[written + j] = units[j];
    }
    written += k;
  }
  // Tested after the loop, so the destination already holds replacement characters, and a buffer
  // that is too small is reported first.
  if (bad && (dwFlags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return static_cast<int>(written);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = ResolveCodePage(CodePage);
  // This looks at the page as passed, not as resolved: CP_ACP may resolve to UTF-8 and still take
  // the two default-character arguments.
  if (cp == 0 || (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
    // UTF-8 has no default character: Windows refuses one.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // Only the first byte of the caller's default is used, so a multi-byte default is not supported.
  const char defaultChar = lpDefaultChar ? lpDefaultChar[0] : '?';
  size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  size_t written = 0;
  bool bad = false;
  bool usedDefault = false;
  for (size_t i = 0; i < n;) {
    char32_t c;
    i += DecodeUtf16(lpWideCharStr + i, n - i, &c, &bad);
    char bytes[4];
    size_t k = EncodeNarrow(cp, c, bytes);
    // A lone surrogate also lands here on a single-byte page, since it was decoded to the
    // replacement character, which those pages lack.
    if (k == 0) {
      bytes[0] = defaultChar;
      k = 1;
      usedDefault = true;
    }
    if (cbMultiByte > 0) {
      if (written + k > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(lpMultiByteStr + written, bytes, k);
    }
    written += k;
  }
  if (bad && (dwFlags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // UTF-8 can encode any decoded character, so usedDefault stays false there; malformed input is
  // what counts as a substitution.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = (usedDefault || (cp == CP_UTF8 && bad)) ? TRUE : FALSE;
  return static_cast<int>(written);
}

UINT GetACP() { return AnsiCodePage(); }

// The layer has no OEM tables: the OEM code page is the ANSI one.
UINT GetOEMCP() { return AnsiCodePage(); }

BOOL OemToCharA(LPCSTR src, LPSTR dst) {
  if (!src || !dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The OEM page equals the ANSI page, so this is a copy. The destination must hold the text and
  // its terminator; memmove allows the two to overlap.
  if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
  return TRUE;
}

BOOL CharToOemA(LPCSTR src, LPSTR dst) { return OemToCharA(src, dst); }

namespace win32 {

bool SetAnsiCodePage(UINT cp) {
  // Zero is refused as well, so an override can be replaced but not removed.
  if (cp != CP_1252 && cp != CP_LATIN1 && cp != CP_UTF8) return false;
  g_ansiOverride.store(cp, std::memory_order_relaxed);
  return true;
}

namespace {

// Does not fail: malformed input becomes the replacement character, or "?" where the page lacks
// it, and the bad flag is dropped. Embedded nulls are converted like other characters.
std::string NarrowFrom(UINT cp, std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    i += DecodeUtf16(s.data() + i, s.size() - i, &c, &bad);
    char bytes[4];
    size_t k = EncodeNarrow(cp, c, bytes);
    if (k == 0) {
      bytes[0] = '?';
      k = 1;
    }
    out.append(bytes, k);
  }
  return out;
}

std::u16string WideFrom(UINT cp, std::string_view s) {
  std::u16string out;
  // This is enough for the whole result, because no character takes more UTF-16 units than it had
  // bytes; four UTF-8 bytes give two units.
  out.reserve(s.size());
  bool bad = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    i += DecodeNarrow(cp, p + i, s.size() - i, &c, &bad);
    WCHAR units[2];
    out.append(units, EncodeUtf16(c, units));
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::u16string_view s) { return NarrowFrom(CP_UTF8, s); }
std::u16string FromUtf8(std::string_view s) { return WideFrom(CP_UTF8, s); }
// The ANSI page is looked up on each call, so text narrowed before a SetAnsiCodePage call may not
// widen back correctly after it.
std::string ToAnsi(std::u16string_view s) { return NarrowFrom(AnsiCodePage(), s); }
std::u16string FromAnsi(std::string_view s) { return WideFrom(AnsiCodePage(), s); }

}  // namespace win32
