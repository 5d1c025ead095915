// The own process: its end without exit handlers, the crash dump of a process with several
// threads, environment variables and the platform root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "win32/codepage.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/root.h"
#include "win32/sync.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/w32procXXXXXX";
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SayHandlerRan() { fputs("exit handler ran\n", stderr); }

TEST(ProcessDeathTest, TerminateProcessEndsAtOnceWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        atexit(SayHandlerRan);
        TerminateProcess(GetCurrentProcess(), 7);
      },
      ::testing::ExitedWithCode(7), Not(HasSubstr("exit handler ran")));
}

TEST(Process, OtherProcessesCannotBeTerminated) {
  HANDLE other = reinterpret_cast<HANDLE>(0x4242);
  EXPECT_FALSE(TerminateProcess(other, 1));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// ---- crash dump

struct Parked {
  HANDLE release;
  const char* name;
};

// A wait on two objects polls their descriptors (a wait on one object sleeps on a futex).
DWORD ParkThread(LPVOID p) {
  auto* parked = static_cast<Parked*>(p);
  pthread_setname_np(pthread_self(), parked->name);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE handles[] = {parked->release, never};
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  CloseHandle(never);
  return 0;
}

// In the child: three named threads park in a wait; the dump is written through a file handle,
// then the process ends as the freeze watch ends it.
void DumpWithParkedThreads(const std::u16string& path) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static Parked parked[] = {{release, "parked-one"}, {release, "parked-two"}, {release, "parked-three"}};
  for (Parked& p : parked) {
    p.release = release;
    CreateThread(nullptr, 0, ParkThread, &p, 0, nullptr);
  }
  usleep(100 * 1000);  // let them reach their wait
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) _exit(10);
  // The type the freeze watch asks for, from its named parts.
  constexpr MINIDUMP_TYPE kFreezeDump = MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
                                        MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithProcessThreadData |
                                        MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo;
  static_assert(kFreezeDump == 0x1964);
  if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kFreezeDump, nullptr, nullptr, nullptr))
    _exit(11);
  FlushFileBuffers(file);
  CloseHandle(file);
  TerminateProcess(GetCurrentProcess(), 0);
}

// The part of the dump about one thread: from its header to the next header.
std::string ThreadSection(const std::string& dump, const std::string& name) {
  std::string::size_type at = dump.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  std::string::size_type end = dump.find("\nThread ", at);
  if (end == std::string::npos) end = dump.find("\n--- ", at);
  return dump.substr(at, end - at);
}

TEST(CrashDumpDeathTest, DumpHoldsEveryThreadsBacktraceStatusAndMaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's folder from the
  // environment.
  const char* inherited = getenv("W32_TEST_DUMP_DIR");
  std::string dir = inherited ? inherited : TempDir();
  setenv("W32_TEST_DUMP_DIR", dir.c_str(), 1);
  std::string path = dir + "/20140305-090702_kd.dmp";
  EXPECT_EXIT(DumpWithParkedThreads(win32::FromUtf8(path)), ::testing::ExitedWithCode(0), "");

  std::string dump = ReadAll(path);
  ASSERT_FALSE(dump.empty());
  EXPECT_THAT(dump, HasSubstr("Process dump of "));
  EXPECT_THAT(dump, HasSubstr("(writing this dump)"));
  for (const char* name : {"parked-one", "parked-two", "parked-three"}) {
    std::string section = ThreadSection(dump, name);
    ASSERT_FALSE(section.empty()) << name;
    EXPECT_THAT(section, Not(HasSubstr("did not answer"))) << section;
    // Its state letter is read while it answers the dump, so it may show as running.
    EXPECT_THAT(section, ::testing::ContainsRegex("state [SR]")) << section;
    // Frames of its own stack: the poll of its wait in the C library.
    EXPECT_THAT(section, HasSubstr("poll")) << section;
    EXPECT_THAT(section, HasSubstr("[0x")) << section;
  }
  EXPECT_THAT(dump, HasSubstr("--- /proc/self/status ---\nName:"));
  std::string::size_type maps = dump.find("--- /proc/self/maps ---\n");
  ASSERT_NE(maps, std::string::npos);
  EXPECT_THAT(dump.substr(maps), HasSubstr("win32_test_process"));
  unlink(path.c_str());
  rmdir(dir.c_str());
  unsetenv("W32_TEST_DUMP_DIR");
}

TEST(CrashDump, RefusesAHandleThatIsNotAFileAndAnotherProcess) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), e, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1, e, 0, nullptr, nullptr, nullptr));
  CloseHandle(e);
}

// ---- environment

TEST(Environment, ValueSizesFollowTheWindowsRules) {
  setenv("W32_TEST_VALUE", "caf\xC3\xA9", 1);  // "café" in UTF-8
  WCHAR buf[16];
  EXPECT_EQ(GetEnvironmentVariableW(u"W32_TEST_VALUE", buf, 16), 4u);
  EXPECT_EQ(std::u16string(buf), u"caf\u00e9");
  EXPECT_EQ(GetEnvironmentVariableW(u"W32_TEST_VALUE", buf, 4), 5u);  // too small: size with terminator
  EXPECT_EQ(GetEnvironmentVariableW(u"W32_TEST_VALUE", nullptr, 0), 5u);
  EXPECT_EQ(GetEnvironmentVariableW(u"W32_TEST_VALUE", buf, 5), 4u);
  unsetenv("W32_TEST_VALUE");
  EXPECT_EQ(GetEnvironmentVariableW(u"W32_TEST_VALUE", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

// ---- platform root

TEST(PlatformRoot, ComesFromTheEnvironmentAndIsCreated) {
  std::string dir = TempDir();
  std::string root = dir + "/a/b/";
  const char* old = getenv("VELTRANE_ROOT");
  std::string saved = old ? old : "";
  setenv("VELTRANE_ROOT", root.c_str(), 1);
  win32::ResetPlatformRootForTests();
  const std::string& first = win32::PlatformRoot();
  EXPECT_EQ(first, dir + "/a/b");
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(win32::PlatformPath("registry.db"), dir + "/a/b/registry.db");

  setenv("VELTRANE_ROOT", (dir + "/c").c_str(), 1);
  EXPECT_EQ(win32::PlatformRoot(), dir + "/a/b");  // cached until reset
  win32::ResetPlatformRootForTests();
  EXPECT_EQ(win32::PlatformRoot(), dir + "/c");
  EXPECT_EQ(first, dir + "/a/b");  // a root handed out earlier stays valid

  if (old)
    setenv("VELTRANE_ROOT", saved.c_str(), 1);
  else
    unsetenv("VELTRANE_ROOT");
  win32::ResetPlatformRootForTests();
  rmdir((dir + "/c").c_str());
  rmdir((dir + "/a/b").c_str());
  rmdir((dir + "/a").c_str());
  rmdir(dir.c_str());
}

TEST(PlatformRoot, IsOpenToOtherAccountsUnderAStrictUmask) {
  std::string dir = TempDir();
  const char* old = getenv("VELTRANE_ROOT");
  std::string saved = old ? old : "";
  setenv("VELTRANE_ROOT", (dir + "/x/y").c_str(), 1);
  win32::ResetPlatformRootForTests();
  mode_t before = umask(077);
  const std::string root = win32::PlatformRoot();
  umask(before);
  for (const std::string& made : {dir + "/x", root}) {
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << made;
  }
  if (old)
    setenv("VELTRANE_ROOT", saved.c_str(), 1);
  else
    unsetenv("VELTRANE_ROOT");
  win32::ResetPlatformRootForTests();
  rmdir(root.c_str());
  rmdir((dir + "/x").c_str());
  rmdir(dir.c_str());
}

}  // namespace
