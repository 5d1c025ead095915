// The manager daemon with real service processes: each test runs its own daemon in its own
// platform root, creates services of the test service program and drives them through the
// client calls.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager_daemon.h"
#include "scm/winsvc.h"
#include "temp_platform_root.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/root.h"

namespace {

std::u16string W(const std::string& s) { return win32::FromUtf8(s); }

// Holds a service-manager handle.
class Sc {
 public:
  explicit Sc(SC_HANDLE h = nullptr) : h_(h) {}
  ~Sc() { reset(); }
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  // Leaves the source empty, so that one object closes the handle.
  Sc(Sc&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Tests call this where the moment of closing matters, such as before the daemon is stopped. A
  // second call, or the destructor after it, does nothing.
  void reset() {
    // The check also protects the last error: when an open fails, destroying the empty holder
    // makes no call that could replace the code the test reads next.
    if (h_) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Service accounts reach their files through the root (open to them).
    root_ = testsupport::EnterTempPlatformRoot("qv-scm");
    ASSERT_FALSE(root_.empty());
    logs_ = root_ + "/logs";
    ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
    // The umask can take bits away from the mode given to mkdir, so it is set again here; services
    // under other accounts write their logs in this directory.
    chmod(logs_.c_str(), 0777);
    // ConnectToManager takes the daemon's program from this variable when a root caller has to
    // start one, so a start on demand runs the same program as StartDaemon.
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    StartDaemon();
  }

  void TearDown() override {
    // The daemon goes first, as it and its services still use the root that is removed next.
    StopDaemon();
    testsupport::LeaveTempPlatformRoot(root_);
  }

  void StartDaemon() {
    // The fixture keeps the process id in daemon_, which StopDaemon and the descriptor test use. A
    // fatal failure here during SetUp keeps the test body from running.
    if (!testsupport::StartManagerDaemon(VELTRANED_PROGRAM, root_, "3000", &daemon_))
      FAIL() << "the daemon did not come up";
  }

  void StopDaemon() {
    // A value of 0 or below means that the fixture has no daemon to stop, so TearDown can call
    // this even if a test has already stopped it.
    if (daemon_ <= 0) return;
    int status = testsupport::StopManagerDaemon(&daemon_);
    // The daemon has to end by itself with code 0; death by a signal fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "daemon status " << status;
  }

  static Sc Manager(DWORD access = SC_MANAGER_ALL_ACCESS) {
    return Sc(OpenSCManagerW(nullptr, nullptr, access));
  }

  // This path goes into the service's command line, and LogLines reads the same file back.
  std::string Log(const std::string& name) const { return logs_ + "/" + name + ".log"; }

  // A service of the test program in the given mode.
  Sc Create(SC_HANDLE scm, const std::string& name, const std::string& mode, const char16_t* deps = nullptr,
            const std::string& extra = "", const char16_t* account = nullptr, const char16_t* password = nullptr,
            DWORD start = SERVICE_DEMAND_START) {
    // The program is quoted in case its path has spaces. Create(scm, "Echo", "run") gives the
    // quoted program, then run, then the path of logs/Echo.log; extra, if not empty, comes last.
    std::u16string path = W("\"" + std::string(TEST_SERVICE_PROGRAM) + "\" " + mode + " " + Log(name) +
                            (extra.empty() ? "" : " " + extra));
    return Sc(CreateServiceW(scm, W(name).c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                             SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, deps, account, password));
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE svc) {
    // If the query fails, the failure is recorded and the zeroed structure is returned; its state
    // 0 equals none of the SERVICE_ states, so a wait for a state goes on.
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
        << GetLastError();
    return st;
  }

  // Waits (bounded) until the condition holds; the result says whether it came.
  template <class Fn>
  static bool WaitFor(Fn fn) {
    // 3000 rounds of 10 ms make about 30 seconds, plus the time the condition itself takes. The
    // call after the loop gives it one last chance.
    for (int i = 0; i < 3000; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
  }

  // The handle needs the right to query the status, since each round asks the manager again.
  static bool WaitState(SC_HANDLE svc, DWORD state) {
    return WaitFor([&] { return Status(svc).dwCurrentState == state; });
  }

  std::vector<std::string> LogLines(const std::string& name) const {
    // A log that does not exist yields no lines, which the dependency test uses to show that a
    // program was not run.
    std::ifstream in(Log(name));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static void SetRestart(SC_HANDLE svc, std::vector<SC_ACTION> actions) {
    // An infinite reset period keeps the failure count from going back to 0 between failures, so
    // successive failures walk through the actions in order. The two nulls are the reboot message
    // and the command, which are not set.
    SERVICE_FAILURE_ACTIONSW fa{INFINITE, nullptr, nullptr, static_cast<DWORD>(actions.size()), actions.data()};
    ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) << GetLastError();
  }

  std::string root_, logs_;
  // Stays at -1 until a daemon has been started, which AccountTest::TearDown uses to tell whether
  // the base SetUp got that far.
  pid_t daemon_ = -1;
};

TEST_F(ManagerTest, ArgumentsReachTheServiceOverTheChannelAndStopEndsIt) {
  Sc scm = Manager();
  ASSERT_TRUE(scm);
  Sc svc = Create(scm.get(), "Echo", "run");
  ASSERT_TRUE(svc) << GetLastError();
  LPCWSTR args[] = {u"alpha", u"beta gamma"};
  ASSERT_TRUE(StartServiceW(svc.get(), 2, args)) << GetLastError();
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS st = Status(svc.get());
  ASSERT_NE(st.dwProcessId, 0u);
  // Read without a further wait: the test counts on the service writing its line before it reports
  // RUNNING.
  auto lines = LogLines("Echo");
  ASSERT_EQ(lines.size(), 1u);
  // The service's name comes first, ahead of the two arguments given to StartServiceW, and "beta
  // gamma" remains one argument despite its space.
  EXPECT_NE(lines[0].find("uid=0 args=Echo,alpha,beta gamma"), std::string::npos) << lines[0];
  // The command line holds the program's own arguments only.
  std::ifstream cmdline("/proc/" + std::to_string(st.dwProcessId) + "/cmdline");
  // The arguments in cmdline are separated by null bytes; reading by iterator keeps them, so the
  // search covers the whole command line and not just its first part.
  std::string cl((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cl.find("alpha"), std::string::npos);

  EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss)) << GetLastError();
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_STOPPED));
  EXPECT_EQ(Status(svc.get()).dwWin32ExitCode, 0u);
  EXPECT_EQ(Status(svc.get()).dwProcessId, 0u);
  EXPECT_FALSE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // Still one line, so the refused second start did not run the program again.
  EXPECT_EQ(LogLines("Echo").size(), 1u);
}

TEST_F(ManagerTest, ConfigurationAndListingFollowTheSizeQueryProtocol) {
  Sc scm = Manager();
  // The dependency list ends with two nulls: one is written out here and the literal adds the
  // other.
  Sc a = Create(scm.get(), "Alpha", "run", u"RPCSS\0");
  ASSERT_TRUE(a) << GetLastError();
  SERVICE_DESCRIPTIONW desc{const_cast<LPWSTR>(u"The first one")};
  ASSERT_TRUE(ChangeServiceConfig2W(a.get(), SERVICE_CONFIG_DESCRIPTION, &desc));
  Sc b = Create(scm.get(), "Beta", "run");
  ASSERT_TRUE(b);

  DWORD needed = 0;
  // The size query: no buffer fails but sets needed. One byte less than that still fails, and
  // exactly that many bytes succeed.
  EXPECT_FALSE(QueryServiceConfigW(a.get(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buf(needed);
  auto* qc = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
  EXPECT_FALSE(QueryServiceConfigW(a.get(), qc, needed - 1, &needed));
  ASSERT_TRUE(QueryServiceConfigW(a.get(), qc, needed, &needed)) << GetLastError();
  EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  // Position 0 means that the stored path starts with this text; the log's path follows it.
  EXPECT_EQ(std::u16string(qc->lpBinaryPathName).find(W("\"" + std::string(TEST_SERVICE_PROGRAM) + "\" run")), 0u);
  EXPECT_EQ(std::u16string(qc->lpServiceStartName), u"LocalSystem");
  EXPECT_EQ(std::u16string(qc->lpDisplayName), u"Alpha");
  EXPECT_EQ(std::u16string(qc->lpDependencies), u"RPCSS");
  // The name fills indexes 0 to 4, so index 5 ends the string and index 6 ends the list.
  EXPECT_EQ(qc->lpDependencies[5], u'\0');
  EXPECT_EQ(qc->lpDependencies[6], u'\0');

  // SERVICE_NO_CHANGE and the null pointers leave their fields as they are; the start type and the
  // display name are what changes.
  ASSERT_TRUE(ChangeServiceConfigW(a.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, u"Alpha Service"));
  // The display name grew from 5 to 13 characters, so the size is asked for again. The call is
  // made for the value in needed, and the buffer is resized to it before the real query.
  ASSERT_TRUE(QueryServiceConfigW(a.get(), nullptr, 0, &needed) || GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  buf.resize(needed);
  qc = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(a.get(), qc, needed, &needed));
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(std::u16string(qc->lpDisplayName), u"Alpha Service");
  // Display names are compared without regard to case, so this one clashes with the new name of
  // Alpha.
  EXPECT_FALSE(ChangeServiceConfigW(b.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, u"alpha service"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));

  EXPECT_FALSE(QueryServiceConfig2W(a.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  buf.assign(needed, 0);
  ASSERT_TRUE(QueryServiceConfig2W(a.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), needed, &needed));
  EXPECT_EQ(std::u16string(reinterpret_cast<LPSERVICE_DESCRIPTIONW>(buf.data())->lpDescription), u"The first one");

  // The listing: first the size, then everything in a buffer of that size, sorted by name.
  DWORD returned = 0;
  EXPECT_FALSE(EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 0u);
  buf.assign(needed, 0);
  auto* list = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
  ASSERT_TRUE(EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list, needed, &needed, &returned, nullptr))
      << GetLastError();
  // Alpha and Beta from this test, and RPCSS, which the manager lists without anyone having
  // created it here.
  ASSERT_EQ(returned, 3u);
  EXPECT_EQ(std::u16string(list[0].lpServiceName), u"Alpha");
  EXPECT_EQ(std::u16string(list[0].lpDisplayName), u"Alpha Service");
  EXPECT_EQ(std::u16string(list[1].lpServiceName), u"Beta");
  EXPECT_EQ(std::u16string(list[2].lpServiceName), u"RPCSS");
  EXPECT_EQ(list[2].ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // A buffer for one entry: the rest is told by its size and fetched from the resume point.
  DWORD resume = 0;
  // The strings lie in the buffer behind the entry, 2 bytes a unit: "Alpha" with its null is 6
  // units and "Alpha Service" with its null 14, so 20 units or 40 bytes. Nothing is left over for
  // Beta.
  size_t one = sizeof(ENUM_SERVICE_STATUSW) + (6 + 14) * 2;
  EXPECT_FALSE(EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list, static_cast<DWORD>(one), &needed,
                                   &returned, &resume));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 1u);
  // The resume value is the index of the next entry: after Alpha at 0 it is 1, and the next call
  // returns the 2 entries from Beta on.
  EXPECT_EQ(resume, 1u);
  ASSERT_TRUE(EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list, static_cast<DWORD>(buf.size()),
                                  &needed, &returned, &resume));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(std::u16string(list[0].lpServiceName), u"Beta");
  // Only the active ones.
  ASSERT_TRUE(EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_ACTIVE, list, static_cast<DWORD>(buf.size()),
                                  &needed, &returned, nullptr));
  // RPCSS alone: Alpha was changed to automatic start, but that does not start it while the daemon
  // is already up.
  EXPECT_EQ(returned, 1u);

  // Creation errors.
  EXPECT_FALSE(Create(scm.get(), "alpha", "run"));
  // Service names are compared without regard to case too, so "alpha" is taken by Alpha.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_FALSE(Create(scm.get(), "a/b", "run"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(Sc(OpenServiceW(scm.get(), u"Gamma", SERVICE_QUERY_STATUS)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ManagerTest, AServiceIsStartPendingUntilItReportsRunning) {
  Sc scm = Manager();
  Sc svc = Create(scm.get(), "Late", "late");
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  // The state is pending as soon as the start call returns, before the service has reported
  // anything.
  EXPECT_EQ(Status(svc.get()).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  ASSERT_TRUE(WaitFor([&] { return LogLines("Late").size() == 1; }));
  // The checkpoint tells the service's own report apart from the pending state that the manager
  // set at the start, as the state is the same in both.
  ASSERT_TRUE(WaitFor([&] { return Status(svc.get()).dwCheckPoint == 1; }));  // its own START_PENDING report
  EXPECT_EQ(Status(svc.get()).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  SERVICE_STATUS ss{};
  // A stop is refused while the start is pending; the same call succeeds below once the service
  // runs.
  EXPECT_FALSE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // Creating this file beside the log lets the service go on to RUNNING, so the test decides when
  // the pending phase ends, without relying on timing.
  std::ofstream(Log("Late") + ".go").put('x');
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss));
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_STOPPED));
}

TEST_F(ManagerTest, AProcessEndingWithoutStoppedIsRestartedByTheFailureActions) {
  Sc scm = Manager();
  for (std::string mode : {"crash", "exit0"}) {
    SCOPED_TRACE(mode);
    Sc svc = Create(scm.get(), "Fail" + mode, mode);
    ASSERT_TRUE(svc);
    // The first failure takes the first entry, a restart without delay, and the second failure
    // takes the second entry, which ends the cycle after two runs.
    SetRestart(svc.get(), {{SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}});
    ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
    // The first failure restarts it; the second takes the next action: none.
    ASSERT_TRUE(WaitFor([&] {
      // Both conditions are needed: the service may look stopped between the first failure and the
      // restart, and two lines may be there while the second run is still ending.
      return LogLines("Fail" + mode).size() == 2 && Status(svc.get()).dwCurrentState == SERVICE_STOPPED;
    }));
    // Holds for both modes: even a process that exits with code 0 counts as failed if it did not
    // report STOPPED first.
    EXPECT_EQ(Status(svc.get()).dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    auto lines = LogLines("Fail" + mode);
    // The text before " uid" has to differ between the lines, which sets the second run apart from
    // the first.
    EXPECT_NE(lines[0].substr(0, lines[0].find(" uid")), lines[1].substr(0, lines[1].find(" uid")));
  }
  // A restart after a delay.
  Sc delayed = Create(scm.get(), "Delayed", "exit0");
  // The delay is in milliseconds.
  SetRestart(delayed.get(), {{SC_ACTION_RESTART, 50}, {SC_ACTION_NONE, 0}});
  ASSERT_TRUE(StartServiceW(delayed.get(), 0, nullptr));
  ASSERT_TRUE(WaitFor([&] {
    return LogLines("Delayed").size() == 2 && Status(delayed.get()).dwCurrentState == SERVICE_STOPPED;
  }));
}

TEST_F(ManagerTest, ARequestedStopIsNeverRestarted) {
  Sc scm = Manager();
  struct Case {
    const char* name;
    const char* mode;
  } cases[] = {{"QuitOnStop", "exitonstop"}, {"HangOnStop", "hangstop"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Sc svc = Create(scm.get(), c.name, c.mode);
    // The last action also serves for later failures, so if the end of the process after a stop
    // counted as a failure, the service would be started again.
    SetRestart(svc.get(), {{SC_ACTION_RESTART, 0}});
    ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
    ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
    SERVICE_STATUS ss{};
    ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss)) << GetLastError();
    // One that hangs is ended by force after the daemon's stop time-out.
    ASSERT_TRUE(WaitFor([&] { return Status(svc.get()).dwProcessId == 0; }));
    EXPECT_EQ(Status(svc.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // A restart would have added a second line to the log.
    EXPECT_EQ(LogLines(c.name).size(), 1u);
  }
}

TEST_F(ManagerTest, AServiceDeletedWhileRunningGoesOnceStoppedAndClosed) {
  Sc scm = Manager();
  Sc svc = Create(scm.get(), "Doomed", "run");
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
  // A second handle, opened by the name in another case and with fewer rights. It keeps the
  // service in existence after the first handle is closed.
  Sc other(OpenServiceW(scm.get(), u"doomed", SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
  ASSERT_TRUE(other);
  // Deleting just marks the service. It keeps running, its name stays taken, and a second delete
  // through the other handle is refused.
  ASSERT_TRUE(DeleteService(svc.get())) << GetLastError();
  EXPECT_FALSE(DeleteService(other.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(Status(other.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(Create(scm.get(), "Doomed", "run"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(other.get(), SERVICE_CONTROL_STOP, &ss));
  ASSERT_TRUE(WaitState(other.get(), SERVICE_STOPPED));
  // Stopped by now, but a marked service cannot be started again.
  EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  svc.reset();
  EXPECT_TRUE(Sc(OpenServiceW(scm.get(), u"Doomed", SERVICE_QUERY_STATUS)));  // a handle is still open
  other.reset();
  // With the service stopped and its last handle closed, the mark takes effect and the name is
  // unknown.
  EXPECT_FALSE(Sc(OpenServiceW(scm.get(), u"Doomed", SERVICE_QUERY_STATUS)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ManagerTest, DependenciesStartFirstAndAFailingOneKeepsTheServiceStopped) {
  Sc scm = Manager();
  Sc base = Create(scm.get(), "Base", "run", u"RPCSS\0");
  // Two names, each ended by a null, and the literal's own null ends the list.
  Sc top = Create(scm.get(), "Top", "run", u"Base\0RPCSS\0");
  ASSERT_TRUE(base && top);
  ASSERT_TRUE(StartServiceW(top.get(), 0, nullptr)) << GetLastError();
  // Checked without waiting: when the start call for Top has returned, Base must already be
  // running. Top itself is given time below.
  EXPECT_EQ(Status(base.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitState(top.get(), SERVICE_RUNNING));
  SERVICE_STATUS ss{};
  // Base is refused a stop because Top, which depends on it, is running.
  EXPECT_FALSE(ControlService(base.get(), SERVICE_CONTROL_STOP, &ss));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEPENDENT_SERVICES_RUNNING));

  std::u16string missing_program = u"\"" + W(root_) + u"/no-such-program\"";
  Sc broken(CreateServiceW(scm.get(), u"Broken", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing_program.c_str(), nullptr, nullptr,
                           nullptr, nullptr, nullptr));
  ASSERT_TRUE(broken);
  // Creating the service did not check that its program exists; the start call itself reports that
  // it is missing.
  EXPECT_FALSE(StartServiceW(broken.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  struct Case {
    const char* name;
    const char16_t* deps;
  } cases[] = {{"OnMissing", u"NoSuchService\0"}, {"OnBroken", u"Broken\0"}, {"OnDisabled", u"Disabled\0"}};
  // Made before the loop, as the last case depends on it. A name that no service has, as in the
  // first case, is accepted at creation too and fails at the start.
  Sc disabled = Create(scm.get(), "Disabled", "run", nullptr, "", nullptr, nullptr, SERVICE_DISABLED);
  for (auto& c : cases) {
    Sc svc = Create(scm.get(), c.name, "run", c.deps);
    EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DEPENDENCY_FAIL)) << c.name;
    EXPECT_EQ(Status(svc.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // No log lines, so the program was not run at all.
    EXPECT_TRUE(LogLines(c.name).empty());
  }
  // Started directly, the service gives its own reason; started as a dependency, it showed up as
  // ERROR_SERVICE_DEPENDENCY_FAIL above.
  EXPECT_FALSE(StartServiceW(disabled.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
}

TEST_F(ManagerTest, TheDatabaseLockHeldByAnotherHandle) {
  Sc first = Manager(), second = Manager(), reader = Manager(GENERIC_READ);
  Sc svc = Create(first.get(), "Locked", "run");
  // Opened through the second manager handle, so that its start meets a lock taken through the
  // first.
  Sc svc2(OpenServiceW(second.get(), u"Locked", SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_STOP));
  ASSERT_TRUE(svc && svc2);
  SC_LOCK lock = LockServiceDatabase(first.get());
  ASSERT_NE(lock, nullptr) << GetLastError();
  EXPECT_EQ(LockServiceDatabase(second.get()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
  // Without the right to lock, the answer is the refusal, whatever the lock's state.
  EXPECT_EQ(LockServiceDatabase(reader.get()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(StartServiceW(svc2.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
  ASSERT_TRUE(UnlockServiceDatabase(lock));
  // A lock can be released once; after that its value is no longer valid.
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_LOCK));
  ASSERT_TRUE(StartServiceW(svc2.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(svc2.get(), SERVICE_RUNNING));
  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc2.get(), SERVICE_CONTROL_STOP, &ss));
  svc2.reset();
  second.reset();
  // A lock held by a process that ends is released with its connection.
  pid_t child = fork();
  if (child == 0) {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The child leaves by _exit without unlocking or closing anything, so the end of its
    // connection is all that can free the lock.
    _exit(m && LockServiceDatabase(m) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SC_LOCK again = nullptr;
  // Polled, because the daemon learns of the closed connection in its own time, possibly after
  // waitpid has returned.
  EXPECT_TRUE(WaitFor([&] { return (again = LockServiceDatabase(first.get())) != nullptr; })) << GetLastError();
  EXPECT_TRUE(UnlockServiceDatabase(again));
}

TEST_F(ManagerTest, ANonAdministratorMayOnlyQuery) {
  Sc scm = Manager();
  Sc svc = Create(scm.get(), "Guarded", "run");
  ASSERT_TRUE(svc);
  // A root caller acting for another identity is judged as that identity.
  win32::Identity nobody{65534, 65534, getpid()};
  // Holds for this thread until the call with null after the loop. The handles scm and svc were
  // opened before it.
  win32::SetThreadActingIdentity(&nobody);
  struct Case {
    DWORD manager_access;
    DWORD service_access;
    bool manager_ok, service_ok;
  } cases[] = {
      {SC_MANAGER_ALL_ACCESS, 0, false, false},
      {GENERIC_READ | SC_MANAGER_LOCK, 0, false, false},
      {GENERIC_READ, SERVICE_START, true, false},
      {GENERIC_READ, SERVICE_STOP, true, false},
      {GENERIC_READ, DELETE, true, false},
      {GENERIC_READ, SERVICE_CHANGE_CONFIG, true, false},
      {GENERIC_READ, GENERIC_READ, true, true},
  };
  // Where the manager itself refuses, the loop goes on to the next row and the service access of 0
  // is not used. The other rows open the manager for reading and fail or succeed at the service.
  for (auto& c : cases) {
    Sc m(OpenSCManagerW(nullptr, nullptr, c.manager_access));
    EXPECT_EQ(static_cast<bool>(m), c.manager_ok) << c.manager_access;
    if (!m) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      continue;
    }
    Sc s(OpenServiceW(m.get(), u"Guarded", c.service_access));
    EXPECT_EQ(static_cast<bool>(s), c.service_ok) << c.service_access;
    if (s) {
      SERVICE_STATUS st{};
      EXPECT_TRUE(QueryServiceStatus(s.get(), &st));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  }
  win32::SetThreadActingIdentity(nullptr);

  // A process that is not root is judged by its own identity, whatever it claims to act for.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  pid_t child = fork();
  if (child == 0) {
    // The group is changed first: once the user id is no longer root, the process may not change
    // its group. The distinct exit codes tell the parent which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    Sc read_only(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!read_only) _exit(11);
    Sc q(OpenServiceW(read_only.get(), u"Guarded", GENERIC_READ));
    if (!q) _exit(12);
    win32::Identity root{0, 0, getpid()};
    win32::SetThreadActingIdentity(&root);
    Sc claimed(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));  // passes here, not at the daemon
    // If the manager open is refused after all, stop is empty as well and the last error is from
    // that call. Either way the child expects ERROR_ACCESS_DENIED.
    Sc stop(claimed ? OpenServiceW(claimed.get(), u"Guarded", SERVICE_STOP) : nullptr);
    _exit(!stop && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 13);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ManagerTest, AutoStartServicesStartWithTheDaemonAndStopWithIt) {
  {
    // The inner block closes both handles before the daemon they belong to is stopped.
    Sc scm = Manager();
    Sc svc = Create(scm.get(), "Auto", "run", nullptr, "", nullptr, nullptr, SERVICE_AUTO_START);
    ASSERT_TRUE(svc);
  }
  StopDaemon();
  // The new daemon runs in the same root and has to find the service stored there. The test makes
  // no start call, so RUNNING below can come just from the automatic start.
  StartDaemon();
  Sc scm = Manager();
  Sc svc(OpenServiceW(scm.get(), u"Auto", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(svc.get()).dwProcessId);
  svc.reset();
  scm.reset();
  StopDaemon();
  // Signal 0 sends nothing and merely asks whether the process exists.
  EXPECT_NE(kill(pid, 0), 0);  // gone with the daemon
}

TEST_F(ManagerTest, TheFirstRootCallerStartsTheDaemonAndOthersFindNone) {
  StopDaemon();
  if (geteuid() == 0) {
    // A child that has given up root, because this process as root would start a daemon by its
    // first call.
    pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      Sc m(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
      Sc s(m ? OpenServiceW(m.get(), u"RPCSS", GENERIC_READ) : nullptr);
      // Either call may be the one that fails: an empty m makes s empty too, and the last error is
      // then that of the manager open.
      _exit(!s && GetLastError() == RPC_S_SERVER_UNAVAILABLE ? 0 : 11);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  if (geteuid() != 0) GTEST_SKIP() << "only root starts the daemon";
  // With no daemon listening, this call goes through ConnectToManager, which as root starts one
  // and retries the socket every 20 ms, up to 500 times.
  Sc scm = Manager();
  Sc rpcss(OpenServiceW(scm.get(), u"rpcss", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(rpcss) << GetLastError();
  SERVICE_STATUS_PROCESS st = Status(rpcss.get());
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // RPCSS lives in the daemon's own process, so its process id is the daemon's. The test needs it
  // below, as daemon_ does not know a daemon started on demand.
  EXPECT_EQ(st.dwServiceFlags, static_cast<DWORD>(SERVICE_RUNS_IN_SYSTEM_PROCESS));
  rpcss.reset();
  scm.reset();
  // The daemon started on demand ends when told to, as any other.
  ASSERT_NE(st.dwProcessId, 0u);
  kill(static_cast<pid_t>(st.dwProcessId), SIGTERM);
  // The daemon was detached by a double fork and is not a child of this process, so waitpid cannot
  // be used; the test polls until the process id is gone.
  EXPECT_TRUE(WaitFor([&] { return kill(static_cast<pid_t>(st.dwProcessId), 0) != 0; }));
}

// Callers that use up the daemon's descriptors hold it back only while they stay: once they
// go, the daemon accepts and answers again.
TEST_F(ManagerTest, RunningOutOfDescriptorsOnlyPausesTheDaemon) {
#ifdef QV_UBSAN
  // UBSan's member-call checks test memory through a pipe: in a process out of descriptors they
  // fail and halt it. The ThreadSanitizer build runs this test.
  GTEST_SKIP() << "needs a build without UBSan";
#endif
  StopDaemon();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Just the soft limit is lowered, so it can be raised again after the daemon has inherited it.
  // This process needs its old limit for the connections it opens below.
  rlimit low = saved;
  low.rlim_cur = 64;  // the daemon inherits it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  StartDaemon();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string path = root_ + "/scm.sock";
  // Counts the entries of the daemon's fd directory in /proc. A directory that cannot be read
  // counts as 0, which fails the check for 62 below.
  auto daemonDescriptors = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/fd", ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  };
  // Connections until the daemon holds as many descriptors as it may: all 64, or as many as it
  // keeps while connections are refused for two seconds on end (a full backlog refuses only for
  // a while, until the daemon takes the next one; the runtime may hold a descriptor of its own).
  std::vector<int> held;
  int refused = 0;
  // Ends when the daemon holds 64 descriptors, after 200 refusals in a row at 10 ms each, which is
  // the two seconds, or after 3000 attempts.
  for (int i = 0; i < 3000 && refused < 200 && daemonDescriptors() < 64; ++i) {
    // Non-blocking, so that a full backlog makes connect fail at once instead of holding up the
    // test.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      held.push_back(fd);
      // Refusals count just while they follow one another; a connection that gets through starts
      // the count again.
      refused = 0;
    } else {
      close(fd);
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Two below the limit of 64 still passes, which leaves room for descriptors that do not show as
  // held.
  EXPECT_GE(daemonDescriptors(), 62) << held.size() << " connections";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the daemon meets the limit
  // Closing this side lets the daemon see the connections end and free its own descriptors.
  for (int fd : held) close(fd);
  // A caller in a process of its own, so that a daemon that no longer answers cannot hold the
  // test; not root, so that it cannot start a new daemon in place of one that has gone.
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    Sc m(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    Sc s(m ? OpenServiceW(m.get(), u"RPCSS", SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS st{};
    _exit(s && QueryServiceStatus(s.get(), &st) && st.dwCurrentState == SERVICE_RUNNING ? 0 : 11);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  // WNOHANG keeps the wait bounded by WaitFor, about 30 seconds, even if the child hangs in a call
  // to the daemon.
  const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    // A child that hangs is killed and then reaped, so that it does not outlive the test.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the daemon no longer answers";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ManagerTest, ALocalServiceNamedAsAMailServerServiceIsTheLocalOne) {
  Sc scm = Manager();
  Sc svc = Create(scm.get(), "MSExchangeIS", "run");
  ASSERT_TRUE(svc);
  // The empty machine name can also stand for the default mail server, which has a service of this
  // name. The local service has to win, and its handle has to follow the starts and stops made
  // through svc.
  Sc reader(OpenSCManagerW(u"", nullptr, GENERIC_READ));
  Sc local(OpenServiceW(reader.get(), u"MSExchangeIS", GENERIC_READ));
  ASSERT_TRUE(local) << GetLastError();
  EXPECT_EQ(Status(local.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
  EXPECT_TRUE(WaitState(local.get(), SERVICE_RUNNING));
  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss));
  EXPECT_TRUE(WaitState(local.get(), SERVICE_STOPPED));
}

// Services under local accounts: made by the test (root), with passwords set through chpasswd.
class AccountTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The skips come before the base SetUp, so a skipped test has neither a daemon nor a root to
    // clean up.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
    if (access("/etc/pam.d/veltrane-service", R_OK) != 0) GTEST_SKIP() << "run scripts/setup.sh first";
    ManagerTest::SetUp();
    // The process id in the account names keeps test processes that run at the same time apart.
    std::string tag = std::to_string(getpid());
    for (auto* who : {&user_, &other_}) {
      *who = (who == &user_ ? "qvsa" : "qvsb") + tag;
      // Removes an account left by an earlier run with the same process id. It usually does not
      // exist, so the result is ignored.
      Tool("userdel -f " + *who + " 2>/dev/null");
      ASSERT_EQ(Tool("useradd -M -s /usr/sbin/nologin " + *who), 0);
      // Noted right after useradd succeeded, so TearDown removes the account even if setting its
      // password fails.
      made_.push_back(*who);
      FILE* p = popen("chpasswd", "w");
      ASSERT_NE(p, nullptr);
      // Password() has to build the same text for user_.
      fprintf(p, "%s:Pw-%s-9x\n", who->c_str(), who->c_str());
      // pclose waits for chpasswd and returns its status, so the password is in place when the
      // test goes on.
      ASSERT_EQ(pclose(p), 0);
    }
  }
  void TearDown() override {
    // Without a daemon the base SetUp was skipped or failed, and its TearDown is left out; the
    // accounts made so far are still removed.
    if (daemon_ > 0) ManagerTest::TearDown();
    for (auto& u : made_) Tool("userdel -f " + u + " 2>/dev/null");
  }
  static int Tool(const std::string& cmd) {
    int rc = system(cmd.c_str());
    // The command's exit code, or -1 if it did not exit normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // The dot stands for this computer, so the name means a local account.
  std::u16string Account() const { return W(".\\" + user_); }
  std::u16string Password() const { return W("Pw-" + user_ + "-9x"); }
  std::string user_, other_;
  std::vector<std::string> made_;
};

TEST_F(AccountTest, AServiceRunsAsItsAccountAndCannotReadAnotherAccountsFiles) {
  std::string secret = logs_ + "/secret";
  std::ofstream(secret) << "not for you";
  passwd* owner = getpwnam(other_.c_str());
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(chown(secret.c_str(), owner->pw_uid, owner->pw_gid), 0);
  // Readable by the other account alone, so a service that really runs as user_ gets EACCES.
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  passwd* pw = getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  // Copied now, because getpwnam returns static storage that a later lookup may overwrite.
  uid_t uid = pw->pw_uid;

  Sc scm = Manager();
  // The password is checked when the service is made, and not kept.
  EXPECT_FALSE(Create(scm.get(), "AsUser", "read", nullptr, secret, Account().c_str(), u"wrong"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  // The same name works now, so the attempt with the wrong password left no service behind.
  Sc svc = Create(scm.get(), "AsUser", "read", nullptr, secret, Account().c_str(), Password().c_str());
  ASSERT_TRUE(svc) << GetLastError();
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_RUNNING));
  auto lines = LogLines("AsUser");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" uid=" + std::to_string(uid) + " "), std::string::npos) << lines[0];
  // The service logs the error number of its attempt to read the file; EACCES shows that it ran
  // with the account's rights and not with root's.
  EXPECT_NE(lines[0].find(" read=" + std::to_string(EACCES)), std::string::npos) << lines[0];
  struct stat st {};
  EXPECT_EQ(stat((root_ + "/users/" + user_).c_str(), &st), 0);  // its own registry store was made
  EXPECT_EQ(st.st_uid, uid);
  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss));
  ASSERT_TRUE(WaitState(svc.get(), SERVICE_STOPPED));

  // Just the password is given, so it is checked against the account the service already has.
  EXPECT_FALSE(ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, u"wrong", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_TRUE(ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, Password().c_str(), nullptr))
      << GetLastError();

  // An account that is locked, expired or gone may not start it.
  struct Case {
    // The second command undoes the first, so that each case fails for its own reason. Deleting
    // the account comes last and has no undo.
    std::string before, after;
  } cases[] = {{"usermod -L " + user_, "usermod -U " + user_},
               {"chage -E 0 " + user_, "chage -E -1 " + user_},
               {"userdel -f " + user_, ""}};
  for (auto& c : cases) {
    ASSERT_EQ(Tool(c.before), 0) << c.before;
    EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr)) << c.before;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED)) << c.before;
    if (!c.after.empty()) {
      ASSERT_EQ(Tool(c.after), 0) << c.after;
    }
  }
  // The one line is from the first run; none of the three refused starts ran the program.
  EXPECT_EQ(LogLines("AsUser").size(), 1u);
}

TEST_F(AccountTest, AMemberOfTheAdministratorsGroupHasEveryRight) {
  std::string group = "qvadm" + std::to_string(getpid());
  ASSERT_EQ(Tool("groupadd " + group), 0);
  // Added as a supplementary group: the identity built below carries just the user id and the
  // primary group, so the rights check has to look the membership up.
  ASSERT_EQ(Tool("usermod -aG " + group + " " + user_), 0);
  // The daemon and this process read the group's name from the environment.
  StopDaemon();
  // Set between stopping and starting, so that the new daemon inherits it.
  setenv("VELTRANE_ADMIN_GROUP", group.c_str(), 1);
  StartDaemon();
  passwd* pw = getpwnam(user_.c_str());
  ASSERT_TRUE(pw);
  // The ids are copied before the next getpwnam call, which may reuse the same storage.
  win32::Identity member{pw->pw_uid, pw->pw_gid, getpid()};
  pw = getpwnam(other_.c_str());
  ASSERT_TRUE(pw);
  win32::Identity stranger{pw->pw_uid, pw->pw_gid, getpid()};
  win32::SetThreadActingIdentity(&member);
  Sc scm = Manager();
  Sc svc = scm ? Create(scm.get(), "ByMember", "run") : Sc();
  win32::SetThreadActingIdentity(&stranger);
  Sc refused = Manager();
  // Saved at once, as the clean-up calls that follow may change the last error.
  DWORD refusal = GetLastError();
  win32::SetThreadActingIdentity(nullptr);
  unsetenv("VELTRANE_ADMIN_GROUP");
  // Identity, environment and group are put back before the results are checked.
  Tool("groupdel " + group);
  EXPECT_TRUE(scm);
  EXPECT_TRUE(svc) << GetLastError();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
