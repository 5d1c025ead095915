// The administrator's module object and its event reporter.
#include "qvadmin/module.h"

#include <cstdarg>
#include <mutex>

#include "eventlog/eventlog.h"
#include "eventlog/message.h"
#include "qvadmin/machine.h"
#include "qvadmin/register.h"
#include "registry/registry.h"
#include "win32/debug.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/strings.h"

// The process-wide objects, in the order of creation; they are destroyed in reverse, so the
// inventory lets go of its instance objects while the module still counts them.
CServiceModule _Module;
CqvMachine g_Machine;

namespace {

const win32::StringTableEntry kStrings[] = {
    {IDS_SERVICENAME, u"qvadmin"},
    {IDS_DISPLAYNAME, u"Tarvix Administrator"},
    {IDS_DESCRIPTION, u"Tarvix Administrator Service"},
    {IDS_INSTANCE_DISPLAYNAME, u"TARVIX Veltrane for %ls"},
    {IDS_INSTANCE_DESCRIPTION, u"TARVIX Veltrane Pellucor for %ls"},
};
const win32::StringTableRegistration g_strings(kStrings, sizeof kStrings / sizeof kStrings[0]);

// Guards g_folderOverride, which ProgramFolder reads and SetProgramFolderForTesting writes.
std::mutex g_folderLock;
std::u16string g_folderOverride;

// The top two bits of an event id hold its severity, so the shift leaves 0 to 3. For example,
// 0x80000005 gives 2, a warning, and 0xC0000005 gives 3, an error.
WORD EventType(DWORD dwEventId) {
  switch (dwEventId >> 30) {
    case 0: return EVENTLOG_SUCCESS;
    case 1: return EVENTLOG_INFORMATION_TYPE;
    case 2: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_ERROR_TYPE;
  }
}

// Folds only A to Z, so other letters must match exactly.
bool StartsWithNoCase(const std::u16string& s, const char16_t* prefix) {
  size_t n = std::char_traits<char16_t>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = a - u'A' + u'a';
    if (b >= u'A' && b <= u'Z') b = b - u'A' + u'a';
    if (a != b) return false;
  }
  return true;
}

// The number of arguments one sub-format takes: one for each conversion to which a size is
// given, none for "%%" and unknown conversions.
size_t CountConversions(const WCHAR* p) {
  size_t n = 0;
  while (*p) {
    if (*p++ != u'%') continue;
    if (*p == u'%') {
      ++p;
      continue;
    }
    // One flag at most is taken here. In "%-08d" the minus goes here and "08" is read as the
    // width.
    if (*p == u' ' || *p == u'#' || *p == u'+' || *p == u'-' || *p == u'0') ++p;
    while (*p >= u'0' && *p <= u'9') ++p;
    if (*p == u'.') {
      ++p;
      while (*p >= u'0' && *p <= u'9') ++p;
    }
    if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4')
      p += 3;
    else if (*p == u'l' || *p == u'L' || *p == u'h')
      ++p;
    // A format that ends inside a conversion must stop here, because the switch steps p forward
    // and would carry it past the terminator.
    if (!*p) break;
    switch (*p++) {
      case u'e': case u'E': case u'f': case u'g': case u'G':
      case u'd': case u'i': case u'o': case u'u': case u'x': case u'X':
      case u'c': case u'C': case u's': case u'S': case u'p': case u'n':
        ++n;
        break;
      default:
        break;
    }
  }
  return n;
}

}  // namespace

// szFormat is a run of zero-terminated sub-formats closed by an empty one, so a literal needs an
// explicit \0 after its last sub-format. Each sub-format becomes one string and takes the
// arguments following those of the one before. With "%ls\0%d of %d\0" and three arguments, the
// first takes argument 0, the second takes 1 and 2, and the result is 2.
size_t FormatInserts(const WCHAR* szFormat, std::span<const win32::FmtArg> args, std::vector<std::u16string>* out) {
  size_t count = 0, next = 0;
  for (const WCHAR* p = szFormat; p && *p; p += std::char_traits<char16_t>::length(p) + 1) {
    size_t take = CountConversions(p);
    // Both values are clamped because next can run past the end, and subspan needs an offset and
    // length inside the span. With two arguments and a sub-format that takes three, have is 2 and
    // next becomes 3; the following sub-format then gets from 2 and have 0.
    size_t from = std::min(next, args.size());
    size_t have = std::min(take, args.size() - from);
    WCHAR buf[1024];
    win32::VFormatW(buf, 1024, p, args.subspan(from, have));
    out->push_back(buf);
    next += take;
    ++count;
  }
  return count;
}

void DebugLine(const WCHAR* szText) { OutputDebugStringW(szText); }

std::u16string ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_folderOverride.empty()) return g_folderOverride;
  }
  WCHAR path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::u16string s(path, n);
  size_t slash = s.find_last_of(u'/');
  // The slash is kept so that callers can append a file name directly: "/opt/qv/qvadmin" gives
  // "/opt/qv/". A path without a slash gives an empty string.
  return slash == std::u16string::npos ? std::u16string() : s.substr(0, slash + 1);
}

// An empty folder removes the override, and ProgramFolder goes back to the path of the executable.
void SetProgramFolderForTesting(const std::u16string& folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_folderOverride = folder;
  if (!g_folderOverride.empty() && g_folderOverride.back() != u'/') g_folderOverride += u'/';
}

void CServiceModule::Init(std::span<com::ObjectMapEntry> map) {
  SetObjectMap(map);
  LoadStringW(nullptr, IDS_SERVICENAME, m_szServiceName, 256);
  LoadStringW(nullptr, IDS_DISPLAYNAME, m_szDisplayName, 256);
  LoadStringW(nullptr, IDS_DESCRIPTION, m_szDescription, 256);
  m_hServiceStatus = nullptr;
  m_Status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  // While this is true, neither Unlock nor RegistrationsEmpty ends the message loop.
  m_bService = true;
}

LONG CServiceModule::Unlock() {
  LONG n = com::Module::Unlock();
  // A local server ends with its last object, unless a running instance still holds a
  // registration: the instance would lose its way back to the administrator.
  if (n == 0 && !m_bService && m_dwMainThreadId != 0 && !HasRegistrations())
    PostThreadMessageW(m_dwMainThreadId, WM_QUIT, 0, 0);
  return n;
}

// Counterpart of Unlock: the process quits only when both the lock count and the registrations are
// gone, so whichever goes last posts WM_QUIT.
void CServiceModule::RegistrationsEmpty() {
  if (!m_bService && m_dwMainThreadId != 0 && GetLockCount() == 0)
    PostThreadMessageW(m_dwMainThreadId, WM_QUIT, 0, 0);
}

void CServiceModule::LogEventV(REFIID iid, DWORD dwEventId, const WCHAR* szFormat,
                               std::span<const win32::FmtArg> args, bool bWithName) {
  std::vector<std::u16string> strings;
  if (bWithName) strings.emplace_back(m_szServiceName);
  if (szFormat && *szFormat) FormatInserts(szFormat, args, &strings);
  // Counted before the padding, so the event log receives only the real inserts. The padding is
  // for FormatMessageW, which would read beyond the array if a message text named more inserts
  // than were supplied.
  const size_t nReal = strings.size();
  for (int i = 0; i < 10; ++i) strings.emplace_back(u"(unspecified)");
  // Both arrays point into strings, which must not change from here on, as growing it could move
  // the texts.
  std::vector<LPCWSTR> texts;
  std::vector<DWORD_PTR> array;
  for (const auto& s : strings) {
    texts.push_back(s.c_str());
    array.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  }

  if (m_bService) {
    HANDLE hSource = RegisterEventSourceW(nullptr, kEventSource);
    if (hSource) {
      ReportEventW(hSource, EventType(dwEventId), 1, dwEventId, nullptr, static_cast<WORD>(nReal), 0, texts.data(),
                   nullptr);
      DeregisterEventSource(hSource);
    }
  }

  // Only ids with the top bit set, warnings and errors, go on to become COM error information. A
  // caller that passes GUID_NULL gets the event log entry alone.
  if (!m_hMessageModule || IsEqualGUID(iid, GUID_NULL) || !(dwEventId & 0x80000000u)) return;
  LPWSTR pText = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           m_hMessageModule, dwEventId, 0, reinterpret_cast<LPWSTR>(&pText), 128,
                           reinterpret_cast<va_list*>(array.data()));
  if (n == 0 || !pText) return;
  std::u16string description(pText, n);
  LocalFree(pText);
  // The line end that closes every message text comes out as a blank.
  while (!description.empty() && description.back() == u' ') description.pop_back();
  if (StartsWithNoCase(description, u"qvadmin: ")) description.erase(0, 9);

  com::ComPtr<IErrorInfo> spOld;
  com::Bstr oldDescription;
  // GetErrorInfo also takes the error object off the thread, so its description is saved here and
  // appended below in parentheses. Repeated reports nest, newest first: "C", then "(B", then
  // "(A))", each on its own line.
  if (GetErrorInfo(0, &spOld) == S_OK && spOld) spOld->GetDescription(&oldDescription);
  com::ComPtr<ICreateErrorInfo> spCreate;
  if (FAILED(CreateErrorInfo(&spCreate)) || !spCreate) return;
  spCreate->SetGUID(iid);
  if (oldDescription.Get()) {
    description += u"\n(";
    description.append(oldDescription.Get(), oldDescription.Length());
    description += u")";
  }
  spCreate->SetDescription(const_cast<LPOLESTR>(description.c_str()));
  com::ComPtr<IErrorInfo> spInfo;
  if (SUCCEEDED(spCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&spInfo))))
    SetErrorInfo(0, spInfo.Get());
}

void CServiceModule::LoadMessageModule() {
  FreeMessageModule();
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quvira", 0,
                    KEY_READ, &hKey) == ERROR_SUCCESS) {
    WCHAR szFile[130] = {};
    // The size offered is one character less than the zeroed buffer, so a value stored without its
    // terminator still ends in zero. A value over 129 characters fails the query and leads to the
    // fallback below.
    DWORD cb = sizeof szFile - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(hKey, u"EventMessageFile", nullptr, &type, reinterpret_cast<LPBYTE>(szFile), &cb) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
      m_hMessageModule = LoadLibraryExW(szFile, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    RegCloseKey(hKey);
  }
  // Reached with no module when the key or value is missing, the type is not REG_SZ, or the named
  // file does not load.
  if (!m_hMessageModule) {
    std::u16string path = ProgramFolder() + u"quviramsg.dll";
    m_hMessageModule = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }
}

void CServiceModule::FreeMessageModule() {
  if (m_hMessageModule) FreeLibrary(m_hMessageModule);
  // Cleared because LoadMessageModule and LogEventV test the handle for null, and a second call
  // must not free it again.
  m_hMessageModule = nullptr;
}
