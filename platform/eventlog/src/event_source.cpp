// Event sources: the registry's view of logs and sources, ReportEventW to the event file and the
// journal, and the reading side for tools.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "catalog_module.h"
#include "event_file.h"
#include "eventlog/eventlog.h"
#include "eventlog/message.h"
#include "journal.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/root.h"
#include "win32/time.h"

namespace {

// Turns reported events into stored records and journal entries, and turns stored records back
// into text. Registering a source looks its log up in the registry once and keeps the pair in a
// process-wide table under a new handle; a report needs that handle, fills a record, appends it to
// the log's file and then tells the journal. The reading side loads a log's records and builds
// their text from the message files that the registry names for the source, with a plain listing
// of the strings as the fallback.
constexpr const char16_t* kEventLogKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";
// Limits the strings sent to the journal; the event file still gets the whole list.
constexpr size_t kMaxJournalStrings = 99;

// The log is resolved and filtered at registration, while the name stays as the caller gave it.
// Entries are shared as const, so reports can read them without the table's lock.
struct Source {
  std::u16string log;
  std::u16string name;
};

// The lock guards both the map and the counter. Shared pointers let a report that has found its
// source finish even if another thread deregisters the handle meanwhile.
struct Sources {
  std::mutex lock;
  std::map<HANDLE, std::shared_ptr<const Source>> open;
  std::uintptr_t issued = 0;
};

// The table is allocated on first use and not destroyed at exit, so threads still reporting during
// shutdown find it intact.
Sources& OpenSources() {
  static Sources* s = new Sources;
  return *s;
}

// Owns one registry key opened for reading. A failed open leaves it null and makes Text and Number
// return false, so callers can chain them on a temporary. Copying is deleted because two owners
// would close the same key twice.
class Key {
 public:
  Key(HKEY parent, const std::u16string& path) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // Reads a string value of up to 1023 units; a longer one fails the query. Terminators may be
  // stored with the value, so trailing zeros are stripped. On false the caller's string is
  // unchanged.
  bool Text(const char16_t* name, std::u16string* value) const {
    if (!key_) return false;
    DWORD type = 0;
    WCHAR buf[1024] = {};
    DWORD size = sizeof(buf) - sizeof(WCHAR);
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return false;
    *value = std::u16string(buf, size / sizeof(WCHAR));
    while (!value->empty() && value->back() == 0) value->pop_back();
    return true;
  }

  // Leaves the caller's number alone unless the value is a four-byte REG_DWORD, so a default set
  // beforehand survives a missing or mistyped value.
  bool Number(const char16_t* name, DWORD* value) const {
    if (!key_) return false;
    DWORD type = 0, v = 0, size = sizeof(v);
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(v))
      return false;
    *value = v;
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// A log's name as a file name: letters, digits, " ", "-", "_" and "." (not first); else the
// events go to "Application".
std::u16string SafeLogName(const std::u16string& log) {
  // Refusing a leading dot also rules out "..", and the loop below lets no slash through, so the
  // result is a single path component.
  if (log.empty() || log.size() > 128 || log[0] == u'.') return u"Application";
  for (char16_t c : log) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ' ||
              c == u'-' || c == u'_' || c == u'.';
    if (!ok) return u"Application";
  }
  return log;
}

// Returns its own reference, taken under the lock, so the source outlives a later erase from the
// map.
std::shared_ptr<const Source> FindSource(HANDLE h) {
  Sources& s = OpenSources();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.open.find(h);
  return it == s.open.end() ? nullptr : it->second;
}

int JournalPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return eventlog::kJournalError;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return eventlog::kJournalWarning;
    default:
      return eventlog::kJournalInfo;
  }
}

// The record number is 0 here when the append failed, so such an entry can be told from a stored
// one, whose number starts at 1.
void SendEventToJournal(const std::u16string& log, const eventlog::EventRecord& e) {
  using win32::ToUtf8;
  eventlog::JournalFields fields = {
      {"MESSAGE", ToUtf8(eventlog::FormatEventMessage(e))},
      {"PRIORITY", std::to_string(JournalPriority(e.type))},
      {"SYSLOG_IDENTIFIER", ToUtf8(e.source)},
      {"EVENT_LOG", ToUtf8(log)},
      {"EVENT_SOURCE", ToUtf8(e.source)},
      {"EVENT_ID", win32::FormatToStringA("0x%08X", e.event_id)},
      {"EVENT_TYPE", ToUtf8(eventlog::EventTypeName(e.type))},
      {"EVENT_CATEGORY", std::to_string(e.category)},
      {"EVENT_RECORD", std::to_string(e.record_number)},
  };
  // Field names count from 1 like the message inserts: strings[0], which %1 prints, goes out as
  // EVENT_STRING1.
  for (size_t i = 0; i < e.strings.size() && i < kMaxJournalStrings; ++i)
    fields.emplace_back("EVENT_STRING" + std::to_string(i + 1), ToUtf8(e.strings[i]));
  eventlog::SendToJournal(fields);
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The registry is searched before the lock is taken, so slow lookups do not hold up other
  // threads. The log found here stays with the handle even if the registry changes later.
  auto source = std::make_shared<Source>(Source{eventlog::SourceLog(lpSourceName), lpSourceName});
  Sources& s = OpenSources();
  // Covers the counter as well as the map. The first handle is 0x20000 + (1 << 4) = 0x20010, the
  // next 0x20020.
  std::lock_guard<std::mutex> g(s.lock);
  // Handles count up and are never reused.
  auto* handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x20000u) + (++s.issued << 4));
  s.open.emplace(handle, std::move(source));
  return handle;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  Sources& s = OpenSources();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.open.erase(hEventLog) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID /*lpUserSid*/,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  std::shared_ptr<const Source> source = FindSource(hEventLog);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The type must be exactly one of these values; a combination of them is refused.
  switch (wType) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // A null pointer is accepted when its count is 0.
  if ((wNumStrings > 0 && !lpStrings) || (dwDataSize > 0 && !lpRawData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  eventlog::EventRecord e;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  e.time = static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  e.event_id = dwEventID;
  e.type = wType;
  e.category = wCategory;
  e.source = source->name;
  // A null string is stored as an empty one rather than skipped, so the strings after it keep
  // their insert numbers.
  for (WORD i = 0; i < wNumStrings; ++i) e.strings.emplace_back(lpStrings[i] ? lpStrings[i] : u"");
  if (dwDataSize > 0) {
    auto* raw = static_cast<const std::uint8_t*>(lpRawData);
    e.data.assign(raw, raw + dwDataSize);
  }
  e.pid = static_cast<std::uint32_t>(getpid());
  e.uid = static_cast<std::uint32_t>(geteuid());

  // AppendEvent calls this when it has to create or reset the file, so a changed MaxSize does not
  // resize an existing log. Without the value the default stands.
  auto size = [&source] {
    DWORD setting = eventlog::kDefaultLogSize;
    Key(HKEY_LOCAL_MACHINE, std::u16string(kEventLogKey) + u"\\" + source->log).Number(u"MaxSize", &setting);
    return setting;
  };
  DWORD error = ERROR_SUCCESS;
  bool written = eventlog::AppendEvent(eventlog::EventFilePath(source->log), size, &e, &error);
  // AppendEvent assigns the number before it writes, so a failed append must take it back before
  // the journal sees the record.
  if (!written) e.record_number = 0;
  // The entry's text comes from the message file: it is made only when a journal listens.
  if (eventlog::JournalListening()) SendEventToJournal(source->log, e);
  // The file alone decides the result. Its error was kept in a local, so the journal work in
  // between cannot overwrite it.
  if (!written) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

namespace eventlog {

// Returns the first log, in enumeration order, that has a subkey named after the source.
std::u16string SourceLog(std::u16string_view source) {
  Key logs(HKEY_LOCAL_MACHINE, kEventLogKey);
  if (!logs) return u"Application";
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites cch with the name's length, so the full buffer size must be set again
    // each round.
    DWORD cch = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(logs.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::u16string log(name, cch);
    if (Key(logs.get(), log + u"\\" + std::u16string(source))) return SafeLogName(log);
  }
  return u"Application";
}

// Filters the name again because ReadEvents passes on whatever its caller asked for; "a/b"
// therefore reads the Application log.
std::string EventFilePath(std::u16string_view log) {
  return win32::PlatformPath("eventlog/" + win32::ToUtf8(SafeLogName(std::u16string(log))) + ".evt");
}

bool ReadEvents(std::u16string_view log, std::vector<EventRecord>* events) {
  DWORD error = ERROR_SUCCESS;
  if (!ReadEventFile(EventFilePath(log), events, &error)) {
    SetLastError(error);
    return false;
  }
  return true;
}

// The log is looked up afresh from the source name, so the text depends on the present registry
// and message files, not on those at the time of the report.
std::u16string FormatEventMessage(const EventRecord& event) {
  std::u16string files;
  Key(HKEY_LOCAL_MACHINE, std::u16string(kEventLogKey) + u"\\" + SourceLog(event.source) + u"\\" + event.source)
      .Text(u"EventMessageFile", &files);
  // Every insert is the event's string as it was written, whatever format the message gives it;
  // inserts the event lacks show as "%n", as an event viewer shows them.
  eventlog::InsertSource inserts = [&event](unsigned n, const std::u16string&, std::u16string* out) {
    // Inserts count from 1: with two strings, %2 gives strings[1] and %5 is shown as "%5".
    if (n <= event.strings.size()) *out += event.strings[n - 1];
    else out->append(u"%").append(win32::FromUtf8(std::to_string(n)));
    return true;
  };
  // Tries the files in list order; in "a.dll;;b.dll" the empty middle entry is skipped. A file
  // that cannot be loaded, lacks the id or has a faulty text passes the turn to the next.
  for (size_t start = 0; start < files.size();) {
    size_t end = files.find(u';', start);
    if (end == std::u16string::npos) end = files.size();
    std::u16string file = files.substr(start, end - start);
    start = end + 1;
    if (file.empty()) continue;
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) continue;
    std::u16string text, message;
    DWORD error = 0;
    bool found = CatalogText(module, event.event_id, &text, &error);
    FreeLibrary(module);
    // The full width mask turns the text's own line breaks into spaces and does no wrapping; the
    // blank left by a final CR LF is trimmed below.
    if (found && ExpandMessage(text, FORMAT_MESSAGE_MAX_WIDTH_MASK, inserts, &message, &error)) {
      while (!message.empty() && message.back() == u' ') message.pop_back();
      return message;
    }
  }
  // With id 7, source App and strings a and b this gives "Event 0x00000007 of App: a; b".
  std::u16string message =
      win32::FromUtf8(win32::FormatToStringA("Event 0x%08X of ", event.event_id)) + event.source + u":";
  for (size_t i = 0; i < event.strings.size(); ++i) message.append(i ? u"; " : u" ").append(event.strings[i]);
  return message;
}

std::string DescribeEvent(const EventRecord& event) {
  // Splits the 64-bit time into the halves that ReportEventW joined; the time shown is UTC.
  FILETIME ft{static_cast<DWORD>(event.time), static_cast<DWORD>(event.time >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  std::string text = win32::FormatToStringA("%u  %04u-%02u-%02u %02u:%02u:%02u  %ls  %ls  0x%08X  category %u\n",
                                            event.record_number, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                                            st.wSecond, EventTypeName(event.type), event.source.c_str(),
                                            event.event_id, event.category);
  std::string message = win32::ToUtf8(FormatEventMessage(event));
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';  // one line, whatever the text holds
  return text + "    " + message + "\n";
}

// A decoded record's type is not checked against this list, so the default can be reached from a
// file.
const char16_t* EventTypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return u"Success";
    case EVENTLOG_ERROR_TYPE:
      return u"Error";
    case EVENTLOG_WARNING_TYPE:
      return u"Warning";
    case EVENTLOG_INFORMATION_TYPE:
      return u"Information";
    case EVENTLOG_AUDIT_SUCCESS:
      return u"Audit Success";
    case EVENTLOG_AUDIT_FAILURE:
      return u"Audit Failure";
    default:
      return u"Unknown";
  }
}

}  // namespace eventlog
