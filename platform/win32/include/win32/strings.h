// Wide and narrow string helpers with Windows semantics. Case-insensitive compares fold letters
// to lower case and then compare code units, as the C runtime's _wcsicmp does in the C locale: so
// "_" (0x5F) sorts before every letter, while an ordinal compare puts it between "Z" and "a".
// The C runtime's compares (_wcsicmp, _wcsnicmp, _stricmp, _strnicmp) and LessNoCaseW fold A to Z
// only, as in the C locale; lstrcmpiW, EqualsNoCase and the case changes also fold Latin-1 letters.
// A null string compares as an empty one.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

int lstrlenW(LPCWSTR s);  // 0 for null
int lstrlenA(LPCSTR s);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int cchMax);
int _wcsicmp(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n);
int _stricmp(LPCSTR a, LPCSTR b);
int _strnicmp(LPCSTR a, LPCSTR b, size_t n);
size_t wcslen16(LPCWSTR s);
int wcscmp16(LPCWSTR a, LPCWSTR b);
LPWSTR wcsncpy16(LPWSTR dst, LPCWSTR src, size_t n);
LPCWSTR wcschr16(LPCWSTR s, WCHAR c);
LPCWSTR wcsrchr16(LPCWSTR s, WCHAR c);
LPCWSTR wcsstr16(LPCWSTR s, LPCWSTR sub);
LPWSTR CharNextW(LPCWSTR p);  // next character, surrogate pairs counted as one; stays on the terminator
LPWSTR CharUpperW(LPWSTR s);
LPWSTR CharLowerW(LPWSTR s);
WCHAR towlower16(WCHAR c);
WCHAR towupper16(WCHAR c);

namespace win32 {
// Case-insensitive ordering for std::map and friends: the order of _wcsicmp.
struct LessNoCaseW {
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};
// Equality as lstrcmpiW finds it.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
}  // namespace win32
