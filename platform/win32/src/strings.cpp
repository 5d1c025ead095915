// Wide and narrow string helpers. lstrcmpiW and the case changes fold ASCII and Latin-1 (plus
// U+0178, the capital of U+00FF); the C runtime's compares fold A to Z only, as in the C locale.
// Every other character compares as it is.
#include <cstring>

#include "win32/strings.h"

namespace {

// Compares, copies, searches and changes the case of strings, mostly null-terminated ones. The
// C-style compares run through CompareW or CompareA, which treat null as an empty string and
// differ only in folding and length limit. The win32 helpers at the end work on views with
// explicit lengths instead, so a zero unit does not end them. Folding maps one unit to one unit
// and ignores the locale, so lengths never change and case can be changed in place.
const WCHAR kEmpty[1] = {0};

LPCWSTR OrEmpty(LPCWSTR s) { return s ? s : kEmpty; }
LPCSTR OrEmpty(LPCSTR s) { return s ? s : ""; }

char FoldA(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

WCHAR FoldAsciiW(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 0x20) : c; }

enum class Fold { None, Ascii, Latin1 };

// Compares up to n units, folded or not; the difference of the first units that differ.
int CompareW(LPCWSTR a, LPCWSTR b, size_t n, Fold fold) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = a[i], y = b[i];
    if (fold == Fold::Ascii) {
      x = FoldAsciiW(x);
      y = FoldAsciiW(y);
    } else if (fold == Fold::Latin1) {
      x = towlower16(x);
      y = towlower16(y);
    }
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    // Both strings end here; with kAll as the limit, this is what stops the loop on equal strings.
    if (x == 0) break;
  }
  return 0;
}

int CompareA(LPCSTR a, LPCSTR b, size_t n) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char.
    auto x = static_cast<unsigned char>(FoldA(a[i]));
    auto y = static_cast<unsigned char>(FoldA(b[i]));
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (x == 0) break;
  }
  return 0;
}

constexpr size_t kAll = static_cast<size_t>(-1);

}  // namespace

WCHAR towlower16(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 0x20);
  // 0xC0 becomes 0xE0; 0xD7 is the multiplication sign and has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 0x20);
  if (c == 0x178) return 0xFF;
  return c;
}

WCHAR towupper16(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  // Subtracting 0x20 would give 0xDF, a different letter, so this one has its own mapping.
  if (c == 0xFF) return 0x178;
  return c;
}

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::char_traits<WCHAR>::length(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
// Reduced to -1, 0 or 1, while the C runtime compares below return the raw difference: "a" against
// "c" gives -1 here and -2 from _wcsicmp.
int lstrcmpW(LPCWSTR a, LPCWSTR b) { return Sign(CompareW(a, b, kAll, Fold::None)); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return Sign(CompareW(a, b, kAll, Fold::Latin1)); }
int _wcsicmp(LPCWSTR a, LPCWSTR b) { return CompareW(a, b, kAll, Fold::Ascii); }
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n) { return CompareW(a, b, n, Fold::Ascii); }
int _stricmp(LPCSTR a, LPCSTR b) { return CompareA(a, b, kAll); }
int _strnicmp(LPCSTR a, LPCSTR b, size_t n) { return CompareA(a, b, n); }
int wcscmp16(LPCWSTR a, LPCWSTR b) { return CompareW(a, b, kAll, Fold::None); }
size_t wcslen16(LPCWSTR s) { return s ? std::char_traits<WCHAR>::length(s) : 0; }

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int cchMax) {
  if (!dst || cchMax <= 0) return dst;
  src = OrEmpty(src);
  int i = 0;
  // cchMax counts the terminator: "hello" with cchMax 4 becomes "hel".
  for (; i < cchMax - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR wcsncpy16(LPWSTR dst, LPCWSTR src, size_t n) {
  src = OrEmpty(src);
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  // Pads with zeros up to n; a source of n or more units leaves dst without a terminator.
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

LPCWSTR wcschr16(LPCWSTR s, WCHAR c) {
  if (!s) return nullptr;
  for (;; ++s) {
    // Tested before the end check, so a search for 0 finds the terminator.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

LPCWSTR wcsrchr16(LPCWSTR s, WCHAR c) {
  if (!s) return nullptr;
  LPCWSTR last = nullptr;
  for (;; ++s) {
    if (*s == c) last = s;
    if (*s == 0) return last;
  }
}

LPCWSTR wcsstr16(LPCWSTR s, LPCWSTR sub) {
  if (!s) return nullptr;
  if (!sub || !*sub) return s;
  size_t n = wcslen16(sub);
  for (; *s; ++s) {
    if (*s == *sub && std::char_traits<WCHAR>::compare(s, sub, n) == 0) return s;
  }
  return nullptr;
}

LPWSTR CharNextW(LPCWSTR p) {
  if (!p || *p == 0) return const_cast<LPWSTR>(p);
  // Steps over a surrogate pair as one character; an unpaired surrogate advances by one unit.
  // Reading p[1] is within the string because p[0] is not the terminator.
  if (p[0] >= 0xD800 && p[0] <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) return const_cast<LPWSTR>(p + 2);
  return const_cast<LPWSTR>(p + 1);
}

LPWSTR CharUpperW(LPWSTR s) {
  for (LPWSTR p = s; p && *p; ++p) *p = towupper16(*p);
  return s;
}

LPWSTR CharLowerW(LPWSTR s) {
  for (LPWSTR p = s; p && *p; ++p) *p = towlower16(*p);
  return s;
}

namespace win32 {

namespace {
int CompareNoCase(std::u16string_view a, std::u16string_view b, Fold fold) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = fold == Fold::Ascii ? FoldAsciiW(a[i]) : towlower16(a[i]);
    WCHAR y = fold == Fold::Ascii ? FoldAsciiW(b[i]) : towlower16(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter sorts first: "ab" comes before "abc".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

bool LessNoCaseW::operator()(std::u16string_view a, std::u16string_view b) const {
  // Letters fold to lower case, so "_" (0x5F) sorts before "A", compared as 0x61. Containers
  // ordered by this rely on the folding staying the same.
  return CompareNoCase(a, b, Fold::Ascii) < 0;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Folds Latin-1 too, so two strings can be equal here that LessNoCaseW orders apart, such as
  // U+00C9 and U+00E9.
  return a.size() == b.size() && CompareNoCase(a, b, Fold::Latin1) == 0;
}

}  // namespace win32
