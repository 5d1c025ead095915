// Client handles of the service control manager and the rights a caller may be granted.
#pragma once

#include <sys/types.h>

#include <string>

#include "scm/winsvc.h"

struct SC_HANDLE__ {
  enum class Kind { Manager, Service };
  Kind kind = Kind::Manager;
  // Non-empty: the handle answers for this mail server of the mail-store provider.
  std::u16string mail_server;
  std::u16string service;  // service handles: the service's name as opened
  DWORD access = 0;        // the rights granted, generic rights mapped
};

namespace scm::detail {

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
