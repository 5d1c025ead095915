// The registry functions: argument checks and access rights here, storage in the store.
#include "registry/registry.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "handles.h"
#include "names.h"
#include "store.h"

using registry::KeyId;
using registry::OpenKey;
using registry::Store;
using registry::Txn;

namespace {

// Follows the handle's key and path to a key of the store.
LONG Locate(Txn& txn, const OpenKey& base, const std::vector<std::u16string>& path, KeyId* out) {
  bool exists = false;
  LONG rc = txn.KeyExists(base.id, &exists);
  if (rc != ERROR_SUCCESS) return rc;
  if (!exists) return ERROR_KEY_DELETED;
  KeyId id = base.id;
  for (const auto* part : {&base.prefix, &path}) {
    for (const std::u16string& name : *part) {
      rc = txn.FindChild(id, name, &id);
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  *out = id;
  return ERROR_SUCCESS;
}

std::u16string_view ValueName(LPCWSTR name) { return {name ? name : u"", registry::WideLength(name)}; }

void FillFileTime(std::int64_t ticks, PFILETIME ft) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
}

// Copies value data as RegQueryValueExW and RegEnumValueW report it.
LONG CopyData(const std::string& data, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (lpData) {
    if (*lpcbData < need) {
      *lpcbData = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(lpData, data.data(), need);
  }
  *lpcbData = need;
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> path;
  if (!registry::SplitKeyPath(lpSubKey, &path)) return ERROR_INVALID_PARAMETER;
  REGSAM sam = registry::NormalizeAccess(samDesired);

  KeyId id = 0;
  rc = Store::Instance().Read([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id); });
  if (rc != ERROR_SUCCESS) return rc;
  if (registry::WantsWrite(sam)) {
    bool writable = false;
    rc = Store::Instance().CheckWritable(&writable);
    if (rc != ERROR_SUCCESS) return rc;
    if (!writable) return ERROR_ACCESS_DENIED;
  }
  *phkResult = registry::AddHandle(id, sam);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Only lasting keys exist here: volatile keys and links are not supported.
  if (dwOptions & ~static_cast<DWORD>(REG_OPTION_BACKUP_RESTORE)) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> path;
  if (!registry::SplitKeyPath(lpSubKey, &path)) return ERROR_INVALID_PARAMETER;
  REGSAM sam = registry::NormalizeAccess(samDesired);

  bool writable = false;
  rc = Store::Instance().CheckWritable(&writable);
  if (rc != ERROR_SUCCESS) return rc;

  KeyId id = 0;
  bool created = false;
  if (!writable) {
    // Without write permission an existing key may still be opened for reading.
    rc = Store::Instance().Read([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id); });
    if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && registry::WantsWrite(sam))) return ERROR_ACCESS_DENIED;
    if (rc != ERROR_SUCCESS) return rc;
  } else {
    rc = Store::Instance().Write([&](Txn& txn) -> LONG {
      bool exists = false;
      LONG r = txn.KeyExists(base.id, &exists);
      if (r != ERROR_SUCCESS) return r;
      if (!exists) return ERROR_KEY_DELETED;
      KeyId cur = base.id;
      for (const auto* part : {&base.prefix, &path}) {
        for (const std::u16string& name : *part) {
          KeyId next = 0;
          r = txn.FindChild(cur, name, &next);
          if (r == ERROR_FILE_NOT_FOUND) {
            if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            r = txn.CreateChild(cur, name, &next);
            created = true;
          }
          if (r != ERROR_SUCCESS) return r;
          cur = next;
        }
      }
      id = cur;
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  *phkResult = registry::AddHandle(id, sam);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  registry::ValueRecord value;
  rc = Store::Instance().Read([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.GetValue(id, ValueName(lpValueName), &value) : r;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (lpType) *lpType = value.type;
  return CopyData(value.data, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  (void)Reserved;
  if ((!lpData && cbData) || cbData > static_cast<DWORD>(INT_MAX)) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = ValueName(lpValueName);
  if (name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return Store::Instance().Write([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.SetValue(id, name, dwType, data) : r;
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  registry::KeyRecord key;
  rc = Store::Instance().Read([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.ChildAt(id, dwIndex, &key) : r;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (key.name.size() >= *lpcchName) return ERROR_MORE_DATA;
  std::memcpy(lpName, key.name.data(), key.name.size() * sizeof(WCHAR));
  lpName[key.name.size()] = u'\0';
  *lpcchName = static_cast<DWORD>(key.name.size());
  // Keys carry no class text.
  if (lpClass && *lpcchClass) lpClass[0] = u'\0';
  if (lpcchClass) *lpcchClass = 0;
  FillFileTime(key.written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  registry::ValueRecord value;
  rc = Store::Instance().Read([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.ValueAt(id, dwIndex, &value) : r;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (value.name.size() >= *lpcchValueName) return ERROR_MORE_DATA;
  std::memcpy(lpValueName, value.name.data(), value.name.size() * sizeof(WCHAR));
  lpValueName[value.name.size()] = u'\0';
  *lpcchValueName = static_cast<DWORD>(value.name.size());
  if (lpType) *lpType = value.type;
  return CopyData(value.data, lpData, lpcbData);
}

namespace {

// Deletes the key named by hKey and lpSubKey: with its tree, or only when it has no subkeys.
LONG DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> path;
  if (!registry::SplitKeyPath(lpSubKey, &path)) return ERROR_INVALID_PARAMETER;
  if (!registry::WantsWrite(base.access)) return ERROR_ACCESS_DENIED;
  return Store::Instance().Write([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, path, &id);
    if (r != ERROR_SUCCESS) return r;
    if (id == registry::kMachineRoot) return ERROR_ACCESS_DENIED;
    if (!tree) {
      bool has = false;
      r = txn.HasChildren(id, &has);
      if (r != ERROR_SUCCESS) return r;
      if (has) return ERROR_ACCESS_DENIED;
    }
    return txn.DeleteTree(id, true);
  });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey && *lpSubKey) return DeleteKey(hKey, lpSubKey, true);
  // Everything below hKey; the key itself stays.
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!registry::WantsWrite(base.access)) return ERROR_ACCESS_DENIED;
  return Store::Instance().Write([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.DeleteTree(id, false) : r;
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Store::Instance().Write([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? txn.DeleteValue(id, ValueName(lpValueName)) : r;
  });
}

LSTATUS RegCloseKey(HKEY hKey) { return registry::CloseHandleOf(hKey); }
