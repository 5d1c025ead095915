// Conversions between UTF-16 and narrow text: UTF-8 and the ANSI code page.
// The ANSI code page is a setting (VELTRANE_ACP, default 1252); conversions to it never fail:
// an unmappable character becomes the default character "?".
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define CP_1252 1252
#define CP_LATIN1 28591

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L  // ill-formed input with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS
#endif

// cchMultiByte / cchWideChar of -1: the input is terminated and the terminator is converted too.
// A destination size of 0 returns the size needed. Ill-formed UTF-8 and lone surrogates become
// U+FFFD (in UTF-8, EF BF BD) unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS asks to fail.
// There is no best fit: a character the ANSI page lacks becomes lpDefaultChar (default "?").
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
UINT GetACP();
// There are no OEM tables: the OEM code page is the ANSI one, and OemToCharA and CharToOemA copy
// (in place when src and dst are the same).
UINT GetOEMCP();
BOOL OemToCharA(LPCSTR src, LPSTR dst);
BOOL CharToOemA(LPCSTR src, LPSTR dst);

namespace win32 {
// Sets the process ANSI code page (1252 or 28591 or 65001); returns false for an unknown one.
bool SetAnsiCodePage(UINT cp);
// Convenience conversions used where text meets the operating system.
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
std::string ToAnsi(std::u16string_view s);
std::u16string FromAnsi(std::string_view s);
}  // namespace win32
