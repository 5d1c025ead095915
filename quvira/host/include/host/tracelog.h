// The mailbox service's trace log: one text file beside the program, written by every thread.
// Level 0 lines are always written, other levels only when "LogEnabled" was 1 at start.
// Formats follow the Windows printf conventions and must be literals of the program; outside
// text goes in as an argument of "%s" (wide writer) or "%ls"/"%s" (narrow writer). Control
// characters in string arguments are written as escapes ("\n", "\x1B"), so no argument can end a
// line or forge one; the formats' own line ends stay line ends.
// The file has a size limit (a setting of the instance, 64 MiB unless set, 0 for none): a line
// that would take it past the limit first renames it to "<name>.1" (replacing the older one) and
// starts a new file. Several processes may write the same file: each line and each rotation is
// done under an advisory lock on the file.
#pragma once

#include <atomic>
#include <span>
#include <string>

#include "win32/format.h"
#include "registry/registry.h"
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

  static constexpr ULONGLONG kDefaultMaxSize = 64ull * 1024 * 1024;
  // The size past which the file is rotated; 0: never.
  void SetMaxSize(ULONGLONG cbMax) { m_cbMax.store(cbMax, std::memory_order_relaxed); }
  ULONGLONG MaxSize() const { return m_cbMax.load(std::memory_order_relaxed); }
  // Reads the settings from the instance key: "LogMaxSize" (REG_DWORD, bytes; 0 for no limit). A
  // missing or mistyped value keeps the default.
  void LoadSettings(HKEY hInstanceKey);
  // The path of the file and of its rotated predecessor (UTF-8, for tests and tools).
  const std::string& Path() const { return m_strPath; }
  std::string RotatedPath() const { return m_strPath + ".1"; }

 private:
  // Appends one line (time stamp, thread id, text) to the file; under m_cs.
  void WriteLine(const std::u16string& stamp, const WCHAR* szText, size_t cchText);
  // Appends bytes under the file lock, rotating first when they would pass the limit; under m_cs.
  void Append(const std::string& bytes);
  // The file of our descriptor is still the one under the path (another process may have
  // rotated it).
  bool NamesCurrentFile() const;

  CRITICAL_SECTION m_cs;
  std::atomic<bool> m_bEnabled;
  std::atomic<ULONGLONG> m_cbMax;
  std::string m_strPath;
  int m_fd;  // -1: closed, every write does nothing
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
