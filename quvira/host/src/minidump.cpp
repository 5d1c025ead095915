// The crash dump of the freeze watch: "dumps" beside the program file (or in the account's folder
// under the platform root when the account may not write there), named by local time.
#include "host/eventqueue.h"
#include "host/tracelog.h"
#include "win32/accountfolder.h"
#include "win32/errors.h"
#include "win32/file.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/time.h"

namespace {
// Handle data, unloaded modules, indirectly referenced memory, process thread data, full memory
// information and thread information.
const MINIDUMP_TYPE kDumpType = 0x1964;
}  // namespace

void WriteMiniDump() {
  SYSTEMTIME stUtc;
  SYSTEMTIME stLocal;
  GetSystemTime(&stUtc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &stUtc, &stLocal)) stLocal = stUtc;

  WCHAR szPath[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
  std::u16string folder(szPath, n < MAX_PATH ? n : MAX_PATH - 1);
  size_t slash = folder.find_last_of(u"/\\");
  folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
  // Where the account may not write beside the program: the account's folder under the root.
  folder = win32::FolderForWriting(folder, u"dumps");
  folder += u"dumps/";
  CreateDirectoryW(folder.c_str(), nullptr);

  WCHAR szFile[MAX_PATH];
  win32::FormatW(szFile, MAX_PATH, u"%s%04u_%02u_%02u-%02u_%02u_%02u_%03u_kd.dmp", folder, stLocal.wYear,
                 stLocal.wMonth, stLocal.wDay, stLocal.wHour, stLocal.wMinute, stLocal.wSecond,
                 stLocal.wMilliseconds);
  HANDLE hFile = CreateFileW(szFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE || hFile == nullptr) {
    g_TraceLog.Write(0, u"CreateFile failed. Error=%d", GetLastError());
    return;
  }
  if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), hFile, kDumpType, nullptr, nullptr, nullptr))
    g_TraceLog.Write(0, u"MiniDumpWriteDump failed. Error=%d", GetLastError());
  FlushFileBuffers(hFile);
  CloseHandle(hFile);
}
