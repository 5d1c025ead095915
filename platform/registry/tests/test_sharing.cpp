// The registry shared by several threads and processes, and by an account that may not write it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "temp_root.h"

namespace {

// Puts the registry under concurrent use and checks that nothing is lost, torn or writable by the
// wrong account. WriteMany runs in threads or forked children, and ExpectAllWritten then counts
// and samples what they left in one shared key. Another test kills a writer at varying moments and
// checks that whole operations survive or vanish together. The account tests run their checks in a
// forked child that gives up root, and learn the outcome from its exit status, since gtest
// failures recorded in a child would not reach the parent.
const WCHAR kShared[] = u"Software\\TARVIX\\Veltrane\\Shared";
// Must stay below 100000, the spacing between writers' values, so that two writers do not produce
// the same number.
constexpr int kPerWriter = 150;

std::u16string ValueName(int writer, int i) {
  // Gives names such as "w1_37" for writer 1 and value 37, distinct per writer, so concurrent
  // writers do not overwrite each other. The digits and letters are ASCII and widen one to one.
  std::string s = "w" + std::to_string(writer) + "_" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// Writes kPerWriter values of its own into the shared key, reading each back at once, and also
// creates a key of its own per value. Returns the number of failures.
int WriteMany(int writer) {
  int failures = 0;
  for (int i = 0; i < kPerWriter; ++i) {
    HKEY key = nullptr;
    // Opened anew for each value, so that creating or opening the shared path also competes with
    // the other writers. The first writer to arrive makes it.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      // Without a key the remaining steps cannot run, so the whole round counts as one failure.
      ++failures;
      continue;
    }
    // Writer 1 at i = 37 stores 100037, so a value read back tells who wrote it.
    DWORD value = static_cast<DWORD>(writer * 100000 + i);
    std::u16string name = ValueName(writer, i);
    if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != ERROR_SUCCESS)
      ++failures;
    DWORD back = 0, size = 4;
    // No other writer uses this name, so a different value here means a lost or mixed-up write.
    if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size) !=
            ERROR_SUCCESS ||
        back != value)
      ++failures;
    HKEY sub = nullptr;
    // The subkey bears the same name as the value; keys and values are separate, so both can
    // exist.
    if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr) != ERROR_SUCCESS)
      ++failures;
    else
      RegCloseKey(sub);
    RegCloseKey(key);
  }
  return failures;
}

class RegistrySharingTest : public TempRootTest {
 protected:
  // Every writer's values and keys are present with their values.
  void ExpectAllWritten(int writers) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &key), ERROR_SUCCESS);
    int values = 0, keys = 0;
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      DWORD cch = 64;
      // Any failure ends the count, so an enumeration error shows up below as too few values. The
      // loop for keys works the same way.
      if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      ++values;
    }
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      DWORD cch = 64;
      if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      ++keys;
    }
    // With 4 writers this is 600 values, and as many keys.
    EXPECT_EQ(values, writers * kPerWriter);
    EXPECT_EQ(keys, writers * kPerWriter);
    for (int w = 0; w < writers; ++w) {
      // Samples i = 0, 37, 74, 111 and 148 of each writer; the counts above already cover the
      // presence of the rest.
      for (int i = 0; i < kPerWriter; i += 37) {
        DWORD back = 0, size = 4;
        ASSERT_EQ(RegQueryValueExW(key, ValueName(w, i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back),
                                   &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(back, static_cast<DWORD>(w * 100000 + i));
      }
    }
    RegCloseKey(key);
  }
};

TEST_F(RegistrySharingTest, ThreadsWriteAndReadAtOnceWithoutLoss) {
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector does not reallocate. The results are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([t, &failures] { failures[t] = WriteMany(t); });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  ExpectAllWritten(kThreads);
}

TEST_F(RegistrySharingTest, TwoProcessesWriteAndReadAtOnceWithoutLoss) {
  // The parent has the database open too, so each child must make its own connection.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShared, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child here, without returning into gtest or running the parent's exit
    // handlers a second time. The exit status carries the result.
    if (pid == 0) _exit(WriteMany(w) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed, status " << status;
  }
  ExpectAllWritten(2);
}

TEST_F(RegistrySharingTest, KilledWriterNeverLeavesHalfAKeyPath) {
  // The writer only ever creates the whole path in one call and deletes the whole tree in one
  // call, so whenever it is killed the top key exists exactly when the deepest one does.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ends only by the parent's SIGKILL, so the kill can land inside either call.
      for (;;) {
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T\\a\\b\\c\\d\\e", 0, nullptr, 0, KEY_READ, nullptr, &k,
                            nullptr) == ERROR_SUCCESS)
          RegCloseKey(k);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\T");
      }
    }
    // Waits from 2000 microseconds in round 0 to 18500 in round 11, so that the kills fall at
    // different points of the loop.
    usleep(static_cast<useconds_t>(2000 + round * 1500));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    HKEY top = nullptr, deep = nullptr;
    // Opened after waitpid, when the writer is gone and the state can no longer change between the
    // two opens. A tree left by one round is simply the starting point of the next.
    LONG topRc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_READ, &top);
    LONG deepRc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T\\a\\b\\c\\d\\e", 0, KEY_READ, &deep);
    EXPECT_TRUE(topRc == ERROR_SUCCESS || topRc == ERROR_FILE_NOT_FOUND) << topRc;
    // One key found without the other would mean that part of a create or delete had been kept.
    EXPECT_EQ(topRc, deepRc) << "round " << round;
    if (top) RegCloseKey(top);
    if (deep) RegCloseKey(deep);
  }
}

// Runs fn in a child process as an account without write permission; returns its exit status.
template <class Fn>
int AsUnprivileged(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because once setuid has given up root the process may no longer change
    // it. Status 100 marks a failed switch, apart from the small numbers that the checks return.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit by itself, for example one ended by a signal. The
  // value fn returns must fit in the 8 bits of an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(RegistrySharingTest, AccountWithoutWritePermissionReadsButCannotOpenForWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/registry.db").c_str(), &st), 0);
  // The owner may write and everybody else may read, which is what the child below relies on.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Each check returns its own number, so a failure of the EXPECT at the end names the step that
  // went wrong.
  int status = AsUnprivileged([] {
    HKEY k = nullptr;
    // The refusal comes at the open, because KEY_ALL_ACCESS includes write rights, and not at a
    // first write later.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvix\\Veltrane", 0, KEY_ALL_ACCESS, &k) !=
        ERROR_ACCESS_DENIED)
      return 1;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvix\\Veltrane", 0, KEY_READ, &k) != ERROR_SUCCESS) return 2;
    DWORD value = 0, size = 4;
    if (RegQueryValueExW(k, u"LogEnabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        value != 1)
      return 3;
    HKEY sub = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\New", 0, nullptr, 0, KEY_READ, nullptr,
                        &sub, nullptr) != ERROR_ACCESS_DENIED)
      return 4;
    // The predefined root is used without an open that could refuse first, so the set itself must
    // deny the write.
    if (RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) !=
        ERROR_ACCESS_DENIED)
      return 5;
    RegCloseKey(k);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RegistrySharingTest, AccountWithoutWritePermissionReadsAfterTheWriterHasClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
  // The database is written by one process that then ends; the reader comes later, alone.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    HKEY k = nullptr;
    DWORD one = 1;
    // The && stops at a failed create, so the set runs only with a valid handle.
    bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr) == ERROR_SUCCESS &&
              RegSetValueExW(k, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4) == ERROR_SUCCESS;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the writer to end makes sure that no other process has the database open when the
  // reader starts.
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(AsUnprivileged([] {
              HKEY k = nullptr;
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, KEY_READ, &k) != ERROR_SUCCESS)
                return 1;
              DWORD value = 0, size = 4;
              LONG rc = RegQueryValueExW(k, u"LogEnabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
              // Status 2 covers both a failed query and a wrong value.
              return rc == ERROR_SUCCESS && value == 1 ? 0 : 2;
            }),
            0);
}

TEST_F(RegistrySharingTest, AccountThatCannotMakeTheDatabaseSeesAnEmptyRegistry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
  // No database exists and the root is not writable for the account.
  EXPECT_EQ(AsUnprivileged([] {
              HKEY k = nullptr;
              // A database that does not exist and cannot be made reads as one without keys, so
              // the result is that of a missing key and not of a failed open.
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, KEY_READ, &k) !=
                  ERROR_FILE_NOT_FOUND)
                return 1;
              // Creating cannot pass as an empty registry: the account may not make the database,
              // so this and the set below are denied.
              if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX", 0, nullptr, 0, KEY_READ, nullptr, &k,
                                  nullptr) != ERROR_ACCESS_DENIED)
                return 2;
              DWORD v = 1;
              if (RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
                  ERROR_ACCESS_DENIED)
                return 3;
              return 0;
            }),
            0);
}

}  // namespace
