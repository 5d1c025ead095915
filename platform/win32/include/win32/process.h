// The own process: its id, its end, and crash dumps.
#pragma once

#include "win32/types.h"

HANDLE GetCurrentProcess();  // pseudo handle
DWORD GetCurrentProcessId();
// Only the own process can be ended: the process exits at once with uExitCode (no exit handlers).
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
[[noreturn]] void ExitProcess(UINT uExitCode);

// In place of MiniDumpWriteDump: writes a readable dump of the process to the open file hFile —
// a backtrace of every thread, /proc/self/status and /proc/self/maps.
using MINIDUMP_TYPE = DWORD;
// The dump is the same whatever the type asks for.
#define MiniDumpNormal 0x00000000u
#define MiniDumpWithHandleData 0x00000004u
#define MiniDumpWithUnloadedModules 0x00000020u
#define MiniDumpWithIndirectlyReferencedMemory 0x00000040u
#define MiniDumpWithProcessThreadData 0x00000100u
#define MiniDumpWithFullMemoryInfo 0x00000800u
#define MiniDumpWithThreadInfo 0x00001000u
BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType, void* ExceptionParam,
                       void* UserStreamParam, void* CallbackParam);

// Environment variables (UTF-16 names and values).
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
