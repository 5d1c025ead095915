// The second test program: serves an echo object and prints its reference, or
// calls one given on the command line (as another account when asked).
//   rtpeer serve [anyone | only <uid>]   serve until standard input ends
//   rtpeer call <uid> <reference>        Join as uid; prints the HRESULT
//   rtpeer whocalls <uid> <reference>    prints caller, acting and acting-after uids
//   rtpeer asserting <uid> <claimed uid> <reference>
//                                        whocalls as uid while acting for the claimed uid
//   rtpeer block <reference>             takes a stream, then blocks in a call
//   rtpeer lock <reference>              locks a class factory's server twice, unlocks it
//                                        once, then waits until it is killed
//   rtpeer class <clsid> [-Embedding]    registers a class object of the echo class for
//                                        other processes until its parent process ends
//   rtpeer service <clsid> <log>         the same as a service; writes its service
//                                        arguments to log
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "com/proxystub.h"
#include "com/remote.h"
#include "rt_objects.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"

namespace {

CLSID g_serviceClass;
std::string g_serviceLog;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<bool> g_stop{false};

void Report(DWORD state) {
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, 0, 0, 0, 1000};
  SetServiceStatus(g_status, &st);
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  std::string line;
  for (DWORD i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + win32::ToUtf8(argv[i]);
  FILE* log = std::fopen(g_serviceLog.c_str(), "w");
  if (log) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
  g_status = RegisterServiceCtrlHandlerW(argv[0], [](DWORD control) {
    if (control == SERVICE_CONTROL_STOP) g_stop = true;
  });
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IClassFactory* factory = nullptr;
  com::CreateClassFactory(&rt::CRtEcho::CreateInstance, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  DWORD cookie = 0;
  CoRegisterClassObject(g_serviceClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  Report(SERVICE_RUNNING);
  while (!g_stop) usleep(10000);
  CoRevokeClassObject(cookie);
  Report(SERVICE_STOPPED);
}

int Serve(int argc, char** argv) {
  com::SecurityDescriptor sd{geteuid(), getegid(), {}};
  if (argc > 2 && std::strcmp(argv[2], "anyone") == 0) {
    sd.access.push_back({com::Principal::AuthenticatedUsers, 0, COM_RIGHTS_EXECUTE});
    CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr);
  } else if (argc > 3 && std::strcmp(argv[2], "only") == 0) {
    sd.access.push_back({com::Principal::User, static_cast<DWORD>(std::stoul(argv[3])), COM_RIGHTS_EXECUTE});
    CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr);
  }
  rt::CRtEcho* echo = nullptr;
  rt::CRtEcho::CreateObject(&echo);
  com::ObjectReference ref;
  if (FAILED(com::ExportObjectReference(static_cast<IRtEcho*>(echo), IID_IRtEcho, &ref))) return 1;
  std::cout << com::FormatObjectReference(ref) << std::endl;
  // Tells the test when a call is blocked here, so that it can kill this process mid-call.
  std::thread([] {
    std::unique_lock<std::mutex> l(rt::census().lock);
    rt::census().cv.wait(l, [] { return rt::census().blocked > 0; });
    std::cout << "blocked" << std::endl;
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  _exit(0);
}

bool BecomeUser(const char* uidText) {
  uid_t uid = static_cast<uid_t>(std::stoul(uidText));
  if (uid == geteuid()) return true;
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

IRtEcho* Import(const char* text) {
  com::ObjectReference ref;
  if (!com::ParseObjectReference(text, &ref)) return nullptr;
  IRtEcho* echo = nullptr;
  HRESULT hr = com::ImportObjectReference(ref, IID_IRtEcho, reinterpret_cast<void**>(&echo));
  if (FAILED(hr)) {
    std::printf("%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    return nullptr;
  }
  return echo;
}

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc, argv);
  if (mode == "asserting" && argc == 5) {
    if (!BecomeUser(argv[2])) return 3;
    IRtEcho* echo = Import(argv[4]);
    if (!echo) return 0;
    uid_t claimed = static_cast<uid_t>(std::stoul(argv[3]));
    win32::Identity id{claimed, static_cast<gid_t>(claimed), getpid()};
    win32::SetThreadActingIdentity(&id);
    LONG caller = -1, acting = -1, after = -1;
    HRESULT hr = echo->WhoCalls(&caller, &acting, &after);
    std::printf("%08X %ld\n", static_cast<unsigned>(hr), static_cast<long>(caller));
    std::fflush(stdout);
    _exit(0);
  }
  if ((mode == "call" || mode == "whocalls") && argc == 4) {
    if (!BecomeUser(argv[2])) return 3;
    IRtEcho* echo = Import(argv[3]);
    if (!echo) return 0;
    if (mode == "call") {
      BSTR a = SysAllocString(u"a");
      BSTR joined = nullptr;
      HRESULT hr = echo->Join(a, a, &joined);
      std::printf("%08X\n", static_cast<unsigned>(hr));
      SysFreeString(a);
      SysFreeString(joined);
    } else {
      LONG caller = -1, acting = -1, after = -1;
      HRESULT hr = echo->WhoCalls(&caller, &acting, &after);
      std::printf("%08X %ld %ld %ld\n", static_cast<unsigned>(hr), static_cast<long>(caller), static_cast<long>(acting),
                  static_cast<long>(after));
    }
    std::fflush(stdout);
    echo->Release();
    _exit(0);
  }
  if (mode == "block" && argc == 3) {
    IRtEcho* echo = Import(argv[2]);
    if (!echo) return 1;
    IUnknown* stream = nullptr;
    if (FAILED(echo->OpenStream(&stream))) return 1;
    std::printf("blocking\n");
    std::fflush(stdout);
    echo->Block();
    _exit(0);
  }
  if (mode == "lock" && argc == 3) {
    com::ObjectReference ref;
    if (!com::ParseObjectReference(argv[2], &ref)) return 1;
    IClassFactory* factory = nullptr;
    if (FAILED(com::ImportObjectReference(ref, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return 1;
    HRESULT hr = factory->LockServer(TRUE);
    if (SUCCEEDED(hr)) hr = factory->LockServer(TRUE);
    if (SUCCEEDED(hr)) hr = factory->LockServer(FALSE);
    std::printf("%s\n", SUCCEEDED(hr) ? "locked" : "failed");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    _exit(0);
  }
  if (mode == "service" && argc >= 4) {
    std::u16string text(argv[2], argv[2] + std::strlen(argv[2]));
    if (FAILED(CLSIDFromString(text.c_str(), &g_serviceClass))) return 2;
    g_serviceLog = argv[3];
    static char16_t name[] = u"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (mode == "class" && argc >= 3) {
    CLSID clsid;
    std::u16string text(argv[2], argv[2] + std::strlen(argv[2]));
    if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return 2;
    IClassFactory* factory = nullptr;
    if (FAILED(com::CreateClassFactory(&rt::CRtEcho::CreateInstance, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
      return 1;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) return 1;
    pid_t parent = getppid();
    while (getppid() == parent) usleep(50000);
    _exit(0);
  }
  std::fprintf(stderr, "usage: rtpeer serve [anyone | only <uid>] | call <uid> <ref> | whocalls <uid> <ref> | block <ref>\n");
  return 2;
}
