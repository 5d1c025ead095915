// Message files and message texts: LoadLibraryExW loads a message catalog (eventlog/catalog.h)
// as a data file, FormatMessageW formats a message of a catalog, of the system's texts (Win32
// codes and HRESULTs) or of a string, and FreeLibrary releases the catalog.
#pragma once

#include <cstdarg>

#include "win32/errors.h"
#include "win32/module.h"
#include "win32/types.h"

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

// Only data files load: dwFlags must hold LOAD_LIBRARY_AS_DATAFILE (or its exclusive or
// image-resource forms); anything else gives ERROR_NOT_SUPPORTED, as no code is ever loaded.
// hFile must be null. A missing file gives ERROR_MOD_NOT_FOUND, a file that is no catalog
// ERROR_BAD_EXE_FORMAT. "\" in the path is taken as "/". Each call gives a new handle.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Releases a handle from LoadLibraryExW; any other handle gives ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE hLibModule);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))

// FormatMessageW as Windows defines it, with these rules:
// - The source: FROM_HMODULE searches the catalog lpSource (a null lpSource stands for the
//   program, which holds no messages); FROM_SYSTEM the system's texts, which hold the Win32
//   codes and the HRESULTs this system meets (an HRESULT of facility 7 has its Win32 code's text);
//   both flags search the catalog first. FROM_STRING formats lpSource, which must be a literal
//   of the program. An unknown id gives ERROR_MR_MID_NOT_FOUND. dwLanguageId is not used (one
//   language).
// - Inserts %1 .. %99 come only from an argument array (FORMAT_MESSAGE_ARGUMENT_ARRAY: Arguments
//   is a DWORD_PTR array cast to va_list*): the default !s! takes a wide string, other !format!s
//   take the element as a number, character or pointer; the array must hold every insert the
//   text names, as on Windows. An insert's text is copied as it is and never scanned again, so
//   a "%1" inside an insert stays "%1". A message with inserts and no
//   argument array fails with ERROR_INVALID_PARAMETER; IGNORE_INSERTS copies the inserts as
//   written.
// - %0 ends the text, %n is a line break (CR LF), %r a CR, %t a tab, %% %space %. %! the
//   character itself.
// - The width (the low 8 bits): 0 keeps the text's line breaks; FORMAT_MESSAGE_MAX_WIDTH_MASK
//   turns each of them into one space, so the text comes out on one line; 1 .. 254 also wraps
//   lines at that width.
// - With ALLOCATE_BUFFER, lpBuffer is a WCHAR** that receives a block of at least nSize
//   characters, freed with LocalFree; else nSize is the buffer's size in characters and a text
//   that does not fit gives ERROR_INSUFFICIENT_BUFFER. A text over 65535 characters gives
//   ERROR_MORE_DATA.
// Returns the characters stored, without the terminator; 0 with the last error on failure. An
// empty text gives 0 with ERROR_SUCCESS and allocates nothing (*lpBuffer becomes null).
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
