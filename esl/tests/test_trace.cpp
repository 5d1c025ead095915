// Trace manager, groups and devices: configuration rules, prefixes, hex dumps, devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_context.h"
#include "esl/esl_debug.h"
#include "esl/esl_format.h"
#include "esl/esl_string_pool.h"
#include "win32/time.h"

namespace {

namespace fs = std::filesystem;

// Runs the trace manager from written configuration to finished output. A test writes an ini text,
// lets the manager read it through start(), makes a group, traces through it and compares what
// reached the file, stderr or a recording device. The group applies its level and prefix flags,
// while the manager holds the device and the settings read for groups by name. Output files are
// compared after log() has destroyed the manager, which closes the device, so groups are usually
// confined to an inner block that ends first. The manager is one per process, so tests must
// destroy it before the next is created.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TraceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    esl_string_pool_init();
    // Process id and test name keep runs and tests apart, so no test reads another's log.
    m_dir = fs::temp_directory_path() /
            ("esl_trace_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
    m_log = m_dir / "trace.log";
  }
  void TearDown() override {
    // Comes before the pool closes, since the manager is destroyed while the pool is still open.
    // Some tests have destroyed it already, so a second call has to do nothing.
    Debug_Manager::destroy();
    esl_string_pool_fini();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  // Writes the configuration and creates the manager from it.
  void start(const std::string& ini) {
    const fs::path path = m_dir / "program.ini";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // manager reads it.
    std::ofstream(path, std::ios::binary) << ini;
    Debug_Manager::create(path.c_str());
  }
  // The extra text follows directly after the manager's own keys: a bare key such as "global_time
  // = 1" joins the [Debug_Manager] section, while text starting with "[grp]" opens a new one.
  std::string file_device_config(const std::string& more = "") {
    return "[Debug_Manager]\nenabled = 1\nlog_device = " + m_log.string() + "\n" + more;
  }
  std::string log() {
    // After this the manager is gone, so a test can call log() once and cannot trace afterwards.
    Debug_Manager::destroy();  // closes and flushes the file device
    return read_file(m_log);
  }

  fs::path m_dir;
  fs::path m_log;
};

TEST_F(TraceManager, WithoutConfigurationNothingIsWritten) {
  // Without a file there is still a manager, with the device name "os_debug", but even an enabled
  // group writes nothing.
  Debug_Manager::create((m_dir / "missing.ini").c_str());
  ESL_Debug_Group group("xrpc", true, 1, 35);
  ::testing::internal::CaptureStderr();
  group.trace(0, "never %d\n", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(Debug_Manager::instance()->device_name(), "os_debug");
}

TEST_F(TraceManager, StderrDeviceWritesPrefixAndMessageUpToMaxLevel) {
  start("[Debug_Manager]\nenabled = 1\nlog_device = stderr\n");
  // The flags 35 = 1 + 2 + 32 ask for thread id, time and group name, the three parts the pattern
  // below expects. With a maximum of 1, level 1 is written and level 2 is not.
  ESL_Debug_Group group("xrpc", true, 1, 35);
  ::testing::internal::CaptureStderr();
  group.trace(1, "call %s failed\n", "ping");
  group.trace(2, "too detailed\n");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\{0x[0-9a-f]{3,}\} \[\d+\.\d{3}\] \[xrpc\] call ping failed\n)")))
      << out;
}

TEST_F(TraceManager, SwitchIsOnOnlyForTrimmedOne) {
  struct Case {
    const char* value;
    // The value is trimmed and then compared as text with "1", not read as a number: "01" is off.
    bool on;
  } cases[] = {{"1", true}, {"1 ", true}, {" 1\t", true}, {"yes", false}, {"01", false}, {"", false}, {"2", false}};
  for (const Case& c : cases) {
    start(file_device_config() + "[grp]\nenabled = " + c.value + "\nmax_level = 3\n");
    ESL_Debug_Group group("grp", false, 0, 0);
    EXPECT_EQ(group.values().enabled, c.on) << c.value;
    EXPECT_EQ(group.values().max_level, 3);
    // Each round needs a new manager, since the settings are read when it is created.
    Debug_Manager::destroy();
  }
}

TEST_F(TraceManager, MaxLevelReadsLeadingDigitsAndSaturates) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{" 7 ", 7}, {"-2", -2}, {"+4x", 4}, {"x4", 0}, {"", 0}, {"99999999999999999999", INT_MAX}};
  for (const Case& c : cases) {
    start(file_device_config() + "[grp]\nmax_level = " + c.value + "\n");
    // The creator's 9 appears in none of the expected levels: a max_level line replaces it even
    // when its value is empty, which gives 0.
    ESL_Debug_Group group("grp", true, 9, 0);
    EXPECT_EQ(group.values().max_level, c.level) << c.value;
    Debug_Manager::destroy();
  }
}

TEST_F(TraceManager, SectionWithKeyLinesReplacesAllCreatorValues) {
  start(file_device_config() + "[xrpc]\nmax_level = 5\n[XRPC_TCP_SRV]\nenabled = 1\n");
  // The section gives just max_level, yet the creator's enabled and flags are not kept: a key
  // absent from a section counts as off or 0.
  ESL_Debug_Group xrpc("xrpc", true, 1, 35);
  EXPECT_FALSE(xrpc.values().enabled);
  EXPECT_EQ(xrpc.values().max_level, 5);
  EXPECT_EQ(xrpc.values().flags, 0u);
  ESL_Debug_Group server("xrpc_tcp_srv", true, 1, 35);  // "[XRPC_TCP_SRV]" is another group's section
  EXPECT_TRUE(server.values().enabled);
  EXPECT_EQ(server.values().max_level, 1);
  EXPECT_EQ(server.values().flags, 35u);
  ESL_Debug_Values pending{};
  // A section that matches no group is kept under its exact name, and can still be read.
  EXPECT_TRUE(Debug_Manager::instance()->get_settings("XRPC_TCP_SRV", &pending));
}

TEST_F(TraceManager, LogDeviceIsTakenAsWritten) {
  const fs::path cwd = fs::current_path();
  // The device name is a relative file name, so the directory is changed to have the file land in
  // the test's own folder.
  fs::current_path(m_dir);
  start("[Debug_Manager]\nenabled = 1\nlog_device = stdout \n");
  ESL_Debug_Group group("g", true, 0, 0);
  group.trace(0, "to a file\n");
  // The trailing space survives, so the name differs from the standard "stdout" and becomes a file
  // called "stdout ".
  EXPECT_STREQ(Debug_Manager::instance()->device_name(), "stdout ");
  Debug_Manager::destroy();
  EXPECT_EQ(read_file(m_dir / "stdout "), "to a file\n");
  // Goes back before TearDown removes the folder that was the current one.
  fs::current_path(cwd);
}

TEST_F(TraceManager, ManagerSectionInOtherCaseIsGroupSettings) {
  start("[debug_manager]\nenabled = 1\nlog_device = stderr\n");
  // Section names are case sensitive, so the manager finds no section of its own, stays off and
  // reports its default device. The same lines are stored as settings for a group named
  // "debug_manager".
  EXPECT_STREQ(Debug_Manager::instance()->device_name(), "os_debug");
  ESL_Debug_Values values{};
  EXPECT_TRUE(Debug_Manager::instance()->get_settings("debug_manager", &values));
  EXPECT_TRUE(values.enabled);
  ESL_Debug_Group group("g", true, 0, 0);
  ::testing::internal::CaptureStderr();
  group.trace(0, "x\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TraceManager, PrefixElementsInOrder) {
  // Flags combine by addition: 17 = 16 + 1 and 127 sets all seven lowest bits. With 16 alone the
  // braces are empty; adding the thread id puts a comma before it even though nothing precedes the
  // comma.
  struct Case {
    std::uint32_t flags;
    const char* pattern;
  } cases[] = {
      {0, "msg\n"},
      {1, R"(\{0x[0-9a-f]{3,}\} msg\n)"},
      {16, R"(\{\} msg\n)"},
      {17, R"(\{, 0x[0-9a-f]{3,}\} msg\n)"},
      {2, R"(\[\d+\.\d{3}\] msg\n)"},
      {66, R"(\[\d+\.\d{3}\] msg\n)"},  // milliseconds win over the date
      {64, R"(\[(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d\.000\] msg\n)"},
      {8, "7 msg\n"},
      {32, R"(\[grp\] msg\n)"},
      {127, R"(\{, 0x[0-9a-f]{3,}\} \[\d+\.\d{3}\] 7 \[grp\] msg\n)"},
  };
  for (const Case& c : cases) {
    start(file_device_config());
    {
      // The maximum of 9 lets the message at level 7 through, and 7 is the number that flag 8
      // prints.
      ESL_Debug_Group group("grp", true, 9, c.flags);
      group.trace(7, "msg\n");
    }
    const std::string out = log();
    EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.flags << ": " << out;
  }
}

TEST_F(TraceManager, HexDumpLinesPadTheHexAreaToFiftyCharacters) {
  start(file_device_config());
  {
    ESL_Debug_Group group("grp", true, 0, 0);
    // Twenty bytes make one full line of 16 and one of 4. A full line takes 16 * 2 digits + 15
    // separators = 47 characters, padded to 50, so the short line's text column aligns with it.
    // Bytes 01, 02, 7F and FF show as dots.
    group.dump(0, "ABCDEFGHIJKLMNOP\x01\x02\x7f\xff", 20, "dump of %d bytes\n", 20);
    // Level 1 is above the maximum of 0, which drops the heading together with the bytes.
    group.dump(1, "x", 1, "filtered by level\n");
  }
  EXPECT_EQ(log(),
            "dump of 20 bytes\n"
            "   0000: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50   ABCDEFGHIJKLMNOP\n"
            "   0010: 01 02 7F FF                                       ....\n");
}

TEST_F(TraceManager, FileThatCannotBeCreatedIsNeverEnabled) {
  // The parent folders do not exist, so the file cannot be opened, and the device must not create
  // them.
  start("[Debug_Manager]\nenabled = 1\nlog_device = " + (m_dir / "no" / "such" / "dir.log").string() + "\n");
  ESL_Debug_Group group("grp", true, 0, 0);
  group.trace(0, "lost\n");
  // The always variant ignores the group's level, but it cannot get past a device that is not
  // enabled.
  group.dump_always("ab", 2, "lost\n");
  EXPECT_FALSE(fs::exists(m_dir / "no"));
}

TEST_F(TraceManager, GlobalTimeCountsFromSystemStart) {
  start(file_device_config("global_time = 1\n"));
  {
    ESL_Debug_Group group("grp", true, 0, ESL_DEBUG_PRINT_MS_TIME);
    group.trace(0, "t\n");
  }
  // Taken after the trace, so the printed time cannot be later. A time counted from the program's
  // start would normally fall far below the lower limit of one minute earlier.
  const DWORD now = GetTickCount();
  const std::string out = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\[(\d+)\.(\d{3})\] t\n)"))) << out;
  // Seconds and milliseconds are joined again: "12.345" gives 12 * 1000 + 345 = 12345.
  const unsigned long printed = std::stoul(m[1]) * 1000 + std::stoul(m[2]);
  EXPECT_LE(printed, now);
  EXPECT_GE(printed + 60000, now);
}

TEST_F(TraceManager, LinesOfDifferentThreadsNeverMix) {
  start(file_device_config());
  {
    ESL_Debug_Group group("grp", true, 0, ESL_DEBUG_PRINT_TID | ESL_DEBUG_PRINT_GNAME);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&group, t] {
        for (int i = 0; i < 200; ++i) group.trace(0, "thread %d line %d %s\n", t, i, "abcdefghijklmnopqrstuvwxyz");
      });
    }
    // The threads hold the group by reference, so they must end before the block destroys it.
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(log());
  std::string line;
  int count = 0;
  const std::regex pattern(R"(\{0x[0-9a-f]{3,}\} \[grp\] thread [0-3] line \d+ abcdefghijklmnopqrstuvwxyz)");
  while (std::getline(lines, line)) {
    // The whole line has to match, so a prefix or text of another thread inside it fails, and the
    // total of 4 * 200 = 800 shows that no line was lost.
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST_F(TraceManager, WrittenConfigurationReadsBackTheSameValues) {
  start(file_device_config("[pending]\nenabled = 1\nmax_level = 4\nprint_level = 1\n"));
  ESL_Debug_Group group("grp", true, 2, ESL_DEBUG_PRINT_TID | ESL_DEBUG_PRINT_TIME);
  const fs::path written = m_dir / "written.ini";
  std::FILE* file = std::fopen(written.c_str(), "w");
  ASSERT_NE(file, nullptr);
  Debug_Manager::instance()->write_config(file);
  std::fclose(file);
  // Overwrites the group's values, so that the ones checked after the reload can come just from
  // the written file.
  Debug_Manager::instance()->set_settings("grp", ESL_Debug_Values{false, 0, 0}, false);
  Debug_Manager::instance()->reload_config(written.c_str());
  const ESL_Debug_Values v = group.values();
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.max_level, 2);
  EXPECT_EQ(v.flags, ESL_DEBUG_PRINT_TID | ESL_DEBUG_PRINT_TIME);
  ESL_Debug_Values pending{};
  // No group named "pending" was ever made, yet its settings must survive writing and reloading.
  ASSERT_TRUE(Debug_Manager::instance()->get_settings("pending", &pending));
  EXPECT_EQ(pending.max_level, 4);
  EXPECT_EQ(pending.flags, static_cast<std::uint32_t>(ESL_DEBUG_PRINT_LEVEL));
  ESL_String_List names;
  Debug_Manager::instance()->list_names(names);
  ASSERT_EQ(names.count(), 2u);
  EXPECT_STREQ(names.text_at(0), "pending");
  EXPECT_STREQ(names.text_at(1), "grp");
}

// A device that keeps what it is given; the first one made reports itself closed.
struct Recording_Device : ESL_Debug_Device {
  // Static, so the record spans the replaced device and its successor and can be read without
  // holding either.
  static inline std::string text;
  static inline int made = 0;
  explicit Recording_Device(bool open) : m_open(open) {}
  void lock() override {}
  // The bar marks the end of one locked stretch, which shows where a message ends and how many
  // times the device was used.
  void unlock() override { text += "|"; }
  int vprintf(const char* format, va_list args) override {
    char buffer[256];
    const int n = esl_vsnprintf(buffer, sizeof buffer, format, args);
    text += buffer;
    return n;
  }
  void set_enabled(bool enabled) override { m_enabled = enabled; }
  bool is_enabled() override { return m_enabled; }
  void shutdown() override { text += "<shutdown>"; }
  bool is_open() override { return m_open; }
  bool m_open;
  // A new device starts disabled until set_enabled is called, which is why the replacement takes
  // no second message.
  bool m_enabled = false;
};

ESL_Debug_Device* make_recording_device(const char* name) {
  if (std::string(name) != "recorder") return nullptr;
  // The old count is compared, so the first device gets false and is closed, and later ones are
  // open.
  return new Recording_Device(Recording_Device::made++ != 0);
}

TEST_F(TraceManager, FactoryHookMakesDevicesAndAClosedDeviceIsMadeAgain) {
  // Set before start(), so that the hook is in place when the manager first needs a device.
  Debug_Manager::set_device_factory(make_recording_device);
  Recording_Device::text.clear();
  Recording_Device::made = 0;
  start("[Debug_Manager]\nenabled = 1\nlog_device = recorder\n");
  {
    ESL_Debug_Group group("grp", true, 0, ESL_DEBUG_PRINT_GNAME);
    group.trace(0, "first %d\n", 1);   // the closed device is replaced by a new, disabled one
    group.trace(0, "second %d\n", 2);  // the new device is not enabled: nothing
  }
  EXPECT_EQ(Recording_Device::made, 2);
  // One bar means one locked use: the second trace gave up before touching the device.
  EXPECT_EQ(Recording_Device::text, "[grp] first 1\n|");
  Debug_Manager::shutdown_device();
  EXPECT_EQ(Recording_Device::text, "[grp] first 1\n|<shutdown>");
  EXPECT_TRUE(Debug_Manager::is_standard_device_name("stderr"));
  EXPECT_FALSE(Debug_Manager::is_standard_device_name("recorder"));
  // The hook is static and outlives the manager, so it is cleared for the tests that follow.
  Debug_Manager::set_device_factory(nullptr);
}

TEST(TraceLibrary, LibraryStartReadsTheProgramPathWithIniAppended) {
  const fs::path ini = std::string(esl_executable_path().chars()) + ".ini";
  const fs::path log = fs::temp_directory_path() / ("esl_trace_lib_" + std::to_string(::getpid()) + ".log");
  std::ofstream(ini) << "[Debug_Manager]\nenabled = 1\nlog_device = " << log.string()
                     << "\n[lib]\nenabled = 1\nmax_level = 2\nprint_level = 1\n";
  esl_init();
  // The settings were read during esl_init(), so the file can go at once and does not affect later
  // library starts.
  fs::remove(ini);
  {
    // The creator's values are off and 0; that level 2 is written and level 3 is not comes from
    // the [lib] section.
    ESL_Debug_Group group("lib", false, 0, 0);
    group.trace(2, "level %d\n", 2);
    group.trace(3, "level %d\n", 3);
  }
  esl_fini();
  EXPECT_EQ(Debug_Manager::instance(), nullptr);
  EXPECT_EQ(read_file(log), "2 level 2\n");
  fs::remove(log);
}

TEST(TraceWithoutManager, GroupMadeWithoutManagerWritesNothing) {
  // The result depends on there being no manager, so one left over from an earlier test stops this
  // one.
  ASSERT_EQ(Debug_Manager::instance(), nullptr);
  ESL_Debug_Group group("early", true, 5, 35);
  ::testing::internal::CaptureStderr();
  group.trace(0, "nothing\n");
  // Skipping the level check does not help either: without a manager there is no device to write
  // to.
  group.trace_always("nothing\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TraceDevices, OsDebugDeviceCutsTextsAt1023Characters) {
  ESL_OS_Debug_Device device;
  const std::string text(2000, 'q');
  ::testing::internal::CaptureStderr();
  // Prints straight to the device, so the text appears although is_enabled() is false: that check
  // belongs to the callers, not to printf.
  ESL_Debug_Device::printf(&device, "%s", text.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(1023, 'q'));
  EXPECT_FALSE(device.is_enabled());
}

}  // namespace
