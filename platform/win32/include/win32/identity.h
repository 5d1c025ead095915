// Who a thread acts for, and who counts as an administrator of the platform. A thread acts for
// the process's own user unless a server thread impersonates its caller; the service control
// manager's client and the administrator checks read the acting identity, so that a call made
// while impersonating is judged as the caller's.
#pragma once

#include <sys/types.h>

#include <string>

namespace win32 {

struct Identity {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};

// The identity the calling thread acts for: the one set by SetThreadActingIdentity, else the
// process's own (effective uid and gid, process id).
Identity ActingIdentity();
// True while this thread acts for an identity other than the process's own.
bool IsActingForOther();
// Makes this thread act for *id (copied), or with null for the process again.
void SetThreadActingIdentity(const Identity* id);

// The group whose members are administrators: VELTRANE_ADMIN_GROUP when set, else
// "veltrane-admin".
std::string AdministratorsGroupName();
// Administrators are root and the members of that group (primary or supplementary). An unknown
// uid, or a group that does not exist, makes nobody but root an administrator.
bool IsAdministrator(uid_t uid);

}  // namespace win32
