// quvira installed as the administrator installs an instance (its program path in double
// quotes, demand start, dependency "RPCSS", restart on failure) and run by the platform daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace {

class QuviraService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-svc-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    win32::ResetPlatformRootForTests();
    daemon_ = fork();
    if (daemon_ == 0) {
      execl(VELTRANED_PROGRAM, VELTRANED_PROGRAM, "--stop-timeout-ms", "20000", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(daemon_, 0);
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (root_ + "/scm.sock").c_str());
      up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int status = 0;
      waitpid(daemon_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("VELTRANE_ROOT");
    win32::ResetPlatformRootForTests();
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE svc) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed));
    return st;
  }
  template <class Fn>
  static bool WaitFor(Fn fn) {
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
  SC_HANDLE svc = CreateServiceW(scm, u"quviraE2E", u"Quvira e2e", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                 u"RPCSS\0", nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  SC_ACTION restart{SC_ACTION_RESTART, 0};
  SERVICE_FAILURE_ACTIONSW fa{INFINITE, nullptr, nullptr, 1, &restart};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));

  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return Status(svc).dwCurrentState == SERVICE_RUNNING; }));
  pid_t first = static_cast<pid_t>(Status(svc).dwProcessId);
  ASSERT_GT(first, 0);

  // Killed, it never reported a stop: the failure action starts it again.
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    SERVICE_STATUS_PROCESS st = Status(svc);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != 0 && static_cast<pid_t>(st.dwProcessId) != first;
  }));

  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return Status(svc).dwCurrentState == SERVICE_STOPPED; }));
  EXPECT_EQ(Status(svc).dwWin32ExitCode, 0u);
  EXPECT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

}  // namespace
