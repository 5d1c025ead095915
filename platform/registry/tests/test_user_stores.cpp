// Account stores: HKEY_CURRENT_USER of a process is the store of the account it runs as, made by
// root, open to that account alone; root reaches every account's store under HKEY_USERS. Real
// local accounts (useradd; the tests need root, as CI runs them) and child processes that run as
// them.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "temp_root.h"
#include "test_account.h"

namespace {

const WCHAR kKey[] = u"Software\\TARVIX\\Veltrane\\Test";

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs fn in a child process as the account; returns its exit code (200 and up: it did not run).
template <class Fn>
int AsAccount(const Account& account, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(201);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 202;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 203;
}

LONG WriteString(HKEY root, const WCHAR* sub, const WCHAR* name, const std::u16string& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return rc;
}

// The string value, or the error as text ("#2" for ERROR_FILE_NOT_FOUND).
std::u16string ReadString(HKEY root, const WCHAR* sub, const WCHAR* name) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(root, sub, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    WCHAR buf[128] = {};
    DWORD cb = sizeof(buf) - sizeof(WCHAR);
    rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) return buf;
  }
  std::string code = "#" + std::to_string(rc);
  return std::u16string(code.begin(), code.end());
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class UserStoreTest : public TempRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and run as them";
    TempRootTest::SetUp();
    const std::string tag = std::to_string(getpid());
    ASSERT_TRUE(made_[0].Make("qvra" + tag)) << made_[0].error();
    ASSERT_TRUE(made_[1].Make("qvrb" + tag)) << made_[1].error();
    a_ = Account{made_[0].login(), made_[0].uid(), made_[0].gid()};
    b_ = Account{made_[1].login(), made_[1].uid(), made_[1].gid()};
  }
  void TearDown() override {
    for (auto& account : made_) account.Remove();
    if (geteuid() == 0) TempRootTest::TearDown();
  }
  std::string Folder(const Account& who) const { return root_ + "/users/" + who.name; }
  std::u16string UsersPath(const Account& who, const WCHAR* sub) const {
    return Wide(who.name) + u"\\" + sub;
  }

  testsupport::PlainAccount made_[2];
  Account a_, b_;
};

TEST_F(UserStoreTest, RootMakesAStoreOwnedByAndOpenOnlyToTheAccount) {
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  EXPECT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);  // once made, it stays as it is

  struct stat st {};
  ASSERT_EQ(lstat(Folder(a_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, a_.uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((Folder(a_) + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a_.uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The account writes its own store; every file of it stays the account's and closed to others.
  EXPECT_EQ(AsAccount(a_, [] { return WriteString(HKEY_CURRENT_USER, kKey, u"v", u"mine") == ERROR_SUCCESS ? 0 : 1; }),
            0);
  for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    ASSERT_EQ(lstat((Folder(a_) + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, a_.uid) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
  // Another account can neither read it nor open it under HKEY_USERS.
  std::u16string path = UsersPath(a_, kKey);
  EXPECT_EQ(AsAccount(b_,
                      [&] {
                        HKEY k = nullptr;
                        return RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &k) == ERROR_ACCESS_DENIED ? 0 : 1;
                      }),
            0);
}

TEST_F(UserStoreTest, TwoAccountsHoldTheSameKeyEachWithItsOwnValue) {
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  ASSERT_EQ(registry::CreateUserStore(b_.uid), ERROR_SUCCESS);
  EXPECT_EQ(AsAccount(a_, [] { return WriteString(HKEY_CURRENT_USER, kKey, u"who", u"first") == ERROR_SUCCESS ? 0 : 1; }),
            0);
  EXPECT_EQ(AsAccount(b_, [] { return WriteString(HKEY_CURRENT_USER, kKey, u"who", u"second") == ERROR_SUCCESS ? 0 : 1; }),
            0);
  EXPECT_EQ(AsAccount(a_, [] { return ReadString(HKEY_CURRENT_USER, kKey, u"who") == u"first" ? 0 : 1; }), 0);
  EXPECT_EQ(AsAccount(b_, [] { return ReadString(HKEY_CURRENT_USER, kKey, u"who") == u"second" ? 0 : 1; }), 0);
  // The account reaches its own store under HKEY_USERS too.
  std::u16string own = UsersPath(a_, kKey);
  EXPECT_EQ(AsAccount(a_, [&] { return ReadString(HKEY_USERS, own.c_str(), u"who") == u"first" ? 0 : 1; }), 0);

  // Root sees both under HKEY_USERS, and neither in the machine's keys.
  EXPECT_EQ(ReadString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"who"), u"first");
  EXPECT_EQ(ReadString(HKEY_USERS, UsersPath(b_, kKey).c_str(), u"who"), u"second");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kKey, u"who"), u"#2");
}

TEST_F(UserStoreTest, WhatRootWritesUnderHkeyUsersTheAccountReadsAndKeepsWriting) {
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  // Root is first to use the store after it was made: the files it brings into being must still
  // be the account's, or the account could no longer open its own store.
  ASSERT_EQ(WriteString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"set", u"by root"), ERROR_SUCCESS);
  struct stat st {};
  for (const char* file : {"/registry.db-wal", "/registry.db-shm"}) {
    ASSERT_EQ(lstat((Folder(a_) + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, a_.uid) << file;
  }
  EXPECT_EQ(AsAccount(a_,
                      [] {
                        if (ReadString(HKEY_CURRENT_USER, kKey, u"set") != u"by root") return 1;
                        return WriteString(HKEY_CURRENT_USER, kKey, u"reply", u"by account") == ERROR_SUCCESS ? 0 : 2;
                      }),
            0);
  EXPECT_EQ(ReadString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"reply"), u"by account");
}

TEST_F(UserStoreTest, AnAccountWithoutAStoreGetsAClearErrorAndCannotMakeOne) {
  EXPECT_EQ(AsAccount(a_,
                      [] {
                        HKEY k = nullptr;
                        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k) != ERROR_CANTOPEN) return 1;
                        if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                            nullptr) != ERROR_CANTOPEN)
                          return 2;
                        DWORD v = 1;
                        if (RegSetValueExW(HKEY_CURRENT_USER, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
                            ERROR_CANTOPEN)
                          return 3;
                        // Only root makes stores.
                        if (registry::CreateUserStore(getuid()) != ERROR_ACCESS_DENIED) return 4;
                        return 0;
                      }),
            0);
  struct stat st {};
  EXPECT_NE(lstat(Folder(a_).c_str(), &st), 0);
  EXPECT_EQ(registry::CreateUserStore(4000000000u), ERROR_NO_SUCH_USER);
  // HKEY_USERS of an account without a store gives the same error; of no account, not found.
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, UsersPath(a_, kKey).c_str(), 0, KEY_READ, &k), ERROR_CANTOPEN);
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"qv-no-such-account\\Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserStoreTest, RootsOwnStoreIsMadeOnFirstUse) {
  ASSERT_EQ(WriteString(HKEY_CURRENT_USER, kKey, u"v", u"root's"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kKey, u"v"), u"root's");
  EXPECT_EQ(ReadString(HKEY_USERS, (u"root\\" + std::u16string(kKey)).c_str(), u"v"), u"root's");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kKey, u"v"), u"#2");
  struct stat st {};
  ASSERT_EQ(lstat((root_ + "/users/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserStoreTest, HkeyUsersListsTheStoresAndCannotBeChanged) {
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  ASSERT_EQ(registry::CreateUserStore(b_.uid), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    DWORD cch = REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(HKEY_USERS, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, cch);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{Wide(a_.name), Wide(b_.name)}));

  HKEY k = nullptr;
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(HKEY_USERS, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(HKEY_USERS, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, u"newaccount", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_WRITE, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, Wide(a_.name).c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, nullptr), ERROR_ACCESS_DENIED);
  // Below the account's top key, root changes its keys as any key.
  ASSERT_EQ(WriteString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"v", u"x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, UsersPath(a_, u"Software").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"v"), u"#2");
}

TEST_F(UserStoreTest, RootFollowsNoLinkTheAccountPlantsInItsFolder) {
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, kKey, u"v", u"machine"), ERROR_SUCCESS);
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  // The account swaps its database for a link to the machine's: root's writes under
  // HKEY_USERS must not land in the machine's keys.
  std::string machine = root_ + "/registry.db";
  std::string own = Folder(a_) + "/registry.db";
  EXPECT_EQ(AsAccount(a_,
                      [&] {
                        if (unlink(own.c_str()) != 0) return 1;
                        return symlink(machine.c_str(), own.c_str()) == 0 ? 0 : 2;
                      }),
            0);
  EXPECT_NE(WriteString(HKEY_USERS, UsersPath(a_, kKey).c_str(), u"v", u"through the link"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kKey, u"v"), u"machine");
}

TEST_F(UserStoreTest, AFolderLeftByAnotherUidIsNotHandedOver) {
  ASSERT_EQ(registry::CreateUserStore(a_.uid), ERROR_SUCCESS);
  ASSERT_EQ(chown(Folder(a_).c_str(), b_.uid, b_.gid), 0);
  EXPECT_EQ(registry::CreateUserStore(a_.uid), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(AsAccount(a_, [] { return ReadString(HKEY_CURRENT_USER, kKey, u"v") == u"#5" ? 0 : 1; }), 0);
}

}  // namespace
