// The event log: events read back from the event file with their ids, types, categories, strings
// and data, their texts from the source's message file, the journal entries, several writing
// processes at once, the size bound, damaged files and the faults of handles and arguments.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "event_file.h"
#include "eventlog/eventlog.h"
#include "journal_listener.h"
#include "registry/registry.h"
#include "temp_platform_root.h"
#include "test_messages.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/root.h"

// Drives the event log through its public calls and checks what reaches the event file and the
// journal. Each test runs in a temporary platform root made by the fixture, writes through a
// source handle and reads the records back with Events. Registry settings for a log or a source
// are written before the first report that depends on them. Tests of concurrent writers start
// separate event_writer processes, which inherit this environment, and judge them by exit status
// and by the records left behind.
extern char** environ;

namespace {

// Parent key of the settings: a log's own values sit one level below it, and those of a source one
// level below its log.
constexpr const char16_t* kSources = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Holds the temporary root and the helpers shared by the tests. The helpers are static and work on
// process-wide state, the registry and the environment, so they rely on SetUp having run.
class EventLogTest : public ::testing::Test {
 protected:
  // A JournalListener made in a test body comes after this and so overrides the journal setting
  // made here.
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-eventlog");
    ASSERT_FALSE(root_.empty());
    setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
  }
  void TearDown() override { testsupport::LeaveTempPlatformRoot(root_); }

  // A null name creates the key alone, which is enough to register a source under a log. A failed
  // ASSERT leaves only this helper; the test itself goes on, marked as failed.
  static void SetValue(const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kSources) + u"\\" + key).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (name) {
      ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    RegCloseKey(k);
  }
  static void SetText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    // The size is in bytes and counts the terminating zero: "ab" gives (2 + 1) * 2 = 6.
    SetValue(key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  }
  static void SetMaxSize(const std::u16string& log, DWORD size) {
    SetValue(log, u"MaxSize", REG_DWORD, &size, sizeof(size));
  }

  // EXPECT rather than ASSERT, since the function returns a value: after a failed read the caller
  // still gets whatever was collected, and the last error is printed.
  static std::vector<eventlog::EventRecord> Events(const std::u16string& log = u"Application") {
    std::vector<eventlog::EventRecord> events;
    EXPECT_TRUE(eventlog::ReadEvents(log, &events)) << GetLastError();
    return events;
  }

  // The strings are taken by value, so the pointers gathered in p stay valid until ReportEventW
  // returns. It passes no raw data; a test that needs some calls ReportEventW itself.
  static bool Report(HANDLE h, WORD type, DWORD id, std::vector<std::u16string> strings, WORD category = 1) {
    std::vector<LPCWSTR> p;
    for (const auto& s : strings) p.push_back(s.c_str());
    return ReportEventW(h, type, category, id, nullptr, static_cast<WORD>(p.size()), 0, p.data(), nullptr);
  }

  // Runs event_writer processes at once; true when all of them ended with 0.
  static bool RunWriters(const std::string& source, int processes, int threads, int events) {
    std::vector<pid_t> pids;
    for (int w = 0; w < processes; ++w) {
      // Named strings, because argv holds pointers into them that must last until posix_spawn
      // returns.
      std::string writer = std::to_string(w), t = std::to_string(threads), n = std::to_string(events);
      const char* argv[] = {QV_EVENT_WRITER, source.c_str(), writer.c_str(), t.c_str(), n.c_str(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, QV_EVENT_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
      pids.push_back(pid);
    }
    // Waiting starts only once all the processes are running; waiting inside the loop above would
    // run them one after another and test no contention.
    bool ok = true;
    for (pid_t pid : pids) {
      int status = 0;
      // ok stands last so that waitpid runs for each process even after one has failed; with ok
      // first, the rest would be left unreaped.
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
  }

  std::string root_;
};

// Four reports cover a plain event, one with raw data and a percent sign in an insert, an id that
// the message file lacks, and one without the inserts its text asks for. Each is checked in the
// event file and in the journal.
TEST_F(EventLogTest, EventsAreReadBackWithTheirIdsTypesStringsAndTexts) {
  // The value lists two files separated by a semicolon, the first of them absent; the expected
  // texts can only come out if the search goes on to the second.
  SetText(u"Application\\Quvira", u"EventMessageFile", u"/nonexistent/first.cat;" + win32::FromUtf8(QV_TEST_CATALOG));
  JournalListener journal;
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, TEST_MSG_SERVICE_STATE, {u"qvadmin", u"Service started"}));
  // An insert that holds "%1" is written and shown as it is.
  const BYTE raw[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
  LPCWSTR strings[] = {u"CORP\\%1user", u"0x80070005"};
  // The data ends with a zero byte and its length is passed as sizeof(raw), 5, so the comparison
  // at the end of the test would catch data cut at a terminator.
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 7, TEST_MSG_LOGON_FAILED, nullptr, 2, sizeof(raw), strings,
                           const_cast<BYTE*>(raw)));
  // Ids the message file lacks, and inserts the event lacks.
  ASSERT_TRUE(Report(h, EVENTLOG_WARNING_TYPE, 0xC00400FF, {u"a", u"b"}));
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, TEST_MSG_SERVICE_STATE, {}));
  ASSERT_TRUE(DeregisterEventSource(h));

  std::vector<eventlog::EventRecord> events = Events();
  ASSERT_EQ(events.size(), 4u);
  // One row per report, in the order of the calls above; the loop pairs row i with record i and
  // with the i-th journal entry.
  struct Expected {
    DWORD id;
    WORD type;
    WORD category;
    std::vector<std::u16string> strings;
    std::u16string text;
  } expected[] = {
      {TEST_MSG_SERVICE_STATE, EVENTLOG_INFORMATION_TYPE, 1, {u"qvadmin", u"Service started"},
       u"qvadmin: Service started"},
      {TEST_MSG_LOGON_FAILED, EVENTLOG_ERROR_TYPE, 7, {u"CORP\\%1user", u"0x80070005"},
       u"qvadmin: The logon of CORP\\%1user failed with 0x80070005."},
      {0xC00400FF, EVENTLOG_WARNING_TYPE, 1, {u"a", u"b"}, u"Event 0xC00400FF of Quvira: a; b"},
      {TEST_MSG_SERVICE_STATE, EVENTLOG_ERROR_TYPE, 1, {}, u"%1: %2"},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const eventlog::EventRecord& e = events[i];
    // Record numbers start at 1 in a new file, so index 0 holds record 1.
    EXPECT_EQ(e.record_number, i + 1);
    EXPECT_EQ(e.event_id, expected[i].id);
    EXPECT_EQ(e.type, expected[i].type);
    EXPECT_EQ(e.category, expected[i].category);
    EXPECT_EQ(e.source, u"Quvira");
    EXPECT_EQ(e.strings, expected[i].strings);
    // The reports were made in this process, so its own ids are the expected ones.
    EXPECT_EQ(e.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(e.uid, static_cast<std::uint32_t>(geteuid()));
    EXPECT_GT(e.time, 0u);
    EXPECT_EQ(eventlog::FormatEventMessage(e), expected[i].text);

    // The same event in the journal.
    auto fields = journal.Next();
    // Next gives nothing when no entry arrives within the listener's ten seconds; stopping here
    // keeps the lines below from reading an empty optional.
    ASSERT_TRUE(fields);
    EXPECT_EQ((*fields)["MESSAGE"], win32::ToUtf8(expected[i].text));
    EXPECT_EQ((*fields)["EVENT_ID"], win32::FormatToStringA("0x%08X", expected[i].id));
    EXPECT_EQ((*fields)["EVENT_TYPE"], win32::ToUtf8(eventlog::EventTypeName(expected[i].type)));
    EXPECT_EQ((*fields)["EVENT_CATEGORY"], std::to_string(expected[i].category));
    EXPECT_EQ((*fields)["EVENT_SOURCE"], "Quvira");
    EXPECT_EQ((*fields)["SYSLOG_IDENTIFIER"], "Quvira");
    EXPECT_EQ((*fields)["EVENT_LOG"], "Application");
    EXPECT_EQ((*fields)["EVENT_RECORD"], std::to_string(i + 1));
    EXPECT_EQ((*fields)["PRIORITY"], expected[i].type == EVENTLOG_ERROR_TYPE     ? "3"
                                     : expected[i].type == EVENTLOG_WARNING_TYPE ? "4"
                                                                                 : "6");
    // Journal string fields count from 1: index 0 is EVENT_STRING1. An event without strings skips
    // the loop.
    for (size_t k = 0; k < expected[i].strings.size(); ++k)
      EXPECT_EQ((*fields)["EVENT_STRING" + std::to_string(k + 1)], win32::ToUtf8(expected[i].strings[k]));
  }
  EXPECT_EQ(events[1].data, std::vector<std::uint8_t>(raw, raw + sizeof(raw)));
  EXPECT_TRUE(events[0].data.empty());
}

// Each big string takes 60000 bytes in UTF-8, over the journal's value limit of 49152. Two cut
// values come to 98304 bytes and fit in a datagram of 131072, but a third would make 147456, so
// the entry ends before it.
TEST_F(EventLogTest, LargeEventsReachTheJournalCut) {
  JournalListener journal;
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  std::u16string big(60000, u'y');
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, 5, {big, big, big, u"last"}));
  DeregisterEventSource(h);
  auto fields = journal.Next();
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["EVENT_ID"], "0x00000005");
  EXPECT_EQ((*fields)["MESSAGE"].size(), 48u * 1024);
  EXPECT_EQ((*fields)["EVENT_STRING1"].size(), 48u * 1024);
  // The fourth string is short, yet it is absent too: SendToJournal stops at the first field that
  // does not fit instead of trying smaller ones after it.
  EXPECT_EQ(fields->count("EVENT_STRING4"), 0u);  // past the entry's limit
  // The event file keeps the event whole.
  std::vector<eventlog::EventRecord> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(3), u"last");
  EXPECT_EQ(events[0].strings.at(0), big);
}

TEST_F(EventLogTest, SourcesWriteToTheLogThatHoldsThem) {
  // Created without a value: the key's place under Custom is what ties the source to that log.
  SetValue(u"Custom\\Special", nullptr, 0, nullptr, 0);
  SetValue(u"../escape\\Tricky", nullptr, 0, nullptr, 0);
  // Asked for in lower case although the key is "Special", so the lookup must ignore case; the
  // answer carries the log's name as the key spells it.
  EXPECT_EQ(eventlog::SourceLog(u"special"), u"Custom");
  EXPECT_EQ(eventlog::SourceLog(u"Tricky"), u"Application");  // no file name outside the event folder
  EXPECT_EQ(eventlog::SourceLog(u"Unknown"), u"Application");

  // One registered and one unknown source, so that each log must end up with exactly its own
  // event.
  for (const char16_t* source : {u"Special", u"Unknown"}) {
    HANDLE h = RegisterEventSourceW(u"", source);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Report(h, EVENTLOG_SUCCESS, 1, {source}));
    DeregisterEventSource(h);
  }
  std::vector<eventlog::EventRecord> custom = Events(u"Custom");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].source, u"Special");
  std::vector<eventlog::EventRecord> app = Events();
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].source, u"Unknown");
  EXPECT_EQ(eventlog::EventFilePath(u"Custom"), root_ + "/eventlog/Custom.evt");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/eventlog/Custom.evt"));
  // A log that was never written reads as empty and successful: Events also expects ReadEvents to
  // return true.
  EXPECT_TRUE(Events(u"Never").empty());
}

// Each refused call is followed by its error code, and the end of the test shows that refused
// reports left no record.
TEST_F(EventLogTest, FaultsOfHandlesAndArguments) {
  // Clears any code left from earlier calls, so the first check below cannot pass on a stale one.
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(u"\\\\otherhost", u"Quvira"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(Report(h, 3, 1, {}));  // no such type
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Claims two strings but gives no array. This is refused, unlike the null entry inside a real
  // array further down, which is accepted.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 1, 1, nullptr, 2, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Larger than half the event file (1 MiB by default).
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {std::u16string(300000, u'x')}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LPCWSTR null_string[] = {nullptr};
  EXPECT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 1, 1, nullptr, 1, 0, null_string, nullptr));

  EXPECT_TRUE(DeregisterEventSource(h));
  // The first call ended the handle, so a second one must report it as invalid rather than succeed
  // again.
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  std::vector<eventlog::EventRecord> events = Events();
  // Only the report with the null entry was accepted, so it is the single record.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u""});
}

TEST_F(EventLogTest, TheFileStaysWithinItsSizeAndDropsTheOldestFirst) {
  // 64 KiB equals kMinLogSize, so clamping leaves it as it is. It must be set before the first
  // report, because the size is fixed when the file is made.
  SetMaxSize(u"Application", 64 * 1024);
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  const int total = 3000;
  // i starts at 1 to match the record number, so the expected text can be worked out from a record
  // alone: number 40 has 40 % 37 = 3 dots after its digits.
  for (int i = 1; i <= total; ++i) {
    // Sizes vary, so records wrap around the end of the ring at every offset.
    std::u16string text = win32::FromUtf8(std::to_string(i)) + std::u16string(static_cast<size_t>(i % 37), u'.');
    ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, 0x40040006, {text})) << i;
    if (i % 500 == 0) {
      EXPECT_EQ(std::filesystem::file_size(eventlog::EventFilePath(u"Application")), 64u * 1024);
    }
  }
  DeregisterEventSource(h);
  std::vector<eventlog::EventRecord> events = Events();
  // The lower bound shows that the ring holds a useful run, the upper one that old records really
  // were dropped.
  ASSERT_GT(events.size(), 100u);
  ASSERT_LT(events.size(), static_cast<size_t>(total));
  // The newest events, without a gap, and nothing of the oldest.
  EXPECT_EQ(events.back().record_number, static_cast<DWORD>(total));
  // Consecutive numbers, together with the last one being 3000, prove that records left only from
  // the old end.
  for (size_t i = 1; i < events.size(); ++i) ASSERT_EQ(events[i].record_number, events[i - 1].record_number + 1);
  for (const eventlog::EventRecord& e : events) {
    std::string n = std::to_string(e.record_number);
    ASSERT_EQ(e.strings.at(0), win32::FromUtf8(n) + std::u16string(e.record_number % 37, u'.'));
  }
  // The kept records fill the ring but for less than one record.
  size_t bytes = 0;
  for (const eventlog::EventRecord& e : events) bytes += eventlog::EncodeRecord(e).size();
  // The ring is the file less its headers: 65536 - 128 = 65408 bytes. The kept records must take
  // more than 65152 of them, so dropping may not free much more than the new record needs.
  EXPECT_LE(bytes, 64u * 1024 - eventlog::kFileHeaderSize);
  EXPECT_GT(bytes, 64u * 1024 - eventlog::kFileHeaderSize - 256);

  // A later, larger setting does not change a file that exists.
  SetMaxSize(u"Application", 1024 * 1024);
  // Registers anew, so the larger setting is in place before both the handle and the report.
  HANDLE again = RegisterEventSourceW(nullptr, u"Quvira");
  EXPECT_TRUE(Report(again, EVENTLOG_INFORMATION_TYPE, 1, {u"more"}));
  DeregisterEventSource(again);
  EXPECT_EQ(std::filesystem::file_size(eventlog::EventFilePath(u"Application")), 64u * 1024);
}

// Checks completeness, order within each thread and uniqueness over 6 * 3 * 60 = 1080 events from
// separate processes.
TEST_F(EventLogTest, ManyWritingProcessesLoseNoEventAndTearNone) {
  // 4 MiB leaves room for all the events; at a smaller size dropped records would look like lost
  // ones.
  SetMaxSize(u"Application", 4 * 1024 * 1024);
  const int processes = 6, threads = 3, events = 60;
  ASSERT_TRUE(RunWriters("Quvira", processes, threads, events));
  std::vector<eventlog::EventRecord> read = Events();
  ASSERT_EQ(read.size(), static_cast<size_t>(processes * threads * events));
  std::set<std::u16string> seen;
  std::map<std::u16string, int> next;  // per writer and thread, the next event expected
  for (size_t i = 0; i < read.size(); ++i) {
    const eventlog::EventRecord& e = read[i];
    ASSERT_EQ(e.record_number, i + 1);
    ASSERT_EQ(e.strings.size(), 3u);
    std::u16string who = e.strings[0] + u"/" + e.strings[1];
    // A missing map entry starts at 0, so each writer and thread must begin with "event 0" and
    // count up without a gap. Events of different threads may interleave freely.
    EXPECT_EQ(e.strings[2], win32::FromUtf8("event " + std::to_string(next[who]++))) << win32::ToUtf8(who);
    // insert reports false for a text already seen, which exposes an event that was stored twice.
    EXPECT_TRUE(seen.insert(who + u"/" + e.strings[2]).second);
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(processes * threads));
}

// Here writers also drop old records while others append. How many survive is not fixed, so the
// test asks only for gapless numbers ending at 5 * 2 * 150 = 1500.
TEST_F(EventLogTest, ManyWritersOnASmallFileKeepAnUnbrokenRunOfTheNewest) {
  SetMaxSize(u"Application", 64 * 1024);
  const int processes = 5, threads = 2, events = 150;
  ASSERT_TRUE(RunWriters("Quvira", processes, threads, events));
  std::vector<eventlog::EventRecord> read = Events();
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back().record_number, static_cast<DWORD>(processes * threads * events));
  for (size_t i = 1; i < read.size(); ++i) ASSERT_EQ(read[i].record_number, read[i - 1].record_number + 1);
  EXPECT_EQ(std::filesystem::file_size(eventlog::EventFilePath(u"Application")), 64u * 1024);
}

TEST_F(EventLogTest, DamagedRecordsAreSkippedAndDamagedHeadersStartTheFileAgain) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  for (const char16_t* s : {u"first", u"second-marker", u"third"}) ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, 1, {s}));
  std::string path = eventlog::EventFilePath(u"Application");

  // Overwrites one byte at the first match in the whole file. The stream closes when the lambda
  // returns, which flushes the change before the next read or report. The seek is also needed to
  // switch the stream from reading to writing.
  auto patch = [&](const std::string& find, char value, size_t offset_in_match) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = bytes.find(find);
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + offset_in_match));
    f.put(value);
  };
  // UTF-16 of "second-marker": one byte of its text changed.
  std::string marker;
  // Each letter is followed by a zero byte, as in little-endian UTF-16: "s" becomes 73 00. The
  // braces append both characters; a C string would stop at the zero.
  for (char c : std::string("second-marker")) marker += {c, '\0'};
  patch(marker, 'X', 0);

  std::vector<eventlog::EventRecord> events = Events();
  // Only the record whose bytes changed is skipped; the reader still finds the one behind it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].strings[0], u"first");
  EXPECT_EQ(events[1].strings[0], u"third");
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, 1, {u"fourth"}));
  events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].strings[0], u"fourth");
  // The new record gets 4 although only three can be read, so numbers go on from the last one
  // given and not from a count of readable records.
  EXPECT_EQ(events[2].record_number, 4u);

  // Both header copies damaged: the readers see no events and the next writer starts afresh.
  patch("QVEVTLOG", 'x', 0);
  // The same call twice reaches both copies: the first one spoils the mark it found, so the search
  // now stops at the other.
  patch("QVEVTLOG", 'x', 0);
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, 1, {u"fresh"}));
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  // Numbering begins again at 1, and the records from before the damage do not come back.
  EXPECT_EQ(events[0].record_number, 1u);
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AnotherAccountWritesToTheFileThatRootMade) {
  // Changing to another account takes root, so other users skip the test instead of failing it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a writer as another account";
  const uid_t nobody = 65534;
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, 1, {u"root"}));
  DeregisterEventSource(h);
  struct stat dir {}, file {};
  ASSERT_EQ(stat((root_ + "/eventlog").c_str(), &dir), 0);
  ASSERT_EQ(stat(eventlog::EventFilePath(u"Application").c_str(), &file), 0);
  // World-writable with the sticky bit: any account may create files in the folder, but one cannot
  // remove or rename another's. The file itself must be writable by all for the second writer to
  // append.
  EXPECT_EQ(dir.st_mode & 07777, 01777u);
  EXPECT_EQ(file.st_mode & 07777, 0666u);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid gives up root the process may no longer change
    // it. _exit ends the child without running the test program's exit handlers, and its codes 3
    // and 4 differ from the 1 and 2 of event_writer.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    // One thread with two events, so with root's own there must be three records.
    const char* argv[] = {QV_EVENT_WRITER, "Quvira", "nobody", "1", "2", nullptr};
    execve(QV_EVENT_WRITER, const_cast<char**>(argv), environ);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<eventlog::EventRecord> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].uid, 0u);
  // The record carries the account that wrote it, not the owner of the file.
  EXPECT_EQ(events[1].uid, nobody);
  EXPECT_EQ(events[2].strings.at(0), u"writer nobody");
}

TEST_F(EventLogTest, ALinkInPlaceOfTheFileIsNeverWritten) {
  // No event has been reported yet, so the folder has to be made here to hold the link.
  std::filesystem::create_directories(root_ + "/eventlog");
  std::string target = root_ + "/target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, eventlog::EventFilePath(u"Application"));
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  // Registering the source is not where the refusal shows: it comes with the report, as access
  // denied.
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {u"x"}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  DeregisterEventSource(h);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The error alone would not prove that nothing was written through the link, so the target's
  // content is compared too.
  EXPECT_EQ(content, "keep");
}

}  // namespace
