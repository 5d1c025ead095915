// The entry function, its command line and the program's main.
#include <netdb.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "host/module.h"
#include "host/tracelog.h"
#include "quvira.h"
#include "service/servicehost.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// Set once the instance runs on the main thread outside the service control manager.
std::atomic<bool> g_bQuitOnSignal{false};

// Posts the quit message to the thread that runs the instance when SIGINT or SIGTERM arrives;
// a service ends as the signal's default action ends it.
struct QuitSignals {
  sigset_t set;
  DWORD dwThreadId;
};

DWORD QuitSignalThread(LPVOID pv) {
  auto* q = static_cast<QuitSignals*>(pv);
  for (;;) {
    int sig = 0;
    if (sigwait(&q->set, &sig) != 0) continue;
    if (!g_bQuitOnSignal.load()) {
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &q->set, nullptr);
      raise(sig);
      continue;
    }
    PostThreadMessageW(q->dwThreadId, WM_QUIT, 0, 0);
  }
}

}  // namespace

void QuitOnSignals() { g_bQuitOnSignal = true; }

LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2) {
  while (p1 && *p1) {
    for (LPCWSTR p = p2; *p; ++p)
      if (*p1 == *p) return CharNextW(p1);
    p1 = CharNextW(p1);
  }
  return nullptr;
}

ULONG GetHostAddress(const char* szHost) {
  if (!szHost) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(szHost, nullptr, &hints, &res) != 0 || !res) return 0;
  ULONG addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return addr;
}

LPCWSTR SkipProgramName(LPCWSTR szLine) {
  LPCWSTR p = szLine;
  if (*p == u'"') {
    ++p;
    while (*p && *p != u'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && !IsBlank(*p)) ++p;
  }
  return p;
}

CommandAction ScanCommandLine(LPCWSTR szLine, WCHAR (&szInstance)[256]) {
  // The program's path is not scanned: its "/" separators are not switches.
  LPCWSTR p = FindOneOf(SkipProgramName(szLine), u"-/");
  while (p) {
    if (lstrcmpiW(p, u"UnregServer") == 0) return CommandAction::UnregServer;
    if (lstrcmpiW(p, u"RegServer") == 0) return CommandAction::RegServer;
    if (_wcsnicmp(p, u"Debug", 5) == 0) {
      p += 5;
      while (IsBlank(*p)) ++p;
      if (!*p) return CommandAction::DebugWithoutName;
      size_t n = 0;
      while (p[n] && !IsBlank(p[n]) && n < 255) {
        szInstance[n] = p[n];
        ++n;
      }
      szInstance[n] = 0;
      return CommandAction::Debug;
    }
    p = FindOneOf(p, u"-/");
  }
  return CommandAction::Service;
}

int wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
  _Module.Init(ObjectMap(), hInstance, &LIBID_QUVIRALib);
  LPCWSTR szLine = GetCommandLineW();
  g_TraceLog.Write(2, u"%s", szLine);

  switch (ScanCommandLine(szLine, _Module.m_szServiceName)) {
    case CommandAction::UnregServer:
      return static_cast<int>(_Module.UnregisterServer());
    case CommandAction::RegServer:
      return static_cast<int>(_Module.RegisterServer(TRUE));
    case CommandAction::DebugWithoutName:
      _Module.m_bService = FALSE;
      return -1;
    case CommandAction::Debug:
      _Module.m_bService = FALSE;
      break;
    case CommandAction::Service:
      break;
  }
  _Module.Start();
  g_TraceLog.Write(0, u"Exit WinMain");
  g_TraceLog.Close();
  return static_cast<int>(_Module.m_status.dwWin32ExitCode);
}

int QuviraMain(int argc, char** argv) {
  win32::SetCommandLineFromArgv(argc, argv);
  // Blocked here, before any thread starts, so that only the watcher receives them.
  static QuitSignals quit;
  sigemptyset(&quit.set);
  sigaddset(&quit.set, SIGINT);
  sigaddset(&quit.set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit.set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  quit.dwThreadId = GetCurrentThreadId();
  if (HANDLE h = CreateThread(nullptr, 0, QuitSignalThread, &quit, 0, nullptr)) CloseHandle(h);
  return wWinMain(GetModuleHandleW(nullptr), nullptr, nullptr, 1);
}
