// Files the mailbox service writes beside its program, written by an instance that runs under an
// account of its own: where the account may not write the program's folder, they go to the
// account's folder under the platform root. A real local account (useradd; the test needs root,
// as CI runs it) and a child process that runs as it.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/eventqueue.h"
#include "host/tracelog.h"
#include "registry/registry.h"
#include "test_account.h"
#include "test_globals.h"

namespace fs = std::filesystem;

namespace {

class AccountFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make an account and run as it";
    // The program's folder is root's; the account may not write it.
    struct stat st {};
    ASSERT_EQ(stat(hosttest::ProgramDir().c_str(), &st), 0);
    if (st.st_uid != 0 || (st.st_mode & 002)) GTEST_SKIP() << "the program's folder is not root's alone";
    ASSERT_EQ(chmod(hosttest::Root().c_str(), 0755), 0);
    name_ = "qvhf" + std::to_string(getpid());
    ASSERT_TRUE(account_.Make(name_)) << account_.error();
    uid_ = account_.uid();
    gid_ = account_.gid();
    ASSERT_EQ(registry::CreateUserStore(uid_), ERROR_SUCCESS);
    folder_ = hosttest::Root() + "/users/" + name_;
  }
  void TearDown() override {
    account_.Remove();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  template <class Fn>
  int AsAccount(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(201);
      fn();
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 202;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 203;
  }
  std::vector<fs::path> Files(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
  }

  std::string name_, folder_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  testsupport::PlainAccount account_;
};

TEST_F(AccountFilesTest, ACrashDumpGoesToTheAccountsFolder) {
  std::vector<fs::path> beside = Files(hosttest::ProgramDir() + "/dumps");
  ASSERT_EQ(AsAccount([] { WriteMiniDump(); }), 0);
  std::vector<fs::path> dumps = Files(folder_ + "/dumps");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].filename().string().find("_kd.dmp"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(Files(hosttest::ProgramDir() + "/dumps"), beside);
}

TEST_F(AccountFilesTest, TheTraceLogGoesToTheAccountsFolder) {
  const std::string name = "vrel-account-" + std::to_string(getpid()) + ".log";
  const std::u16string wide(name.begin(), name.end());
  ASSERT_EQ(AsAccount([&] {
              CTraceLog log(wide.c_str());
              log.Write(0, u"written by %s", u"the account");
              log.Close();
            }),
            0);
  const std::string path = folder_ + "/" + name;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  std::string text = hosttest::ReadFile(path);
  EXPECT_NE(text.find("Application Started."), std::string::npos);
  EXPECT_NE(text.find("written by the account"), std::string::npos);
  EXPECT_FALSE(fs::exists(hosttest::ProgramDir() + "/" + name));
}

}  // namespace
