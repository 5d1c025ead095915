// One-character encoders and decoders of the code pages the layer knows (UTF-8, UTF-16,
// Windows-1252, Latin-1), shared by the code-page functions and the formatter. Internal to the
// win32 library.
#pragma once

#include <cstddef>

#include "win32/types.h"

namespace win32::detail {

constexpr char32_t kReplacementChar = 0xFFFD;

// The ANSI code page in force (1252, 28591 or 65001): the setting VELTRANE_ACP read once, or
// what SetAnsiCodePage chose since.
UINT AnsiCodePage();
// CP_ACP, CP_THREAD_ACP and CP_OEMCP resolved to the ANSI page; 0 for a page the layer does not know.
UINT ResolveCodePage(UINT cp);

// Decodes one character at s (n > 0 units available). Returns the units consumed (at least 1);
// an ill-formed sequence gives U+FFFD and sets *bad.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out, bool* bad);
size_t DecodeUtf16(const WCHAR* s, size_t n, char32_t* out, bool* bad);
// Encodes a scalar value; returns the units written (UTF-8 at most 4, UTF-16 at most 2).
size_t EncodeUtf8(char32_t c, char* out);
size_t EncodeUtf16(char32_t c, WCHAR* out);

// Single-byte pages (1252, 28591): byte to character, and character to byte (false when the
// page has no byte for it).
char32_t SingleByteToChar(UINT cp, unsigned char b);
bool CharToSingleByte(UINT cp, char32_t c, unsigned char* out);

// Narrow text of a resolved code page, one character at a time.
size_t DecodeNarrow(UINT cp, const unsigned char* s, size_t n, char32_t* out, bool* bad);
// Returns the bytes written (at most 4); 0 when the page cannot hold the character.
size_t EncodeNarrow(UINT cp, char32_t c, char* out);

}  // namespace win32::detail
