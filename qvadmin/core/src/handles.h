// Scope holders for service-manager handles and registry keys, and small text helpers of the
// administrator.
#pragma once

#include <string>
#include <utility>

#include "registry/registry.h"
#include "scm/winsvc.h"
#include "win32/errors.h"

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : m_h(h) {}
  ~ScHandle() { Reset(); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  void Reset(SC_HANDLE h = nullptr) {
    if (m_h) CloseServiceHandle(m_h);
    m_h = h;
  }
  SC_HANDLE Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  SC_HANDLE m_h;
};

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Reset(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  void Reset() {
    if (m_h) RegCloseKey(m_h);
    m_h = nullptr;
  }
  HKEY Get() const { return m_h; }
  HKEY* Put() {
    Reset();
    return &m_h;
  }

 private:
  HKEY m_h = nullptr;
};

inline HRESULT LastErrorHr() { return HRESULT_FROM_WIN32(GetLastError()); }
inline HRESULT RegHr(LONG err) { return HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }

// Overwrites a text's characters before it is freed.
void WipeString(std::u16string& s);
