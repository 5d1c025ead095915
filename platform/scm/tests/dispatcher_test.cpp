// The service side without a manager (the dispatcher fails as for a program started by hand)
// and over a scripted control channel standing in for the manager's connection.
#include "scm/channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/sync.h"

namespace {

class ScriptedChannel : public scm::ControlChannel {
 public:
  // Read without the lock, so the test fills args before it starts the dispatcher.
  std::vector<std::u16string> StartArguments() override { return args; }
  bool NextControl(DWORD* pdwControl, DWORD dwMilliseconds) override {
    std::unique_lock<std::mutex> g(lock);
    if (controls.empty()) {
      // The lock is given up before the sleep, so that a ReportStatus call from another thread
      // need not wait out the time-out.
      g.unlock();
      Sleep(dwMilliseconds);
      return false;
    }
    *pdwControl = controls.front();
    controls.pop_front();
    return true;
  }
  void ReportStatus(const SERVICE_STATUS& status) override {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(status.dwCurrentState);
  }

  std::vector<std::u16string> args;
  std::mutex lock;
  std::deque<DWORD> controls;
  std::vector<DWORD> states;
};

// The handler and the main function are plain function pointers without a context argument, so
// what they share with the test lives in globals.
ScriptedChannel* g_channel = nullptr;
SERVICE_STATUS_HANDLE g_handle = nullptr;
HANDLE g_stop = nullptr;
std::vector<std::u16string> g_args;
std::vector<DWORD> g_controls;

void TestHandler(DWORD control) {
  g_controls.push_back(control);
  // Other controls are just recorded: an INTERROGATE leaves TestServiceMain waiting, and the STOP
  // after it lets the function go on to its final report.
  if (control == SERVICE_CONTROL_STOP) SetEvent(g_stop);
}

// Records its arguments, registers the handler, reports RUNNING and then blocks until TestHandler
// signals g_stop. It uses argv[0] as the service name without looking at argc, so the script has
// to supply at least one argument.
void TestServiceMain(DWORD argc, LPWSTR* argv) {
  for (DWORD i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  g_handle = RegisterServiceCtrlHandlerW(argv[0], TestHandler);
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(g_handle, &st);
  WaitForSingleObject(g_stop, INFINITE);
  st.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(g_handle, &st);
}

TEST(ServiceDispatcher, FailsToConnectWhenNoManagerStartedTheProcess) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u""), TestServiceMain}, {nullptr, nullptr}};
  // Clearing the last error first makes sure that the code checked below was set by the dispatcher
  // call.
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ServiceDispatcher, HandlerAndStatusNeedARunningDispatcher) {
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"x", TestHandler), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SERVICE_STATUS st{};
  EXPECT_FALSE(SetServiceStatus(nullptr, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ServiceDispatcher, RunsTheMainFunctionWithTheArgumentsAndDeliversControls) {
  ScriptedChannel channel;
  channel.args = {u"inst1", u"admin"};
  channel.controls = {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP};
  g_channel = &channel;
  // A manual-reset event, not signalled at first. It has to exist before the dispatcher starts,
  // since the main function waits on it and the handler sets it.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  scm::SetControlChannel(&channel);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u""), TestServiceMain}, {nullptr, nullptr}};
  EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
  // The channel is a local of this test, so it is unregistered before it goes out of scope.
  scm::SetControlChannel(nullptr);
  CloseHandle(g_stop);

  EXPECT_EQ(g_args, (std::vector<std::u16string>{u"inst1", u"admin"}));
  EXPECT_NE(g_handle, nullptr);
  EXPECT_EQ(g_controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
  // The two reports of TestServiceMain, in order: the channel keeps just the state of each.
  EXPECT_EQ(channel.states, (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOPPED}));
  // The handle ends with the dispatcher.
  SERVICE_STATUS st{};
  EXPECT_FALSE(SetServiceStatus(g_handle, &st));
}

}  // namespace
