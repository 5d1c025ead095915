// The service dispatcher over the installed control channel: one service per process.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "inherited_channel.h"
#include "scm/channel.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {

struct DispatcherState {
  std::mutex lock;
  scm::ControlChannel* channel = nullptr;
  bool running = false;          // a dispatcher is serving this process
  LPHANDLER_FUNCTION handler = nullptr;
};

DispatcherState& State() {
  static DispatcherState s;
  return s;
}

// The one status handle a process hands out; its address is all that is compared.
SERVICE_STATUS_HANDLE__* const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE__*>(&State);

struct ServiceStart {
  LPSERVICE_MAIN_FUNCTIONW main;
  std::vector<std::u16string> args;
};

DWORD ServiceThread(LPVOID p) {
  auto* start = static_cast<ServiceStart*>(p);
  std::vector<LPWSTR> argv;
  for (auto& a : start->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  start->main(static_cast<DWORD>(start->args.size()), argv.data());
  return 0;
}

}  // namespace

namespace scm {
void SetControlChannel(ControlChannel* pChannel) {
  std::lock_guard<std::mutex> g(State().lock);
  if (!State().running) State().channel = pChannel;
}
}  // namespace scm

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DispatcherState& s = State();
  scm::ControlChannel* channel;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // A process started by the manager daemon finds its channel where the daemon left it.
    if (!s.channel && !s.running) s.channel = scm::detail::InheritedControlChannel();
    if (!s.channel || s.running) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    channel = s.channel;
    s.running = true;
    s.handler = nullptr;
  }
  ServiceStart start{lpServiceStartTable[0].lpServiceProc, channel->StartArguments()};
  HANDLE hThread = CreateThread(nullptr, 0, ServiceThread, &start, 0, nullptr);
  if (!hThread) {
    DWORD err = GetLastError();
    std::lock_guard<std::mutex> g(s.lock);
    s.running = false;
    SetLastError(err);
    return FALSE;
  }
  // Controls go to the handler on this thread while the service's main function runs.
  // None is taken from the channel before the handler is registered, so none is lost.
  while (WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT) {
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> g(s.lock);
      handler = s.handler;
    }
    DWORD control = 0;
    if (!handler) {
      WaitForSingleObject(hThread, 20);
    } else if (channel->NextControl(&control, 20)) {
      handler(control);
    }
  }
  CloseHandle(hThread);
  std::lock_guard<std::mutex> g(s.lock);
  s.running = false;
  s.handler = nullptr;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  DispatcherState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.running || !lpServiceName || !lpHandlerProc) {
    SetLastError(s.running ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  s.handler = lpHandlerProc;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DispatcherState& s = State();
  scm::ControlChannel* channel;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (hServiceStatus != kStatusHandle || !s.running) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    channel = s.channel;
  }
  channel->ReportStatus(*lpServiceStatus);
  return TRUE;
}
