// The trace log file: appended in 8-bit text with CR LF line ends. A wide character above U+00FF
// (or a surrogate pair) is stored as "?", so no text can put the stream into a failed state.
#include "host/tracelog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include "registry/registry.h"
#include "win32/accountfolder.h"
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

// Control characters in an argument become visible escapes: outside text cannot end a line or
// forge one, nor move a terminal's cursor.
template <class Char>
bool HasControl(const Char* s) {
  for (; s && *s; ++s)
    if (*s < 0x20 || *s == 0x7F) return true;
  return false;
}

template <class Char>
std::basic_string<Char> Escape(const Char* s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::basic_string<Char> out;
  for (; *s; ++s) {
    const unsigned c = static_cast<unsigned>(*s);
    if (c >= 0x20 && c != 0x7F) {
      out += *s;
      continue;
    }
    out += static_cast<Char>('\\');
    if (c == '\n') {
      out += static_cast<Char>('n');
    } else if (c == '\r') {
      out += static_cast<Char>('r');
    } else if (c == '\t') {
      out += static_cast<Char>('t');
    } else {
      out += static_cast<Char>('x');
      out += static_cast<Char>(kHex[c >> 4]);
      out += static_cast<Char>(kHex[c & 0xF]);
    }
  }
  return out;
}

// The arguments with their strings escaped; the escaped copies live in the holders.
class CEscapedArgs {
 public:
  explicit CEscapedArgs(std::span<const win32::FmtArg> args) : m_args(args.begin(), args.end()) {
    for (win32::FmtArg& a : m_args) {
      if (a.kind == win32::FmtArg::NarrowStr && HasControl(a.s)) {
        m_narrow.push_back(Escape(a.s));
        a.s = m_narrow.back().c_str();
      } else if (a.kind == win32::FmtArg::WideStr && HasControl(a.ws)) {
        m_wide.push_back(Escape(a.ws));
        a.ws = m_wide.back().c_str();
      }
    }
  }
  std::span<const win32::FmtArg> get() const { return m_args; }

 private:
  std::vector<win32::FmtArg> m_args;
  std::deque<std::string> m_narrow;
  std::deque<std::u16string> m_wide;
};

// Holds an advisory lock on a file descriptor for one write or rotation.
class CFileLock {
 public:
  explicit CFileLock(int fd) : m_fd(fd) {
    while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~CFileLock() { flock(m_fd, LOCK_UN); }
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

 private:
  int m_fd;
};

int OpenLog(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // disk full: the line is lost, later lines are tried again
    done += static_cast<size_t>(n);
  }
}

std::string OsPath(const std::u16string& path) {
  std::u16string p = path;
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return win32::ToUtf8(p);
}

}  // namespace

CTraceLog::CTraceLog(const WCHAR* szFileName) : m_bEnabled(false), m_cbMax(kDefaultMaxSize), m_fd(-1) {
  InitializeCriticalSection(&m_cs);
  m_bEnabled = IsLogEnabled();
  std::u16string path = GetModulePath();
  size_t slash = path.find_last_of(u'/');
  std::u16string folder = slash == std::u16string::npos ? std::u16string(u"c:\\") : path.substr(0, slash + 1);
  // Where the account may not write beside the program: the account's folder under the root.
  folder = win32::FolderForWriting(folder, szFileName ? szFileName : u"");
  m_strPath = OsPath(folder + (szFileName ? szFileName : u""));
  m_fd = OpenLog(m_strPath);
  if (m_fd >= 0) Append("\r\nApplication Started.\r\n");
}

CTraceLog::~CTraceLog() {
  if (m_fd >= 0) close(m_fd);
  DeleteCriticalSection(&m_cs);
}

bool CTraceLog::NamesCurrentFile() const {
  struct stat mine {}, named {};
  return fstat(m_fd, &mine) == 0 && stat(m_strPath.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
         named.st_ino == mine.st_ino;
}

void CTraceLog::Append(const std::string& bytes) {
  // Another process may rotate the file at any time: the bytes go, under the file's lock, to the
  // file that the path names; a descriptor left on a renamed file moves to the new one first.
  for (int attempt = 0; m_fd >= 0; ++attempt) {
    {
      CFileLock lock(m_fd);
      const bool bLast = attempt >= 7;
      if (NamesCurrentFile() || bLast) {
        struct stat st {};
        const ULONGLONG cbMax = m_cbMax.load(std::memory_order_relaxed);
        const bool bFull = cbMax && !bLast && fstat(m_fd, &st) == 0 && st.st_size > 0 &&
                           static_cast<ULONGLONG>(st.st_size) + bytes.size() > cbMax;
        if (!bFull) {
          WriteAll(m_fd, bytes);
          return;
        }
        // Renamed under the lock of the full file, so no writer of it adds a line after this.
        std::rename(m_strPath.c_str(), RotatedPath().c_str());
      }
    }
    const int fd = OpenLog(m_strPath);
    if (fd < 0) return;
    close(m_fd);
    m_fd = fd;
  }
}

void CTraceLog::VWrite(int level, const WCHAR* szFormat, std::span<const win32::FmtArg> args) {
  if (!IsLevelEnabled(level)) return;
  const CEscapedArgs escaped(args);
  EnterCriticalSection(&m_cs);
  WCHAR text[kTextChars];
  win32::FormatResult r = win32::VFormatW(text, kTextChars, szFormat ? szFormat : u"", escaped.get());
  WriteLine(FormatTimestamp(), text, r.length);
  LeaveCriticalSection(&m_cs);
}

void CTraceLog::VWriteA(int level, const char* szFormat, std::span<const win32::FmtArg> args) {
  if (!IsLevelEnabled(level)) return;
  const CEscapedArgs escaped(args);
  EnterCriticalSection(&m_cs);
  char text[kTextChars];
  win32::FormatResult r = win32::VFormatA(text, kTextChars, szFormat ? szFormat : "", escaped.get());
  // Every byte is widened as it stands (its value is the character code).
  std::u16string wide(text, text + r.length);
  for (size_t i = 0; i < r.length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  std::string stamp = FormatTimestampA();
  WriteLine(std::u16string(stamp.begin(), stamp.end()), wide.c_str(), wide.size());
  LeaveCriticalSection(&m_cs);
}

void CTraceLog::WriteLine(const std::u16string& stamp, const WCHAR* szText, size_t cchText) {
  if (m_fd < 0) return;
  std::string line;
  line.reserve(stamp.size() + cchText + 32);
  Encode(line, stamp.data(), stamp.size());
  line += " [";
  line += std::to_string(GetCurrentThreadId());
  line += "]  ";
  Encode(line, szText, cchText);
  line += "\r\n";
  Append(line);
}

void CTraceLog::Close() {
  EnterCriticalSection(&m_cs);
  m_bEnabled = false;
  if (m_fd >= 0) {
    Append("Application Finished.");
    close(m_fd);
    m_fd = -1;
  }
  LeaveCriticalSection(&m_cs);
}

void CTraceLog::LoadSettings(HKEY hInstanceKey) {
  DWORD dwValue = 0;
  DWORD cb = sizeof dwValue;
  DWORD dwType = 0;
  if (RegQueryValueExW(hInstanceKey, u"LogMaxSize", nullptr, &dwType, reinterpret_cast<LPBYTE>(&dwValue), &cb) ==
          ERROR_SUCCESS &&
      dwType == REG_DWORD && cb == sizeof dwValue)
    SetMaxSize(dwValue);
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
