// The registry functions: argument checks and access rights here, storage in the store.
#include "registry/registry.h"

#include <climits>
#include <cstring>
#include <functional>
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

// Follows the handle's key and path to a key of the store. With created, keys missing on the way
// are made (the handle needs KEY_CREATE_SUB_KEY for that) and *created tells whether any was.
LONG Locate(Txn& txn, const OpenKey& base, const std::vector<std::u16string>& path, KeyId* out,
            bool* created = nullptr) {
  bool exists = false;
  LONG rc = txn.KeyExists(base.id, &exists);
  if (rc != ERROR_SUCCESS) return rc;
  if (!exists) return ERROR_KEY_DELETED;
  KeyId id = base.id;
  for (const auto* part : {&base.prefix, &path}) {
    for (const std::u16string& name : *part) {
      KeyId next = 0;
      rc = txn.FindChild(id, name, &next);
      if (rc == ERROR_FILE_NOT_FOUND && created) {
        if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        rc = txn.CreateChild(id, name, &next);
        *created = true;
      }
      if (rc != ERROR_SUCCESS) return rc;
      id = next;
    }
  }
  *out = id;
  return ERROR_SUCCESS;
}

// Runs op on the key that hKey itself names, in a read or a write transaction, once the handle is
// found to hold at least one of the rights in need.
LONG OnHandleKey(HKEY hKey, REGSAM need, bool write, const std::function<LONG(Txn&, KeyId)>& op) {
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & need)) return ERROR_ACCESS_DENIED;
  auto run = [&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? op(txn, id) : r;
  };
  return write ? Store::Instance().Write(run) : Store::Instance().Read(run);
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

// Copies a key or value name and its terminator as the enumeration functions report it.
LONG CopyName(const std::u16string& name, LPWSTR lpName, LPDWORD lpcchName) {
  if (name.size() >= *lpcchName) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.data(), name.size() * sizeof(WCHAR));
  lpName[name.size()] = u'\0';
  *lpcchName = static_cast<DWORD>(name.size());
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
    rc = Store::Instance().Write([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id, &created); });
    if (rc != ERROR_SUCCESS) return rc;
  }
  *phkResult = registry::AddHandle(id, sam);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  registry::ValueRecord value;
  LONG rc = OnHandleKey(hKey, KEY_QUERY_VALUE, false,
                        [&](Txn& txn, KeyId id) { return txn.GetValue(id, ValueName(lpValueName), &value); });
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
  std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return OnHandleKey(hKey, KEY_SET_VALUE, true,
                     [&](Txn& txn, KeyId id) { return txn.SetValue(id, name, dwType, data); });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  registry::KeyRecord key;
  LONG rc = OnHandleKey(hKey, KEY_ENUMERATE_SUB_KEYS, false,
                        [&](Txn& txn, KeyId id) { return txn.ChildAt(id, dwIndex, &key); });
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyName(key.name, lpName, lpcchName);
  if (rc != ERROR_SUCCESS) return rc;
  // Keys carry no class text.
  if (lpClass && *lpcchClass) lpClass[0] = u'\0';
  if (lpcchClass) *lpcchClass = 0;
  FillFileTime(key.written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  registry::ValueRecord value;
  LONG rc = OnHandleKey(hKey, KEY_QUERY_VALUE, false,
                        [&](Txn& txn, KeyId id) { return txn.ValueAt(id, dwIndex, &value); });
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyName(value.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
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
  return OnHandleKey(hKey, registry::kWriteRights, true,
                     [](Txn& txn, KeyId id) { return txn.DeleteTree(id, false); });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return OnHandleKey(hKey, KEY_SET_VALUE, true,
                     [&](Txn& txn, KeyId id) { return txn.DeleteValue(id, ValueName(lpValueName)); });
}

LSTATUS RegCloseKey(HKEY hKey) { return registry::CloseHandleOf(hKey); }
