// The mailbox service's trace log: one text file beside the program, written by every thread.
// Level 0 lines are always written, other levels only when "LogEnabled" was 1 at start.
// Formats follow the Windows printf conventions and must be literals of the program; outside
// text goes in as an argument of "%s" (wide writer) or "%ls"/"%s" (narrow writer).
#pragma once

#include <atomic>
#include <fstream>
#include <span>
#include <string>

#include "win32/format.h"
#include "win32/sync.h"
#include "win32/types.h"

class CTraceLog {
 public:
  explicit CTraceLog(const WCHAR* szFileName);
  ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  template <class... A>
  void Write(int level, const WCHAR* szFormat, const A&... a) {
    if (!IsLevelEnabled(level)) return;
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    VWrite(level, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)));
  }
  template <class... A>
  void WriteA(int level, const char* szFormat, const A&... a) {
    if (!IsLevelEnabled(level)) return;
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    VWriteA(level, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)));
  }
  void VWrite(int level, const WCHAR* szFormat, std::span<const win32::FmtArg> args);
  void VWriteA(int level, const char* szFormat, std::span<const win32::FmtArg> args);

  bool IsLevelEnabled(int level) const { return level == 0 || m_bEnabled.load(std::memory_order_relaxed); }
  void Close();

 private:
  // Appends one line (time stamp, thread id, text) to the file and flushes it; under m_cs.
  void WriteLine(const std::u16string& stamp, const WCHAR* szText, size_t cchText);

  CRITICAL_SECTION m_cs;
  std::atomic<bool> m_bEnabled;
  std::ofstream m_stream;
};

// "LogEnabled" of the product key is 1 (read with all access; any failure gives false).
bool IsLogEnabled();
// Full path of the program file.
std::u16string GetModulePath();
// Local time as "day.month.year hour:minute:second.milliseconds", plain decimals.
std::u16string FormatTimestamp();
std::string FormatTimestampA();

// Process globals; defined with the program's other globals, in their order.
extern std::u16string g_LogFileName;
extern CTraceLog g_TraceLog;
