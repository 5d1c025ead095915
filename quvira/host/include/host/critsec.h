// Scope holders for critical sections: a lock that lives as long as its owner, and a guard that
// holds a lock for one scope (and may leave it early).
#pragma once

#include "win32/sync.h"

class CCriticalSection {
 public:
  CCriticalSection() { InitializeCriticalSection(&m_sec); }
  ~CCriticalSection() { DeleteCriticalSection(&m_sec); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  void Lock() { EnterCriticalSection(&m_sec); }
  void Unlock() { LeaveCriticalSection(&m_sec); }
  CRITICAL_SECTION m_sec;
};

class CCsLock {
 public:
  explicit CCsLock(CRITICAL_SECTION& cs) : m_pcs(&cs) { EnterCriticalSection(m_pcs); }
  explicit CCsLock(CCriticalSection& cs) : CCsLock(cs.m_sec) {}
  ~CCsLock() { Unlock(); }
  CCsLock(const CCsLock&) = delete;
  CCsLock& operator=(const CCsLock&) = delete;
  void Unlock() {
    if (m_bHeld) {
      m_bHeld = false;
      LeaveCriticalSection(m_pcs);
    }
  }

 private:
  CRITICAL_SECTION* m_pcs;
  bool m_bHeld = true;
};
