// Settings of the machine as a test or a benchmark writes them: values under HKEY_LOCAL_MACHINE,
// the key made where it is missing. No test framework here, so that benchmarks can use it too.
#pragma once

#include <string>

#include "registry/registry.h"

namespace testsupport {

// ERROR_SUCCESS, or the code of the call that failed.
inline LONG WriteMachineValue(const std::u16string& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), cb);
  RegCloseKey(k);
  return rc;
}
inline LONG WriteMachineText(const std::u16string& key, const WCHAR* name, const std::u16string& text) {
  return WriteMachineValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}
inline LONG WriteMachineDword(const std::u16string& key, const WCHAR* name, DWORD v) {
  return WriteMachineValue(key, name, REG_DWORD, &v, 4);
}

}  // namespace testsupport
