// The program's file, its string tables and its command line.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/strings.h"

namespace {

// Answers questions about the one running program: where its file lies, which texts its string
// tables hold and what its command line is. The path read from /proc is converted from UTF-8 for
// the module calls and also stands in for an empty command line. Tables registered through
// StringTableRegistration fill a shared map that LoadStringW searches. The command line is joined
// from separate arguments by quoting rules that CommandLineToArgvW undoes, so both sides must
// change together. The map and the stored lines each have their own lock.
char g_programModule;  // its address is the program's module handle

HMODULE ProgramModule() { return reinterpret_cast<HMODULE>(&g_programModule); }

// The program file as the kernel names it. Read once: after the file has been replaced on disk
// (an upgrade) the link would read "<path> (deleted)".
const std::string& ProgramPath() {
  static const std::string path = [] {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink adds no terminator, so the text is cut by the returned count; a failure leaves the
    // path empty.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string p = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/app (deleted)" has 18 characters and loses the last 10, leaving "/opt/app".
    if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      p.resize(p.size() - kDeleted.size());
    return p;
  }();
  return path;
}

template <class C>
DWORD CopyPath(const std::basic_string<C>& path, C* out, DWORD nSize) {
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The terminator needs a unit too: a path of 10 units fits when nSize is 11 and returns 10. With
  // nSize 10 it is cut to 9 units and a terminator and also returns 10, so callers detect
  // truncation by a result equal to nSize.
  if (path.size() < nSize) {
    std::char_traits<C>::copy(out, path.data(), path.size());
    out[path.size()] = 0;
    return static_cast<DWORD>(path.size());
  }
  std::char_traits<C>::copy(out, path.data(), nSize - 1);
  out[nSize - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

bool IsProgram(HMODULE h) { return h == nullptr || h == ProgramModule(); }

struct StringTable {
  std::mutex lock;
  // Holds the registered pointers, not copies, so the texts must outlive every lookup.
  std::map<UINT, const WCHAR*> texts;
};

StringTable& Strings() {
  static StringTable* table = new StringTable;  // registrations run during static initialisation
  return *table;
}

struct CommandLine {
  std::mutex lock;
  // List nodes never move, so a pointer into one line survives later additions.
  std::list<std::u16string> lines;  // every line handed out stays valid for the process
  WCHAR* current = nullptr;
};

CommandLine& Line() {
  static CommandLine* line = new CommandLine;
  return *line;
}

bool NeedsQuotes(const std::u16string& a) {
  // An empty argument needs quotes, or it would vanish between two blanks.
  return a.empty() || a.find_first_of(u" \t\"") != std::u16string::npos;
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void AppendQuoted(std::u16string& line, const std::u16string& a) {
  if (!NeedsQuotes(a)) {
    line += a;
    return;
  }
  line += u'"';
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t backslashes = 0;
  for (WCHAR c : a) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // One backslash before a quote becomes three: the parser halves them to one, and the odd one
      // left over makes the quote literal.
      line.append(backslashes * 2 + 1, u'\\');
    } else {
      line.append(backslashes, u'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows these, so they are doubled; otherwise an argument ending in a
  // backslash would escape that quote.
  line.append(backslashes * 2, u'\\');
  line += u'"';
}

std::u16string JoinArguments(const std::vector<std::string>& args) {
  std::u16string line;
  for (size_t i = 0; i < args.size(); ++i) {
    std::u16string a = win32::FromUtf8(args[i]);
    if (i == 0) {
      // The program name takes no escapes: it is quoted only when it holds blanks.
      if (a.empty() || a.find_first_of(u" \t") != std::u16string::npos) {
        line += u'"' + a + u'"';
      } else {
        line += a;
      }
    } else {
      line += u' ';
      AppendQuoted(line, a);
    }
  }
  return line;
}

// Sets the line under the lock held by the caller.
WCHAR* StoreLine(CommandLine& cl, std::u16string line) {
  cl.lines.push_back(std::move(line));
  // The pointer must come from the stored element, since the parameter dies on return.
  cl.current = cl.lines.back().data();
  return cl.current;
}

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!IsProgram(hModule)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyPath(win32::FromUtf8(ProgramPath()), lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (!IsProgram(hModule)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Converted before copying, so nSize and the result count narrow characters, not UTF-16 units.
  return CopyPath(win32::ToAnsi(win32::FromUtf8(ProgramPath())), lpFilename, nSize);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return ProgramModule();
  // A name matches the program when it equals the program file's name, without regard to case.
  std::u16string path = win32::FromUtf8(ProgramPath());
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::u16string base = path.substr(path.find_last_of(u'/') + 1);
  std::u16string name(lpModuleName);
  name = name.substr(name.find_last_of(u"/\\") + 1);
  // When the path could not be read, base is empty and must not match an empty name.
  if (!base.empty() && win32::EqualsNoCase(base, name)) return ProgramModule();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) ? ProgramModule() : GetModuleHandleW(lpModuleName);
  return *phModule ? TRUE : FALSE;
}

int LoadStringW(HINSTANCE /*hInstance: one program, one table*/, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = nullptr;
  {
    StringTable& t = Strings();
    // The lock covers only the lookup; the text is read after it is released, which relies on
    // registered texts staying alive and unchanged.
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.texts.find(uID);
    if (it != t.texts.end()) text = it->second;
  }
  int length = text ? static_cast<int>(std::char_traits<WCHAR>::length(text)) : 0;
  if (length == 0) {  // an empty text is no text, as in a resource string table
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // With size 0 the caller gets the text itself instead of a copy: lpBuffer must then point to
  // room for a pointer, and the text is read-only.
  if (cchBufferMax == 0) {
    *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
    return length;
  }
  // A text of 10 units with cchBufferMax 5 gives n = 4, and the terminator goes to index 4.
  // Truncation sets no error.
  int n = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
  std::char_traits<WCHAR>::copy(lpBuffer, text, static_cast<size_t>(n));
  lpBuffer[n] = 0;
  return n;
}

namespace win32 {

StringTableRegistration::StringTableRegistration(const StringTableEntry* entries, size_t count) {
  StringTable& t = Strings();
  std::lock_guard<std::mutex> g(t.lock);
  for (size_t i = 0; i < count; ++i) t.texts[entries[i].id] = entries[i].text;  // a later table wins
}

void SetCommandLineFromArgv(int argc, char** argv) {
  std::vector<std::string> args;
  // Stops at a null entry even when argc promises more.
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  CommandLine& cl = Line();
  std::lock_guard<std::mutex> g(cl.lock);
  StoreLine(cl, JoinArguments(args));
}

}  // namespace win32

LPWSTR GetCommandLineW() {
  CommandLine& cl = Line();
  // Held while the line is built, so threads that race on the first call share one stored line.
  std::lock_guard<std::mutex> g(cl.lock);
  if (cl.current) return cl.current;
  // Until main sets it, the line is built from the arguments the process was started with.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t pos = 0; pos < raw.size();) {
    // Each argument ends in a zero byte, so two in a row keep an empty argument: a, 0, 0, b, 0
    // yields "a", "" and "b".
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  return StoreLine(cl, JoinArguments(args));
}

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!lpCmdLine || !*lpCmdLine) {
    args.push_back(win32::FromUtf8(ProgramPath()));
  } else {
    const WCHAR* p = lpCmdLine;
    std::u16string a;
    // The program name has its own rule, matching JoinArguments: backslashes are plain text, and a
    // quoted name runs to the next quote or the end of the line.
    if (*p == u'"') {
      for (++p; *p && *p != u'"'; ++p) a += *p;
      if (*p) ++p;
    } else {
      for (; *p && !IsBlank(*p); ++p) a += *p;
    }
    args.push_back(std::move(a));
    for (;;) {
      while (IsBlank(*p)) ++p;
      if (!*p) break;
      // The string was moved from, so it is cleared before reuse.
      a.clear();
      bool quoted = false;
      while (*p && (quoted || !IsBlank(*p))) {
        if (*p == u'\\') {
          size_t n = 0;
          while (*p == u'\\') {
            ++n;
            ++p;
          }
          if (*p == u'"') {
            // Three backslashes and a quote give one backslash and a literal quote. Two give one
            // backslash and leave the quote for the next pass, where it opens or closes quoting.
            a.append(n / 2, u'\\');
            if (n % 2) {
              a += u'"';
              ++p;
            }
          } else {
            a.append(n, u'\\');
          }
        } else if (*p == u'"') {
          // A doubled quote inside quotes is one literal quote and quoting goes on, so "a""b"
          // reads as a"b.
          if (quoted && p[1] == u'"') {
            a += u'"';
            p += 2;
          } else {
            quoted = !quoted;
            ++p;
          }
        } else {
          a += *p++;
        }
      }
      args.push_back(std::move(a));
    }
  }
  // One block: the pointer array (null-terminated), then the texts.
  size_t units = 0;
  for (const auto& a : args) units += a.size() + 1;
  // Two arguments take three pointers, 24 bytes where a pointer has 8. Putting the array first
  // keeps it aligned, and a single LocalFree releases everything.
  size_t head = (args.size() + 1) * sizeof(LPWSTR);
  void* block = std::malloc(head + units * sizeof(WCHAR));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** argv = static_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(static_cast<char*>(block) + head);
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::char_traits<WCHAR>::copy(text, args[i].data(), args[i].size());
    text[args[i].size()] = 0;
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return argv;
}

// Takes blocks made by malloc, such as the CommandLineToArgvW result; null is fine. The
// GetCommandLineW pointer belongs to the stored list and must not be passed here.
HANDLE LocalFree(void* p) {
  std::free(p);
  return nullptr;
}
