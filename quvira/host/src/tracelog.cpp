// The trace log file: appended in 8-bit text with CR LF line ends. A wide character above U+00FF
// (or a surrogate pair) is stored as "?", so no text can put the stream into a failed state.
#include "host/tracelog.h"

#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/module.h"
#include "win32/time.h"

namespace {

const size_t kTextChars = 1023;  // including the terminator

// Encodes wide text for the 8-bit file: line feeds become CR LF.
void Encode(std::string& out, const WCHAR* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = s[i];
    if (c == u'\n') {
      out += "\r\n";
    } else if (c <= 0xFF) {
      out += static_cast<char>(c);
    } else {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
      out += '?';
    }
  }
}

std::string OsPath(const std::u16string& path) {
  std::u16string p = path;
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return win32::ToUtf8(p);
}

}  // namespace

CTraceLog::CTraceLog(const WCHAR* szFileName) : m_bEnabled(false) {
  InitializeCriticalSection(&m_cs);
  m_bEnabled = IsLogEnabled();
  std::u16string path = GetModulePath();
  size_t slash = path.find_last_of(u'/');
  std::u16string folder = slash == std::u16string::npos ? std::u16string(u"c:\\") : path.substr(0, slash + 1);
  m_stream.open(OsPath(folder + (szFileName ? szFileName : u"")), std::ios::out | std::ios::app | std::ios::binary);
  if (m_stream.is_open()) {
    m_stream << "\r\nApplication Started.\r\n";
    m_stream.flush();
  }
}

CTraceLog::~CTraceLog() {
  if (m_stream.is_open()) m_stream.close();
  DeleteCriticalSection(&m_cs);
}

void CTraceLog::VWrite(int level, const WCHAR* szFormat, std::span<const win32::FmtArg> args) {
  if (!IsLevelEnabled(level)) return;
  EnterCriticalSection(&m_cs);
  WCHAR text[kTextChars];
  win32::FormatResult r = win32::VFormatW(text, kTextChars, szFormat ? szFormat : u"", args);
  WriteLine(FormatTimestamp(), text, r.length);
  LeaveCriticalSection(&m_cs);
}

void CTraceLog::VWriteA(int level, const char* szFormat, std::span<const win32::FmtArg> args) {
  if (!IsLevelEnabled(level)) return;
  EnterCriticalSection(&m_cs);
  char text[kTextChars];
  win32::FormatResult r = win32::VFormatA(text, kTextChars, szFormat ? szFormat : "", args);
  // Every byte is widened as it stands (its value is the character code).
  std::u16string wide(text, text + r.length);
  for (size_t i = 0; i < r.length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  std::string stamp = FormatTimestampA();
  WriteLine(std::u16string(stamp.begin(), stamp.end()), wide.c_str(), wide.size());
  LeaveCriticalSection(&m_cs);
}

void CTraceLog::WriteLine(const std::u16string& stamp, const WCHAR* szText, size_t cchText) {
  if (!m_stream.is_open()) return;
  std::string line;
  line.reserve(stamp.size() + cchText + 32);
  Encode(line, stamp.data(), stamp.size());
  line += " [";
  line += std::to_string(GetCurrentThreadId());
  line += "]  ";
  Encode(line, szText, cchText);
  line += "\r\n";
  m_stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  m_stream.flush();
  // A failed write (disk full) must not silence later lines.
  if (!m_stream) m_stream.clear();
}

void CTraceLog::Close() {
  EnterCriticalSection(&m_cs);
  m_bEnabled = false;
  if (m_stream.is_open()) {
    m_stream << "Application Finished.";
    m_stream.close();
  }
  LeaveCriticalSection(&m_cs);
}

bool IsLogEnabled() {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvix\\Veltrane", 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS)
    return false;
  DWORD dwValue = 0;
  DWORD cb = sizeof(dwValue);
  DWORD dwType = 0;
  LSTATUS st = RegQueryValueExW(hKey, u"LogEnabled", nullptr, &dwType, reinterpret_cast<LPBYTE>(&dwValue), &cb);
  RegCloseKey(hKey);
  return st == ERROR_SUCCESS && dwValue == 1;
}

std::u16string GetModulePath() {
  HMODULE hModule = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&GetModulePath), &hModule);
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(hModule, path, MAX_PATH);
  return std::u16string(path, n < MAX_PATH ? n : MAX_PATH - 1);
}

std::u16string FormatTimestamp() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  WCHAR buf[64];
  win32::FormatW(buf, 64, u"%d.%d.%d %d:%d:%d.%d", st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute, st.wSecond,
                 st.wMilliseconds);
  return buf;
}

std::string FormatTimestampA() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char buf[64];
  win32::FormatA(buf, 64, "%d.%d.%d %d:%d:%d.%d", st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute, st.wSecond,
                 st.wMilliseconds);
  return buf;
}
