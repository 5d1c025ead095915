// quvira installed as the administrator installs an instance (its program path in double
// quotes, demand start, dependency "RPCSS", restart on failure) and run by the platform daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "manager_daemon.h"
#include "scm/winsvc.h"
#include "temp_platform_root.h"
#include "win32/codepage.h"

namespace {

class QuviraService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-svc-e2e");
    ASSERT_FALSE(root_.empty());
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    ASSERT_TRUE(testsupport::StartManagerDaemon(VELTRANED_PROGRAM, root_, "20000", &daemon_));
  }
  void TearDown() override {
    // When SetUp failed before the daemon ran there is nothing to stop. Otherwise its exit code is
    // part of the test: it must end by itself with 0, not by a signal.
    if (daemon_ > 0) {
      int status = testsupport::StopManagerDaemon(&daemon_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    testsupport::LeaveTempPlatformRoot(root_);
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE svc) {
    // Zeroed, so a failed query yields state 0, which is neither running nor stopped, and the
    // waits go on.
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed));
    return st;
  }
  template <class Fn>
  static bool WaitFor(Fn fn) {
    // 6000 rounds of 10 ms, about a minute, then one last look after the final sleep.
    for (int i = 0; i < 6000; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
  }

  std::string root_;
  pid_t daemon_ = -1;
};

TEST_F(QuviraService, RunsStopsAndIsRestartedAfterItWasKilled) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  std::u16string path = u"\"" + win32::FromUtf8(QUVIRA_PROGRAM) + u"\"";
  // The dependency list must end in two zeros: the one written out and the literal's own.
  SC_HANDLE svc = CreateServiceW(scm, u"quviraE2E", u"Quvira e2e", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                 u"RPCSS\0", nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  SC_ACTION restart{SC_ACTION_RESTART, 0};
  // One action with no delay, and a failure count that is never reset.
  SERVICE_FAILURE_ACTIONSW fa{INFINITE, nullptr, nullptr, 1, &restart};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));

  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  // The process id is read only once the service runs.
  ASSERT_TRUE(WaitFor([&] { return Status(svc).dwCurrentState == SERVICE_RUNNING; }));
  pid_t first = static_cast<pid_t>(Status(svc).dwProcessId);
  ASSERT_GT(first, 0);

  // Killed, it never reported a stop: the failure action starts it again.
  kill(first, SIGKILL);
  // The status may still show the killed process as running for a moment, so only a different,
  // nonzero process id proves the restart.
  ASSERT_TRUE(WaitFor([&] {
    SERVICE_STATUS_PROCESS st = Status(svc);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != 0 && static_cast<pid_t>(st.dwProcessId) != first;
  }));

  SERVICE_STATUS ss{};
  // A requested stop is no failure: the service must come to rest as stopped with exit code 0
  // instead of being restarted.
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return Status(svc).dwCurrentState == SERVICE_STOPPED; }));
  EXPECT_EQ(Status(svc).dwWin32ExitCode, 0u);
  // Deletion only marks the service; it goes once it is stopped and its handles are closed.
  EXPECT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

}  // namespace
