// A critical section owned by its holder, and the scope guard that enters it.
#pragma once

#include "win32/sync.h"

// Ties a critical section's lifetime to the object that holds it, and pairs entering with leaving
// through a guard whose destructor leaves the section on every way out of a scope, exceptions
// included.
class XRPC_Lock {
 public:
  XRPC_Lock() { InitializeCriticalSection(&m_section); }
  ~XRPC_Lock() { DeleteCriticalSection(&m_section); }
  XRPC_Lock(const XRPC_Lock&) = delete;
  XRPC_Lock& operator=(const XRPC_Lock&) = delete;

  void enter() { EnterCriticalSection(&m_section); }
  void leave() { LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};

class XRPC_Lock_Scope {
 public:
  explicit XRPC_Lock_Scope(XRPC_Lock& lock) : m_lock(lock) { m_lock.enter(); }
  ~XRPC_Lock_Scope() { m_lock.leave(); }
  XRPC_Lock_Scope(const XRPC_Lock_Scope&) = delete;
  XRPC_Lock_Scope& operator=(const XRPC_Lock_Scope&) = delete;

 private:
  // Held by reference, so the lock must outlive the scope.
  XRPC_Lock& m_lock;
};
