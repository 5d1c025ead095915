// Process security of the COM layer: the access list given to CoInitializeSecurity
// and the identity of the caller that a serving thread runs a call for.
#pragma once

#include <sys/types.h>

#include <vector>

#include "com/combase.h"

namespace com {

// Principals an access entry can name: the well-known ones of the access lists
// the programs build, or a local user or group.
enum class Principal {
  LocalSystem,
  Administrators,
  AuthenticatedUsers,
  User,   // id is a uid
  Group,  // id is a gid
};

struct AccessEntry {
  Principal principal;
  DWORD id;      // uid or gid for User and Group; 0 otherwise
  DWORD rights;  // COM_RIGHTS_*
};

// The descriptor this layer accepts as CoInitializeSecurity's pSecDesc.
struct SecurityDescriptor {
  uid_t owner;
  gid_t group;
  std::vector<AccessEntry> access;
};

// What CoInitializeSecurity recorded.
struct ProcessSecurity {
  bool initialized = false;
  bool hasDescriptor = false;  // false: any caller is allowed
  SecurityDescriptor descriptor{};
  LONG cAuthSvc = 0;
  DWORD authnLevel = 0;
  DWORD impLevel = 0;
  DWORD capabilities = 0;
};
ProcessSecurity GetProcessSecurity();

// The identity a served call runs for.
struct CallerIdentity {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};

// Set by the code that serves a call from another process, for the duration of
// that call on the serving thread. Calls inside the process have no context.
class ScopedCallContext {
 public:
  explicit ScopedCallContext(const CallerIdentity& caller);
  ~ScopedCallContext();
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  const CallerIdentity* m_previous;
  bool m_previousImpersonating;
  CallerIdentity m_caller;
};

// The caller of the call being served on this thread, or the process itself.
CallerIdentity CurrentCaller();
// True between CoImpersonateClient and CoRevertToSelf.
bool IsImpersonating();

// Forgets recorded security and all class registrations; for tests that need a
// fresh process state.
void ResetProcessStateForTesting();

}  // namespace com
