// The client calls: handles on the local manager and on the mail servers of the mail-store
// provider, whose two services are the provider's state of that server.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "handles.h"
#include "mapi/embedded_store.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/strings.h"

namespace scm::detail {

DWORD MapManagerAccess(DWORD a) {
  if (a & GENERIC_READ) a |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
}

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
constexpr DWORD kManagerQuery = READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceQuery =
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
}  // namespace

DWORD ManagerRightsFor(uid_t uid) { return win32::IsAdministrator(uid) ? SC_MANAGER_ALL_ACCESS : kManagerQuery; }
DWORD ServiceRightsFor(uid_t uid) { return win32::IsAdministrator(uid) ? SERVICE_ALL_ACCESS : kServiceQuery; }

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
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return win32::FromUtf8(name);
}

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
  std::u16string own = FindMailServer(HostName());
  return own.empty() ? mapi::embedded::DefaultServer() : own;
}

// A service of the local database: its key under the services key with a program path.
bool LocalServiceExists(const std::u16string& name) {
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  bool exists = RegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return exists;
}

constexpr DWORD kMailServerManagerRights =
    READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kMailServerServiceRights =
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpDatabaseName && *lpDatabaseName && !win32::EqualsNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW))
    return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
  std::u16string machine = lpMachineName ? lpMachineName : u"";
  while (!machine.empty() && machine.front() == u'\\') machine.erase(0, 1);
  auto h = std::make_unique<SC_HANDLE__>();
  DWORD wanted = MapManagerAccess(dwDesiredAccess);
  if (IsLocalName(machine)) {
    if (!Grant(wanted, ManagerRightsFor(win32::ActingIdentity().uid), &h->access))
      return FailHandle(ERROR_ACCESS_DENIED);
    return h.release();
  }
  h->mail_server = FindMailServer(machine);
  if (h->mail_server.empty()) return FailHandle(RPC_S_SERVER_UNAVAILABLE);
  if (!Grant(wanted, kMailServerManagerRights, &h->access)) return FailHandle(ERROR_ACCESS_DENIED);
  return h.release();
}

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
  // The local database has no other services yet.
  return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (!hService || hService->kind != SC_HANDLE__::Kind::Service) return Fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_ADDRESS);
  if (!(hService->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  bool running = mapi::embedded::IsServerServiceRunning(hService->mail_server, hService->service);
  *lpServiceStatus = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(running ? SERVICE_RUNNING : SERVICE_STOPPED),
                                    running ? SERVICE_ACCEPT_STOP : 0u, 0, 0, 0, 0};
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!hSCObject) return Fail(ERROR_INVALID_HANDLE);
  delete hSCObject;
  return TRUE;
}
