// The event log. RegisterEventSourceW, ReportEventW and DeregisterEventSource write each event
// to the event file of its log under the platform root (win32::PlatformPath("eventlog/<log>.evt"))
// and, where a system journal runs, to the journal as well (eventlog/journal fields below).
//
// Sources and logs live in the registry as Windows keeps them:
//   HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>            "MaxSize" (REG_DWORD, bytes)
//   HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>   "EventMessageFile" (REG_SZ or
//        REG_EXPAND_SZ: catalog files separated by ";", tried in order)
// A source found under no log writes to "Application".
//
// The event file is a ring of records of a fixed size, set from "MaxSize" when the file is made
// (default 1 MiB, at least 64 KiB): when a new record does not fit, the oldest records are
// dropped, as a log set to overwrite as needed. Any number of processes write and read it at once
// (each call locks the file); a writer killed part-way leaves the file as it was before its
// record. Any local account may report events, so the file is open to all for writing (0666, in
// a folder made 1777 by its first writer; a link in the file's place is never written); readers
// check every record and skip damaged ones.
//
// In the journal an event is one entry: MESSAGE (the event's text from its message file, on one
// line), PRIORITY (error 3, warning or audit failure 4, else 6), SYSLOG_IDENTIFIER (the source),
// and EVENT_LOG, EVENT_SOURCE, EVENT_ID (0x%08X), EVENT_TYPE, EVENT_CATEGORY, EVENT_RECORD (the
// number in the event file), EVENT_STRING1 .. EVENT_STRINGn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Only the local machine: lpUNCServerName must be null or empty (another gives
// RPC_S_SERVER_UNAVAILABLE). An empty source gives ERROR_INVALID_PARAMETER.
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
// A handle not from RegisterEventSourceW gives ERROR_INVALID_HANDLE.
BOOL DeregisterEventSource(HANDLE hEventLog);
// Writes one event. lpUserSid is not recorded (the writer's uid and pid are); a null string in
// lpStrings is written as empty. A type other than the six above gives ERROR_INVALID_PARAMETER; an
// event larger than half the event file, ERROR_INVALID_PARAMETER. The result is that of the event
// file; the journal, when it does not run, is skipped without failing.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);

namespace eventlog {

struct EventRecord {
  DWORD record_number = 0;     // counts from 1 in each event file
  std::uint64_t time = 0;      // when written, FILETIME units (100 ns since 1601, UTC)
  DWORD event_id = 0;
  WORD type = 0;
  WORD category = 0;
  std::u16string source;
  std::vector<std::u16string> strings;
  std::vector<std::uint8_t> data;
  std::uint32_t pid = 0;  // of the writing process, as it recorded itself
  std::uint32_t uid = 0;
};

// The log a source belongs to ("Application" when none names it).
std::u16string SourceLog(std::u16string_view source);
// The event file of a log.
std::string EventFilePath(std::u16string_view log);
// The events of a log, oldest first. A log with no file yet has none. false with the last error
// when the file cannot be read.
bool ReadEvents(std::u16string_view log, std::vector<EventRecord>* events);
// The event's text from its source's message file, on one line, with its strings as inserts; when
// no message file holds the id: "Event 0x<id> of <source>: " and the strings, separated by "; ".
std::u16string FormatEventMessage(const EventRecord& event);
// An event for an operator, in UTF-8: its number, time (UTC), type, source, id and category on
// one line, then its text on a second line indented by four blanks; each line ends with "\n".
std::string DescribeEvent(const EventRecord& event);
// The name of an event type: "Error", "Warning", "Information", "Success", "Audit Success",
// "Audit Failure".
const char16_t* EventTypeName(WORD type);

}  // namespace eventlog
