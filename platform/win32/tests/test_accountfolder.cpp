// The folder for a program's own files: beside the program where the process may write, else the
// folder of the account it runs as under the platform root. Real local accounts (useradd; the
// test needs root, as CI runs it) and a child process running as one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "temp_platform_root.h"
#include "test_account.h"
#include "win32/accountfolder.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace {

class AccountFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make an account and run as it";
    root_ = testsupport::EnterTempPlatformRoot("qv-acctfolder");
    ASSERT_FALSE(root_.empty());
    program_ = root_ + "/program/";
    ASSERT_EQ(mkdir(program_.c_str(), 0755), 0);
    name_ = "qvaf" + std::to_string(getpid());
    ASSERT_TRUE(account_.Make(name_)) << account_.error();
    uid_ = account_.uid();
    gid_ = account_.gid();
  }
  void TearDown() override {
    account_.Remove();
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }
  // The folder the account's process is given for entry, as UTF-8 ("" when it could not run).
  std::string ChosenByAccount(const std::string& entry) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(1);
      std::string chosen =
          win32::ToUtf8(win32::FolderForWriting(win32::FromUtf8(program_), win32::FromUtf8(entry)));
      ssize_t n = write(pipefd[1], chosen.data(), chosen.size());
      _exit(n == static_cast<ssize_t>(chosen.size()) ? 0 : 2);
    }
    close(pipefd[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
  }
  void MakeAccountFolder() {
    std::string users = root_ + "/users";
    mkdir(users.c_str(), 0755);
    ASSERT_EQ(mkdir(win32::AccountFolder(name_).c_str(), 0700), 0);
    ASSERT_EQ(chown(win32::AccountFolder(name_).c_str(), uid_, gid_), 0);
  }

  std::string root_, program_, name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  testsupport::PlainAccount account_;
};

TEST_F(AccountFolderTest, BesideTheProgramWhereItMayWriteElseInTheAccountsFolder) {
  // Root writes beside the program.
  EXPECT_EQ(win32::ToUtf8(win32::FolderForWriting(win32::FromUtf8(program_), u"vrel.log")), program_);
  // An account that may not write there, and has no folder of its own: nothing better exists.
  EXPECT_EQ(ChosenByAccount("vrel.log"), program_);
  MakeAccountFolder();
  const std::string own = win32::AccountFolder(name_) + "/";
  EXPECT_EQ(own, root_ + "/users/" + name_ + "/");
  EXPECT_EQ(ChosenByAccount("vrel.log"), own);
  EXPECT_EQ(ChosenByAccount("dumps"), own);
  // A file or folder beside the program that the account may write is used where it is.
  std::ofstream(program_ + "vrel.log") << "";
  ASSERT_EQ(chmod((program_ + "vrel.log").c_str(), 0666), 0);
  EXPECT_EQ(ChosenByAccount("vrel.log"), program_);
  ASSERT_EQ(mkdir((program_ + "dumps").c_str(), 0777), 0);
  ASSERT_EQ(chmod((program_ + "dumps").c_str(), 0777), 0);
  EXPECT_EQ(ChosenByAccount("dumps"), program_);
  // So is a program folder the account may write.
  ASSERT_EQ(chown(program_.c_str(), uid_, gid_), 0);
  EXPECT_EQ(ChosenByAccount("other.log"), program_);
}

TEST_F(AccountFolderTest, AFolderOfTheAccountsNameThatIsNotItsOwnIsNotUsed) {
  std::string users = root_ + "/users";
  mkdir(users.c_str(), 0755);
  // A link in the account's place, and then a folder owned by root: neither is the account's.
  ASSERT_EQ(symlink("/tmp", win32::AccountFolder(name_).c_str()), 0);
  EXPECT_EQ(ChosenByAccount("vrel.log"), program_);
  ASSERT_EQ(unlink(win32::AccountFolder(name_).c_str()), 0);
  ASSERT_EQ(mkdir(win32::AccountFolder(name_).c_str(), 0777), 0);
  ASSERT_EQ(chmod(win32::AccountFolder(name_).c_str(), 0777), 0);
  EXPECT_EQ(ChosenByAccount("vrel.log"), program_);
}

}  // namespace
