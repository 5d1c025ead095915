// Client handles of the service control manager, the connection to the manager daemon, and the
// rights a caller may be granted (shared by the client and the daemon).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "scm/winsvc.h"
#include "win32/identity.h"

namespace scm::detail {

// One connection to the manager daemon, shared by a manager handle and the service handles
// opened through it. Calls on it run one at a time.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Sends a request and waits for its reply; the Win32 error of the reply, or
  // RPC_S_CALL_FAILED when the daemon is gone. *reply holds what follows the error.
  DWORD Call(const std::string& request, std::string* reply);

 private:
  std::mutex mu_;
  int fd_;
};

// Connects to the running daemon, starting one when the caller is root and none runs.
// Null with RPC_S_SERVER_UNAVAILABLE when none can be reached.
std::shared_ptr<Link> ConnectToManager(DWORD* error);

// The daemon's socket: win32::PlatformPath("scm.sock").
std::string ManagerSocketPath();

// Generic rights mapped to the specific rights of a manager or a service handle.
DWORD MapManagerAccess(DWORD access);
DWORD MapServiceAccess(DWORD access);
// What an identity may be granted: administrators every right, others the query rights.
DWORD ManagerRightsFor(uid_t uid);
DWORD ServiceRightsFor(uid_t uid);
// True when access asks only for rights within allowed (MAXIMUM_ALLOWED grants what is allowed).
bool Grant(DWORD wanted, DWORD allowed, DWORD* granted);

// The services the mail-store provider answers for on each of its servers.
bool IsMailServerService(std::u16string_view name);

}  // namespace scm::detail

struct SC_HANDLE__ {
  enum class Kind { Manager, Service };
  Kind kind = Kind::Manager;
  // Non-empty: the handle answers for this mail server of the mail-store provider.
  std::u16string mail_server;
  std::u16string service;  // service handles: the service's name
  DWORD access = 0;        // the rights granted, generic rights mapped
  // Local handles: the daemon connection (made on first need for a manager handle), the
  // daemon's handle number, and who opened it.
  std::shared_ptr<scm::detail::Link> link;
  std::uint32_t remote = 0;
  win32::Identity opener{};
  bool opener_asserted = false;
};
