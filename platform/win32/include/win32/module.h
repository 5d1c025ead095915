// The program's own file, its string table and its command line.
#pragma once

#include "win32/types.h"

// hModule must be null or the program's handle. Returns the length copied; when the buffer is
// short the path is cut, terminated, nSize is returned and ERROR_INSUFFICIENT_BUFFER is set.
// The path is the program file (/proc/self/exe), with "/" separators.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);  // null: the program
// Everything is linked into the program, so every address (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
// and a null name give the program's handle.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

// String tables are compiled into each program: a static StringTableRegistration adds its entries.
// LoadStringW copies at most cchBufferMax - 1 characters and terminates; returns the count copied,
// 0 when the id is unknown (ERROR_RESOURCE_NAME_NOT_FOUND). cchBufferMax 0 returns a read-only pointer
// to the text in *lpBuffer and its length.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

namespace win32 {
struct StringTableEntry {
  UINT id;
  const WCHAR* text;
};
struct StringTableRegistration {
  StringTableRegistration(const StringTableEntry* entries, size_t count);
};
// Replaces the process command line (GetCommandLineW); a program's main sets it from argv.
void SetCommandLineFromArgv(int argc, char** argv);
}  // namespace win32

LPWSTR GetCommandLineW();
// Splits a command line as the Windows shell does; free with LocalFree. The program name (first
// word) ends at whitespace or, when quoted, at the next quote, without escapes; in the other words
// 2n backslashes before a quote give n and the quote opens or closes a quoted part, 2n+1 give n
// and a literal quote, other backslashes are literal, and "" inside a quoted part is one quote.
// An empty line gives the program's path as the one argument.
LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
// Frees a block this layer handed out for LocalFree (CommandLineToArgvW); returns null.
HANDLE LocalFree(void* p);
