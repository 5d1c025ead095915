// The client calls: handles on the local manager (the platform daemon, over its socket) and on
// the mail servers of the mail-store provider, whose two services are the provider's state of
// that server.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "handles.h"
#include "wire.h"
#include "mapi/embedded_store.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/strings.h"

namespace scm::detail {

// Replaces the generic rights with the specific ones they stand for and adds SC_MANAGER_CONNECT
// whatever was asked. GENERIC_READ becomes READ_CONTROL, enumerate, query lock and connect:
// 0x20000 + 0x4 + 0x10 + 0x1 = 0x20015. MAXIMUM_ALLOWED passes through unchanged for Grant to deal
// with.
DWORD MapManagerAccess(DWORD a) {
  if (a & GENERIC_READ) a |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
}

// Works like MapManagerAccess but adds no right of its own, so a request of 0 stays 0.
// GENERIC_WRITE, for example, becomes READ_CONTROL and SERVICE_CHANGE_CONFIG, 0x20002. The generic
// bits must go, because Grant would find them outside the allowed set and refuse.
DWORD MapServiceAccess(DWORD a) {
  if (a & GENERIC_READ)
    a |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) a |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE)
    a |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

namespace {
// What a caller who is not an administrator may have on a manager: looking, but neither creating
// services nor taking the lock.
constexpr DWORD kManagerQuery = READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceQuery =
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
}  // namespace

// The ceiling passed to Grant for this user; the next function gives the same for a service
// handle.
DWORD ManagerRightsFor(uid_t uid) { return win32::IsAdministrator(uid) ? SC_MANAGER_ALL_ACCESS : kManagerQuery; }
DWORD ServiceRightsFor(uid_t uid) { return win32::IsAdministrator(uid) ? SERVICE_ALL_ACCESS : kServiceQuery; }

// All or nothing: one right outside the allowed set refuses the whole request and leaves granted
// unwritten. MAXIMUM_ALLOWED yields everything allowed, yet rights named beside it must still be
// allowed. With allowed 0x20015, asking 0x2 fails, asking 0x4 grants 0x4, and asking
// MAXIMUM_ALLOWED grants 0x20015.
bool Grant(DWORD wanted, DWORD allowed, DWORD* granted) {
  bool maximum = (wanted & MAXIMUM_ALLOWED) != 0;
  wanted &= ~MAXIMUM_ALLOWED;
  if (wanted & ~allowed) return false;
  *granted = maximum ? allowed : wanted;
  return true;
}

bool IsMailServerService(std::u16string_view name) {
  return win32::EqualsNoCase(name, u"MSExchangeSA") || win32::EqualsNoCase(name, u"MSExchangeIS");
}

}  // namespace scm::detail

using namespace scm::detail;

namespace {

// Sets the error and returns FALSE in one expression, so a check can end its function with a
// single return. FailHandle does the same for calls that return a handle.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

std::u16string HostName() {
  char name[256] = {};
  // The last byte is kept out of the call's reach and stays zero, so a name that fills the buffer
  // is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return win32::FromUtf8(name);
}

// An empty name counts as local, as does the host name in full or up to its first dot: on host
// "pc1.lan" both "pc1.lan" and "pc1" match. It does not work the other way round: on host "pc1"
// the name "pc1.lan" is not local. If the host name cannot be read, only the fixed names match.
bool IsLocalName(const std::u16string& name) {
  if (name.empty() || name == u"." || win32::EqualsNoCase(name, u"localhost")) return true;
  std::u16string host = HostName();
  if (host.empty()) return false;
  if (win32::EqualsNoCase(name, host)) return true;
  size_t dot = host.find(u'.');
  return dot != std::u16string::npos && win32::EqualsNoCase(name, host.substr(0, dot));
}

// The provider's mail server of that name as the provider spells it, or empty.
std::u16string FindMailServer(const std::u16string& name) {
  if (name.empty()) return {};
  for (auto& s : mapi::embedded::ListServers())
    if (win32::EqualsNoCase(s, name)) return s;
  return {};
}

// The mail server whose services the local manager answers for: the one named as this computer,
// else the provider's default server.
std::u16string LocalMailServer() {
  // With no readable host name the lookup gets an empty string and finds nothing, so the default
  // server is taken.
  std::u16string own = FindMailServer(HostName());
  return own.empty() ? mapi::embedded::DefaultServer() : own;
}

// A service of the local database: its key under the services key with a program path.
bool LocalServiceExists(const std::u16string& name) {
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // Only the presence of the value is asked for, so no buffer is passed.
  bool exists = RegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return exists;
}

// The ceiling on a mail server's manager, whoever the caller is: an administrator gets no more
// here. The service rights below follow the same rule.
constexpr DWORD kMailServerManagerRights =
    READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kMailServerServiceRights =
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;

}  // namespace

namespace {

using scm::wire::Reader;
using scm::wire::Writer;

std::mutex g_lazy;  // guards the lazy connection of manager handles

// Writes four numbers in a fixed order: whether the identity is asserted, then user, group and
// process. EnsureRemote, OpenServiceW and CreateServiceW put them last in their requests.
void PutOpener(Writer& w, const SC_HANDLE__& h) {
  w.U32(h.opener_asserted ? 1 : 0).U32(h.opener.uid).U32(h.opener.gid).U32(static_cast<std::uint32_t>(h.opener.pid));
}

// Records who the caller acts as at the moment the handle is opened. EnsureRemote may contact the
// daemon much later, perhaps while the thread acts for someone else, and sends this record instead
// of asking again.
void TakeOpener(SC_HANDLE__* h) {
  h->opener = win32::ActingIdentity();
  h->opener_asserted = win32::IsActingForOther();
}

// Opens the daemon's side of a local manager handle on first need.
DWORD EnsureRemote(SC_HANDLE h) {
  std::lock_guard<std::mutex> g(g_lazy);
  if (h->remote) return 0;
  DWORD error = 0;
  // A link made by an earlier attempt whose open then failed is used again.
  if (!h->link) {
    h->link = ConnectToManager(&error);
    if (!h->link) return error;
  }
  Writer w;
  // Sends the rights already granted in OpenSCManagerW, with generic bits and MAXIMUM_ALLOWED
  // resolved, not what the caller first asked for.
  w.U32(scm::wire::kOpenManager).U32(h->access);
  PutOpener(w, *h);
  std::string reply;
  error = h->link->Call(w.bytes(), &reply);
  if (error) return error;
  Reader r(reply);
  std::uint32_t id = 0;
  if (!r.U32(&id)) return RPC_S_CALL_FAILED;
  h->remote = id;
  return 0;
}

// A mail server's handle carries that server's name, so an empty name is what marks a handle as
// the daemon's. Null is accepted and gives false.
bool IsLocalManager(SC_HANDLE h) { return h && h->kind == SC_HANDLE__::Kind::Manager && h->mail_server.empty(); }
bool IsLocalService(SC_HANDLE h) { return h && h->kind == SC_HANDLE__::Kind::Service && h->mail_server.empty(); }

// A call on a local service handle: the request after the handle number; false with the error set.
bool ServiceCall(SC_HANDLE h, std::uint32_t op, const Writer& rest, std::string* reply) {
  Writer w;
  w.U32(op).U32(h->remote);
  std::string req = w.bytes() + rest.bytes();
  DWORD error = h->link->Call(req, reply);
  if (error) return Fail(error);
  return TRUE;
}

// The same as ServiceCall for a manager handle, which may not exist on the daemon's side yet:
// EnsureRemote has to run before h->remote is read, or the request would carry 0.
bool ManagerCall(SC_HANDLE h, std::uint32_t op, const Writer& rest, std::string* reply) {
  DWORD error = EnsureRemote(h);
  if (error) return Fail(error);
  Writer w;
  w.U32(op).U32(h->remote);
  error = h->link->Call(w.bytes() + rest.bytes(), reply);
  if (error) return Fail(error);
  return TRUE;
}

// Splits a block of zero-ended names that an empty one closes: "A\0B\0\0" gives A and B. Null and
// an empty block both give an empty list; ChangeServiceConfigW, where the two differ, sends a flag
// beside it.
std::vector<std::u16string> MultiSz(LPCWSTR p) {
  std::vector<std::u16string> out;
  if (!p) return out;
  while (*p) {
    std::u16string s = p;
    p += s.size() + 1;
    out.push_back(std::move(s));
  }
  return out;
}

bool ReadStatus(Reader& r, SERVICE_STATUS_PROCESS* st) {
  // The fields are read in this order, so it must match the order in which the reply holds them.
  DWORD* f[] = {&st->dwServiceType,      &st->dwCurrentState, &st->dwControlsAccepted,
                &st->dwWin32ExitCode,    &st->dwServiceSpecificExitCode, &st->dwCheckPoint,
                &st->dwWaitHint,         &st->dwProcessId,    &st->dwServiceFlags};
  for (DWORD* v : f)
    if (!r.U32(v)) return false;
  return true;
}

// Lays strings out after a fixed part in a caller's buffer.
class Packer {
 public:
  // The position starts just past the fixed part. Nothing here checks the buffer's end: callers
  // add up Size for every string, compare the sum with the buffer, and only then start to Put.
  Packer(LPBYTE base, size_t fixed) : base_(base), pos_(fixed) {}
  LPWSTR Put(const std::u16string& s) {
    auto* p = reinterpret_cast<LPWSTR>(base_ + pos_);
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    pos_ += (s.size() + 1) * sizeof(char16_t);
    return p;
  }
  // Writes the names one after another and a closing zero, the form MultiSz reads. An empty list
  // still takes that one zero.
  LPWSTR PutMulti(const std::vector<std::u16string>& v) {
    auto* p = reinterpret_cast<LPWSTR>(base_ + pos_);
    for (auto& s : v) Put(s);
    char16_t zero = 0;
    std::memcpy(base_ + pos_, &zero, sizeof zero);
    pos_ += sizeof zero;
    return p;
  }
  // Sizes are in bytes and must match exactly what Put and PutMulti write: "ab" is 6, and the list
  // A, B is 4 + 4 + 2 = 10.
  static size_t Size(const std::u16string& s) { return (s.size() + 1) * sizeof(char16_t); }
  static size_t Size(const std::vector<std::u16string>& v) {
    size_t n = sizeof(char16_t);
    for (auto& s : v) n += Size(s);
    return n;
  }

 private:
  LPBYTE base_;
  size_t pos_;
};

// A string of a reply that may be absent (the service has none).
bool ReadOpt(Reader& r, std::u16string* s, bool* present) { return r.OptStr(present, s); }

}  // namespace

// ---- Manager and service handles ----

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  // Null and an empty database name both mean the active database.
  if (lpDatabaseName && *lpDatabaseName && !win32::EqualsNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW))
    return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
  std::u16string machine = lpMachineName ? lpMachineName : u"";
  while (!machine.empty() && machine.front() == u'\\') machine.erase(0, 1);
  auto h = std::make_unique<SC_HANDLE__>();
  DWORD wanted = MapManagerAccess(dwDesiredAccess);
  if (IsLocalName(machine)) {
    // The daemon checks again when the handle is opened on its side.
    TakeOpener(h.get());
    // For the local manager, rights are settled here from the recorded user without contacting the
    // daemon. The handle has no link or number yet, so a daemon that is not running shows up only
    // in the first call that needs it.
    if (!Grant(wanted, ManagerRightsFor(h->opener.uid), &h->access)) return FailHandle(ERROR_ACCESS_DENIED);
    return h.release();
  }
  // Keeps the provider's spelling. The name being set is what later sends every call on this
  // handle to the provider instead of the daemon.
  h->mail_server = FindMailServer(machine);
  if (h->mail_server.empty()) return FailHandle(RPC_S_SERVER_UNAVAILABLE);
  if (!Grant(wanted, kMailServerManagerRights, &h->access)) return FailHandle(ERROR_ACCESS_DENIED);
  return h.release();
}

// Chooses between two kinds of service handle. A service of a mail server is checked and completed
// here without any message; one of the local database is opened by the daemon, which returns its
// number, the rights granted and the name to keep.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!hSCManager || hSCManager->kind != SC_HANDLE__::Kind::Manager) return FailHandle(ERROR_INVALID_HANDLE);
  if (!lpServiceName) return FailHandle(ERROR_INVALID_ADDRESS);
  std::u16string name = lpServiceName;
  if (name.empty() || name.size() > 256 || name.find_first_of(u"/\\") != std::u16string::npos)
    return FailHandle(ERROR_INVALID_NAME);
  auto h = std::make_unique<SC_HANDLE__>();
  h->kind = SC_HANDLE__::Kind::Service;
  h->service = name;
  DWORD wanted = MapServiceAccess(dwDesiredAccess);
  std::u16string server = hSCManager->mail_server;
  // On the local manager the two mail server names go to the provider only if no local service has
  // taken the name, so the registry is consulted first.
  if (server.empty() && IsMailServerService(name) && !LocalServiceExists(name)) {
    server = LocalMailServer();
    if (server.empty()) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  if (!server.empty()) {
    if (!IsMailServerService(name)) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!Grant(wanted, kMailServerServiceRights, &h->access)) return FailHandle(ERROR_ACCESS_DENIED);
    h->mail_server = server;
    return h.release();
  }
  DWORD error = EnsureRemote(hSCManager);
  if (error) return FailHandle(error);
  // The identity is taken anew for the service handle, as the caller may now act for someone other
  // than the one who opened the manager.
  TakeOpener(h.get());
  Writer w;
  // The wanted rights go out with the generic bits expanded but MAXIMUM_ALLOWED still in place;
  // the reply tells what was granted.
  w.U32(scm::wire::kOpenService).U32(hSCManager->remote).Str(name).U32(wanted);
  PutOpener(w, *h);
  std::string reply;
  error = hSCManager->link->Call(w.bytes(), &reply);
  if (error) return FailHandle(error);
  Reader r(reply);
  // All three values must be there. On failure the half-filled handle is freed by its unique_ptr.
  if (!r.U32(&h->remote) || !r.U32(&h->access) || !r.Str(&h->service)) return FailHandle(RPC_S_CALL_FAILED);
  h->link = hSCManager->link;
  return h.release();
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
  if (!hSCManager || hSCManager->kind != SC_HANDLE__::Kind::Manager) return FailHandle(ERROR_INVALID_HANDLE);
  if (!IsLocalManager(hSCManager)) return FailHandle(ERROR_ACCESS_DENIED);
  if (!lpServiceName || !lpBinaryPathName) return FailHandle(ERROR_INVALID_ADDRESS);
  if (lpdwTagId) return FailHandle(ERROR_INVALID_PARAMETER);  // tags belong to drivers
  auto h = std::make_unique<SC_HANDLE__>();
  h->kind = SC_HANDLE__::Kind::Service;
  TakeOpener(h.get());
  Writer rest;
  // The fields have no labels, so their order is the request's format. OptStr keeps a null apart
  // from an empty string, which lets the daemon tell a setting not given from one given as empty.
  rest.Str(lpServiceName)
      .OptStr(lpDisplayName)
      .U32(MapServiceAccess(dwDesiredAccess))
      .U32(dwServiceType)
      .U32(dwStartType)
      .U32(dwErrorControl)
      .Str(lpBinaryPathName)
      .OptStr(lpLoadOrderGroup)
      .List(MultiSz(lpDependencies))
      .OptStr(lpServiceStartName)
      .OptStr(lpPassword);
  PutOpener(rest, *h);
  std::string reply;
  if (!ManagerCall(hSCManager, scm::wire::kCreateService, rest, &reply)) return nullptr;
  Reader r(reply);
  if (!r.U32(&h->remote) || !r.U32(&h->access) || !r.Str(&h->service)) return FailHandle(RPC_S_CALL_FAILED);
  // The link can be copied only now: on a fresh manager handle it is ManagerCall that creates it.
  h->link = hSCManager->link;
  return h.release();
}

// Tells the daemon only when the handle has a number there. A mail server's handle, or a local
// manager that was never used, is just freed.
BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!hSCObject) return Fail(ERROR_INVALID_HANDLE);
  if (hSCObject->link && hSCObject->remote) {
    Writer w;
    w.U32(scm::wire::kClose).U32(hSCObject->remote);
    std::string reply;
    hSCObject->link->Call(w.bytes(), &reply);  // a daemon that is gone has closed it already
  }
  delete hSCObject;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  // A mail server's service is refused like a missing right: those handles answer queries only.
  if (!IsLocalService(hService) || !(hService->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
  std::string reply;
  return ServiceCall(hService, scm::wire::kDelete, Writer(), &reply);
}

// ---- Status ----

namespace {
// On failure the last error is set, either by ServiceCall or for a reply too short to hold a
// status.
bool QueryLocalStatus(SC_HANDLE h, SERVICE_STATUS_PROCESS* st) {
  std::string reply;
  if (!ServiceCall(h, scm::wire::kQueryStatus, Writer(), &reply)) return false;
  Reader r(reply);
  if (!ReadStatus(r, st)) return Fail(RPC_S_CALL_FAILED);
  return true;
}

// Builds a status from the provider's single fact, running or not. Everything else stays zero, the
// process id included. Only the handle's server and service names are read, so EnumServicesStatusW
// can pass a temporary one.
SERVICE_STATUS_PROCESS MailServerStatus(SC_HANDLE h) {
  bool running = mapi::embedded::IsServerServiceRunning(h->mail_server, h->service);
  SERVICE_STATUS_PROCESS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  st.dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0u;
  return st;
}
}  // namespace

// The needed size is stored before the buffer is tested, so a caller can pass a null buffer to
// learn it. The status is gathered in a local copy first, and the buffer stays untouched if the
// daemon's call fails.
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  if (!(hService->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS st{};
  if (hService->mail_server.empty()) {
    if (!QueryLocalStatus(hService, &st)) return FALSE;
  } else {
    st = MailServerStatus(hService);
  }
  std::memcpy(lpBuffer, &st, sizeof st);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_ADDRESS);
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
    return FALSE;
  // SERVICE_STATUS has the same first seven fields in the same order as SERVICE_STATUS_PROCESS, so
  // the first 28 of its 36 bytes are the answer. A field added in front of or between them would
  // break this copy.
  std::memcpy(lpServiceStatus, &st, sizeof *lpServiceStatus);
  return TRUE;
}

// Builds the whole list first, from the daemon or from the two mail services, then hands out as
// many entries as fit. The resume handle is an index into that list, which each call builds again.
BOOL EnumServicesStatusW(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                         LPENUM_SERVICE_STATUSW lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                         LPDWORD lpServicesReturned, LPDWORD lpResumeHandle) {
  if (!hSCManager || hSCManager->kind != SC_HANDLE__::Kind::Manager) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbBytesNeeded || !lpServicesReturned) return Fail(ERROR_INVALID_ADDRESS);
  if (!(hSCManager->access & SC_MANAGER_ENUMERATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
  // At least one known type bit and one state bit must be set, and no unknown ones.
  if (!(dwServiceType & SERVICE_TYPE_ALL) || (dwServiceType & ~SERVICE_TYPE_ALL) || !dwServiceState ||
      (dwServiceState & ~SERVICE_STATE_ALL))
    return Fail(ERROR_INVALID_PARAMETER);
  struct Entry {
    std::u16string name, display;
    SERVICE_STATUS_PROCESS status;
  };
  std::vector<Entry> list;
  if (hSCManager->mail_server.empty()) {
    std::string reply;
    if (!ManagerCall(hSCManager, scm::wire::kEnum, Writer().U32(dwServiceType).U32(dwServiceState), &reply))
      return FALSE;
    Reader r(reply);
    std::uint32_t n = 0;
    if (!r.U32(&n)) return Fail(RPC_S_CALL_FAILED);
    // The count is only as good as the data behind it: a reply that ends early fails the call as a
    // whole and no partial list is returned.
    for (std::uint32_t i = 0; i < n; ++i) {
      Entry e{};
      if (!r.Str(&e.name) || !r.Str(&e.display) || !ReadStatus(r, &e.status)) return Fail(RPC_S_CALL_FAILED);
      list.push_back(std::move(e));
    }
  } else if (dwServiceType & SERVICE_WIN32) {
    for (const char16_t* svc : {u"MSExchangeIS", u"MSExchangeSA"}) {
      SC_HANDLE__ probe;
      probe.kind = SC_HANDLE__::Kind::Service;
      probe.mail_server = hSCManager->mail_server;
      probe.service = svc;
      Entry e{svc, svc, MailServerStatus(&probe)};
      bool active = e.status.dwCurrentState != SERVICE_STOPPED;
      if ((active && (dwServiceState & SERVICE_ACTIVE)) || (!active && (dwServiceState & SERVICE_INACTIVE)))
        list.push_back(std::move(e));
    }
  }
  DWORD start = lpResumeHandle ? *lpResumeHandle : 0;
  // The full cost of an entry, fixed part and both strings. With 8-byte pointers the fixed part is
  // 48 bytes, so name "ab" and display name "abc" cost 48 + 6 + 8 = 62.
  auto size_of = [](const Entry& e) {
    return sizeof(ENUM_SERVICE_STATUSW) + Packer::Size(e.name) + Packer::Size(e.display);
  };
  // Entries fill the buffer from the front, their strings from the back.
  size_t used = 0, fit = 0;
  // Stops at the first entry that does not fit, even if a later one would, because the resume
  // handle can only mark one point in the list. A null buffer fits none, whatever its stated size.
  for (size_t i = start; i < list.size() && used + size_of(list[i]) <= cbBufSize && lpServices; ++i, ++fit)
    used += size_of(list[i]);
  auto* base = reinterpret_cast<LPBYTE>(lpServices);
  // The sum checked above keeps the two ends from meeting. For the 62-byte entry in a buffer of
  // 100, the display name goes to 100 - 8 = 92 and the name to 92 - 6 = 86, well past the fixed
  // part's 48 bytes.
  size_t tail = cbBufSize;
  for (size_t k = 0; k < fit; ++k) {
    const Entry& e = list[start + k];
    ENUM_SERVICE_STATUSW& out = lpServices[k];
    tail -= Packer::Size(e.display);
    std::memcpy(base + tail, e.display.c_str(), Packer::Size(e.display));
    out.lpDisplayName = reinterpret_cast<LPWSTR>(base + tail);
    tail -= Packer::Size(e.name);
    std::memcpy(base + tail, e.name.c_str(), Packer::Size(e.name));
    out.lpServiceName = reinterpret_cast<LPWSTR>(base + tail);
    std::memcpy(&out.ServiceStatus, &e.status, sizeof out.ServiceStatus);
  }
  *lpServicesReturned = static_cast<DWORD>(fit);
  size_t rest = 0;
  // Counts only the entries still to come, not the whole list. Two entries of 62 bytes with a
  // buffer of 100 return one entry, 62 bytes needed and a resume handle of 1.
  for (size_t i = start + fit; i < list.size(); ++i) rest += size_of(list[i]);
  *pcbBytesNeeded = static_cast<DWORD>(rest);
  if (start + fit < list.size()) {
    if (lpResumeHandle) *lpResumeHandle = static_cast<DWORD>(start + fit);
    return Fail(ERROR_MORE_DATA);
  }
  // Zero after the last entry, so that the next call with the same variable starts from the
  // beginning.
  if (lpResumeHandle) *lpResumeHandle = 0;
  return TRUE;
}

// ---- Configuration ----

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  if (!(hService->access & SERVICE_QUERY_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  // These starting values are the whole answer for a mail server's service, with an empty path,
  // group and dependency list. For a local service the reply overwrites them.
  std::uint32_t type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_AUTO_START, errctl = SERVICE_ERROR_NORMAL;
  std::u16string path, group, account = u"LocalSystem", display = hService->service;
  std::vector<std::u16string> deps;
  if (hService->mail_server.empty()) {
    std::string reply;
    if (!ServiceCall(hService, scm::wire::kQueryConfig, Writer(), &reply)) return FALSE;
    Reader r(reply);
    if (!r.U32(&type) || !r.U32(&start) || !r.U32(&errctl) || !r.Str(&path) || !r.Str(&group) || !r.List(&deps) ||
        !r.Str(&account) || !r.Str(&display))
      return Fail(RPC_S_CALL_FAILED);
  }
  // Must count every string that is packed below, since Packer does not check. With 8-byte
  // pointers the fixed part is 64; path "a", no group, no dependencies, LocalSystem and display
  // name "b" add 4 + 2 + 2 + 24 + 4, 100 in all.
  size_t need = sizeof(QUERY_SERVICE_CONFIGW) + Packer::Size(path) + Packer::Size(group) + Packer::Size(deps) +
                Packer::Size(account) + Packer::Size(display);
  *pcbBytesNeeded = static_cast<DWORD>(need);
  if (!lpServiceConfig || cbBufSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  Packer p(reinterpret_cast<LPBYTE>(lpServiceConfig), sizeof(QUERY_SERVICE_CONFIGW));
  lpServiceConfig->dwServiceType = type;
  lpServiceConfig->dwStartType = start;
  lpServiceConfig->dwErrorControl = errctl;
  lpServiceConfig->dwTagId = 0;
  lpServiceConfig->lpBinaryPathName = p.Put(path);
  lpServiceConfig->lpLoadOrderGroup = p.Put(group);
  lpServiceConfig->lpDependencies = p.PutMulti(deps);
  lpServiceConfig->lpServiceStartName = p.Put(account);
  lpServiceConfig->lpDisplayName = p.Put(display);
  return TRUE;
}

// Serves two levels with different layouts. The has flags separate a string that is absent,
// returned as a null pointer, from one that is empty, which takes up its terminator in the buffer.
BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION && dwInfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS)
    return Fail(ERROR_INVALID_LEVEL);
  if (!(hService->access & SERVICE_QUERY_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  std::u16string description, reboot, command;
  bool has_description = false, has_reboot = false, has_command = false;
  std::uint32_t reset = 0, count = 0;
  std::vector<SC_ACTION> actions;
  if (hService->mail_server.empty()) {
    std::string reply;
    if (!ServiceCall(hService, scm::wire::kQueryConfig2, Writer().U32(dwInfoLevel), &reply)) return FALSE;
    Reader r(reply);
    bool ok = true;
    if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
      ok = ReadOpt(r, &description, &has_description);
    } else {
      ok = r.U32(&reset) && ReadOpt(r, &reboot, &has_reboot) && ReadOpt(r, &command, &has_command) && r.U32(&count);
      // Ends at the first failed read, so a large count cannot run on past the reply's data. The
      // entry pushed by that failed turn is never seen, because ok is then false and the call
      // fails.
      for (std::uint32_t i = 0; ok && i < count; ++i) {
        std::uint32_t t = 0, d = 0;
        ok = r.U32(&t) && r.U32(&d);
        actions.push_back({static_cast<int>(t), d});
      }
    }
    if (!ok) return Fail(RPC_S_CALL_FAILED);
  }
  if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
    size_t need = sizeof(SERVICE_DESCRIPTIONW) + (has_description ? Packer::Size(description) : 0);
    *pcbBytesNeeded = static_cast<DWORD>(need);
    if (!lpBuffer || cbBufSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out = reinterpret_cast<LPSERVICE_DESCRIPTIONW>(lpBuffer);
    Packer p(lpBuffer, sizeof(SERVICE_DESCRIPTIONW));
    out->lpDescription = has_description ? p.Put(description) : nullptr;
    return TRUE;
  }
  // With 8-byte pointers the fixed part is 40 and an action 8, so three actions and the command
  // "a" need 40 + 24 + 4 = 68 bytes.
  size_t need = sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION) +
                (has_reboot ? Packer::Size(reboot) : 0) + (has_command ? Packer::Size(command) : 0);
  *pcbBytesNeeded = static_cast<DWORD>(need);
  if (!lpBuffer || cbBufSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(lpBuffer);
  // The actions sit directly after the fixed part and the strings follow them. The other way
  // round, a string of odd length could leave the array's numbers misaligned.
  auto* acts = reinterpret_cast<SC_ACTION*>(lpBuffer + sizeof(SERVICE_FAILURE_ACTIONSW));
  for (size_t i = 0; i < actions.size(); ++i) acts[i] = actions[i];
  Packer p(lpBuffer, sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION));
  out->dwResetPeriod = reset;
  out->lpRebootMsg = has_reboot ? p.Put(reboot) : nullptr;
  out->lpCommand = has_command ? p.Put(command) : nullptr;
  out->cActions = static_cast<DWORD>(actions.size());
  out->lpsaActions = actions.empty() ? nullptr : acts;
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                          LPCWSTR lpDisplayName) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!IsLocalService(hService) || !(hService->access & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if (lpdwTagId) return Fail(ERROR_INVALID_PARAMETER);
  Writer rest;
  rest.U32(dwServiceType)
      .U32(dwStartType)
      .U32(dwErrorControl)
      .OptStr(lpBinaryPathName)
      .OptStr(lpLoadOrderGroup)
      .U32(lpDependencies ? 1 : 0)
      .List(MultiSz(lpDependencies))
      .OptStr(lpServiceStartName)
      .OptStr(lpPassword)
      .OptStr(lpDisplayName);
  std::string reply;
  return ServiceCall(hService, scm::wire::kChangeConfig, rest, &reply);
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION && dwInfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS)
    return Fail(ERROR_INVALID_LEVEL);
  if (!lpInfo) return Fail(ERROR_INVALID_ADDRESS);
  if (!IsLocalService(hService) || !(hService->access & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  Writer rest;
  rest.U32(dwInfoLevel);
  if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
    rest.OptStr(static_cast<LPSERVICE_DESCRIPTIONW>(lpInfo)->lpDescription);
  } else {
    auto* fa = static_cast<LPSERVICE_FAILURE_ACTIONSW>(lpInfo);
    bool restarts = false;
    // The array is tested before it is read because this loop runs ahead of the check that refuses
    // a count without an array.
    for (DWORD i = 0; fa->lpsaActions && i < fa->cActions; ++i) restarts |= fa->lpsaActions[i].Type == SC_ACTION_RESTART;
    // Setting a restart lets the manager start the service, which the handle must allow too.
    if (restarts && !(hService->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
    if (fa->cActions && !fa->lpsaActions) return Fail(ERROR_INVALID_PARAMETER);
    // The last number tells whether an array was given at all. An array with a count of 0 sends 1
    // and then 0, while a null array sends 0 and 0, so the two requests stay distinct.
    rest.U32(fa->dwResetPeriod).OptStr(fa->lpRebootMsg).OptStr(fa->lpCommand).U32(fa->lpsaActions ? 1 : 0);
    DWORD n = fa->lpsaActions ? fa->cActions : 0;
    rest.U32(n);
    for (DWORD i = 0; i < n; ++i)
      rest.U32(static_cast<std::uint32_t>(fa->lpsaActions[i].Type)).U32(fa->lpsaActions[i].Delay);
  }
  std::string reply;
  return ServiceCall(hService, scm::wire::kChangeConfig2, rest, &reply);
}

// ---- Start, controls, the lock ----

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!IsLocalService(hService) || !(hService->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  if (dwNumServiceArgs && !lpServiceArgVectors) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> args;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) return Fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(lpServiceArgVectors[i]);
  }
  std::string reply;
  return ServiceCall(hService, scm::wire::kStart, Writer().List(args), &reply);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_ADDRESS);
  DWORD needed = 0;
  // Each control needs its own right on the handle. Other numbers pass only from 128 to 255, the
  // range for a service's own controls; SERVICE_CONTROL_SHUTDOWN, 5, is therefore refused here as
  // an invalid parameter.
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      if (dwControl < 128 || dwControl > 255) return Fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(hService->access & needed) || !IsLocalService(hService)) return Fail(ERROR_ACCESS_DENIED);
  std::string reply;
  BOOL ok = ServiceCall(hService, scm::wire::kControl, Writer().U32(dwControl), &reply);
  // Saved before the reply is read, so that nothing in between can replace the error the caller is
  // to see.
  DWORD error = GetLastError();
  Reader r(reply);
  SERVICE_STATUS_PROCESS st{};
  // Tried on failure too, since a refused control may still come with the service's status. If the
  // reply holds no status, the caller's structure is left as it was.
  if (ReadStatus(r, &st)) std::memcpy(lpServiceStatus, &st, sizeof *lpServiceStatus);
  if (!ok) SetLastError(error);
  return ok;
}

namespace {
// What an SC_LOCK points to. It shares the link, so unlocking still has a connection after the
// manager handle was closed and freed.
struct LockHandle {
  std::shared_ptr<scm::detail::Link> link;
  std::uint32_t id;
};
// The locks handed out and not yet unlocked: anything else is not a lock.
std::mutex g_locks_mu;
std::vector<LockHandle*> g_locks;
}  // namespace

SC_LOCK LockServiceDatabase(SC_HANDLE hSCManager) {
  if (!hSCManager || hSCManager->kind != SC_HANDLE__::Kind::Manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(hSCManager->access & SC_MANAGER_LOCK) || !IsLocalManager(hSCManager)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string reply;
  // The lock belongs to the daemon, which returns a number for it. It is entered in g_locks only
  // after that number was read, so a failed call leaves nothing behind.
  if (!ManagerCall(hSCManager, scm::wire::kLock, Writer(), &reply)) return nullptr;
  Reader r(reply);
  std::uint32_t id = 0;
  if (!r.U32(&id)) {
    SetLastError(RPC_S_CALL_FAILED);
    return nullptr;
  }
  auto* lock = new LockHandle{hSCManager->link, id};
  std::lock_guard<std::mutex> g(g_locks_mu);
  g_locks.push_back(lock);
  return lock;
}

BOOL UnlockServiceDatabase(SC_LOCK ScLock) {
  auto* lock = static_cast<LockHandle*>(ScLock);
  {
    std::lock_guard<std::mutex> g(g_locks_mu);
    // Looks for the pointer's value without following it, so null, a foreign pointer or a lock
    // already released gives ERROR_INVALID_SERVICE_LOCK and no access to its memory.
    auto it = std::find(g_locks.begin(), g_locks.end(), lock);
    if (it == g_locks.end()) return Fail(ERROR_INVALID_SERVICE_LOCK);
    // Taken out under the mutex, so of two threads unlocking the same lock just one goes on to the
    // call and the delete. The mutex is released before the round trip to avoid holding up other
    // locks.
    g_locks.erase(it);
  }
  std::string reply;
  DWORD error = lock->link->Call(Writer().U32(scm::wire::kUnlock).U32(lock->id).bytes(), &reply);
  // Freed even when the call failed: the lock has left the list, so a second attempt could not
  // succeed.
  delete lock;
  return error ? Fail(error) : TRUE;
}
