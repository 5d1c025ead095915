// The program's own file, its string table and its command line.
#pragma once

#include "win32/types.h"

// hModule must be null (the program itself). Returns the length copied; when the buffer is short
// the path is cut, terminated, and ERROR_INSUFFICIENT_BUFFER is set.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);  // null: the program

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
// Splits a command line as the Windows shell does; free with LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
HANDLE LocalFree(void* p);
