// The operator tool against a real manager daemon in a temporary platform root, with a service
// of the manager's test service program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "manager_daemon.h"
#include "qvsc/qvsc.h"
#include "scm/winsvc.h"
#include "temp_platform_root.h"
#include "win32/codepage.h"

namespace {

class QvscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-qvsc");
    ASSERT_FALSE(root_.empty());
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    ASSERT_TRUE(testsupport::StartManagerDaemon(VELTRANED_PROGRAM, root_, "3000", &daemon_));
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The quotes keep a program path with spaces in one piece, apart from the arguments after it.
    std::u16string program = win32::FromUtf8("\"" + std::string(TEST_SERVICE_PROGRAM) + "\" run " + root_ + "/echo.log");
    // The dependency list must end in two nulls: one is written in the literal and the compiler
    // adds the other.
    SC_HANDLE svc = CreateServiceW(scm, u"Echo", u"Echo Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr,
                                   u"RPCSS\0", nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(u"Says what it is told")};
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d);
    // Both handles are closed here because a deleted service disappears only once no handle to it
    // is open, and the test expects it to be gone right after "delete".
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
  // The daemon works inside the temporary root, so it is stopped before the root is left.
  void TearDown() override {
    testsupport::StopManagerDaemon(&daemon_);
    testsupport::LeaveTempPlatformRoot(root_);
  }

  // Clears both texts first, so each check sees only what the latest command wrote.
  int Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    return qvsc::RunCommand(args, &out_, &err_);
  }

  // Starting and stopping finish some time after the command returns, so this polls every 10 ms,
  // up to 3000 times, which is at least 30 seconds. On success out_ still holds the matching query
  // output for further checks.
  bool WaitFor(const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      if (Run({"query", "Echo"}) == 0 && out_.find(state) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string root_, out_, err_;
  pid_t daemon_ = -1;
};

TEST_F(QvscTest, ListsStartsStopsShowsAndDeletesAService) {
  ASSERT_EQ(Run({"list"}), 0) << err_;
  // Compares the whole list, so order, tabs and the presence of RPCSS, which the fixture does not
  // create, all matter.
  EXPECT_EQ(out_, "Echo\tSTOPPED\tEcho Service\nRPCSS\tRUNNING\tRemote Procedure Call (RPC)\n");

  ASSERT_EQ(Run({"qc", "Echo"}), 0) << err_;
  EXPECT_NE(out_.find("START_TYPE         : 3  DEMAND_START"), std::string::npos) << out_;
  EXPECT_NE(out_.find("DEPENDENCIES       : RPCSS\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("SERVICE_START_NAME : LocalSystem\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("DESCRIPTION        : Says what it is told\n"), std::string::npos) << out_;

  ASSERT_EQ(Run({"start", "Echo", "hello"}), 0) << err_;
  ASSERT_TRUE(WaitFor("4  RUNNING"));
  // Reads the output left by WaitFor: a running service must show a process id other than 0.
  EXPECT_EQ(out_.find("PID                : 0\n"), std::string::npos) << out_;
  EXPECT_EQ(Run({"start", "Echo"}), 1);
  EXPECT_NE(err_.find("FAILED 1056"), std::string::npos) << err_;
  ASSERT_EQ(Run({"stop", "Echo"}), 0) << err_;
  // The service must have stopped before the deletion, or it would stay marked for deletion and
  // the last query would not report 1060.
  ASSERT_TRUE(WaitFor("1  STOPPED"));

  ASSERT_EQ(Run({"delete", "Echo"}), 0) << err_;
  EXPECT_EQ(Run({"query", "Echo"}), 1);
  EXPECT_NE(err_.find("FAILED 1060"), std::string::npos) << err_;
}

// Code 1 stands for a refused or failed request, with its Win32 number, and code 2 for a command
// line that never reaches a manager. Echo exists but is not started in this test, so stopping it
// gives 1062, while the unknown name gives 1060. The last case is an empty command line.
TEST_F(QvscTest, RefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* text;
  } cases[] = {
      {{"stop", "Echo"}, 1, "FAILED 1062"},
      {{"qc", "Nothing"}, 1, "FAILED 1060"},
      {{"\\\\NOSUCHHOST", "query"}, 1, "FAILED 1722"},
      {{"bogus"}, 2, "usage: qvsc"},
      {{"stop"}, 2, "usage: qvsc"},
      {{}, 2, "usage: qvsc"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.rc);
    EXPECT_NE(err_.find(c.text), std::string::npos) << err_;
  }
}

}  // namespace
