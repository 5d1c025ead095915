// The registry functions: argument checks and access rights here, storage in the store.
#include "registry/registry.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "handles.h"
#include "names.h"
#include "store.h"
#include "win32/accountfolder.h"
#include "win32/codepage.h"
#include "win32/root.h"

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

// Whether a local account of this name exists.
bool AccountExists(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  return found != nullptr;
}

// Below HKEY_USERS the first name of a path picks the account's store; the rest of the path lies
// in that store. Leaves base and path as they are for any other key, or when the path is empty.
LONG SelectStore(OpenKey* base, std::vector<std::u16string>* path) {
  if (!registry::IsUserList(*base) || path->empty()) return ERROR_SUCCESS;
  std::string name = win32::ToUtf8(path->front());
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      !AccountExists(name))
    return ERROR_FILE_NOT_FOUND;
  *base = OpenKey{&Store::ForAccount(name), registry::kMachineRoot, {}, KEY_ALL_ACCESS};
  path->erase(path->begin());
  return ERROR_SUCCESS;
}

// The names of the account store folders under the platform root, in key order.
std::vector<std::u16string> UserStoreNames() {
  std::vector<std::pair<std::string, std::u16string>> found;
  std::string users = win32::PlatformPath("users");
  if (DIR* dir = opendir(users.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (lstat((users + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::u16string wide = win32::FromUtf8(name);
      if (wide.empty() || wide.size() > REG_MAX_KEY_NAME) continue;
      found.emplace_back(registry::FoldName(wide), wide);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::u16string> out;
  for (auto& [fold, name] : found) out.push_back(std::move(name));
  return out;
}

// Runs op on the key that hKey itself names, in a read or a write transaction, once the handle is
// found to hold at least one of the rights in need. On HKEY_USERS itself the answer is onUserList.
LONG OnHandleKey(HKEY hKey, REGSAM need, bool write, const std::function<LONG(Txn&, KeyId)>& op,
                 LONG onUserList) {
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(base.access & need)) return ERROR_ACCESS_DENIED;
  if (registry::IsUserList(base)) return onUserList;
  auto run = [&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, {}, &id);
    return r == ERROR_SUCCESS ? op(txn, id) : r;
  };
  return write ? base.store->Write(run) : base.store->Read(run);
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
  if ((rc = SelectStore(&base, &path)) != ERROR_SUCCESS) return rc;
  if (registry::IsUserList(base)) {
    if (registry::WantsWrite(sam)) return ERROR_ACCESS_DENIED;
    *phkResult = registry::AddHandle(nullptr, 0, sam);
    return ERROR_SUCCESS;
  }

  KeyId id = 0;
  rc = base.store->Read([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id); });
  if (rc != ERROR_SUCCESS) return rc;
  if (registry::WantsWrite(sam)) {
    bool writable = false;
    rc = base.store->CheckWritable(&writable);
    if (rc != ERROR_SUCCESS) return rc;
    if (!writable) return ERROR_ACCESS_DENIED;
  }
  *phkResult = registry::AddHandle(base.store, id, sam);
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
  if ((rc = SelectStore(&base, &path)) != ERROR_SUCCESS) return rc;
  if (registry::IsUserList(base)) {
    // Account stores are made by CreateUserStore, not as keys.
    if (registry::WantsWrite(sam)) return ERROR_ACCESS_DENIED;
    *phkResult = registry::AddHandle(nullptr, 0, sam);
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }

  bool writable = false;
  rc = base.store->CheckWritable(&writable);
  if (rc != ERROR_SUCCESS) return rc;

  KeyId id = 0;
  bool created = false;
  if (!writable) {
    // Without write permission an existing key may still be opened for reading.
    rc = base.store->Read([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id); });
    if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && registry::WantsWrite(sam))) return ERROR_ACCESS_DENIED;
    if (rc != ERROR_SUCCESS) return rc;
  } else {
    rc = base.store->Write([&](Txn& txn) -> LONG { return Locate(txn, base, path, &id, &created); });
    if (rc != ERROR_SUCCESS) return rc;
  }
  *phkResult = registry::AddHandle(base.store, id, sam);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  registry::ValueRecord value;
  LONG rc = OnHandleKey(
      hKey, KEY_QUERY_VALUE, false, [&](Txn& txn, KeyId id) { return txn.GetValue(id, ValueName(lpValueName), &value); },
      ERROR_FILE_NOT_FOUND);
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
  return OnHandleKey(
      hKey, KEY_SET_VALUE, true, [&](Txn& txn, KeyId id) { return txn.SetValue(id, name, dwType, data); },
      ERROR_ACCESS_DENIED);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  registry::KeyRecord key;
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  if (registry::IsUserList(base)) {
    // HKEY_USERS: the accounts that have a store folder.
    if (!(base.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> names = UserStoreNames();
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    key.name = names[dwIndex];
  } else {
    rc = OnHandleKey(
        hKey, KEY_ENUMERATE_SUB_KEYS, false, [&](Txn& txn, KeyId id) { return txn.ChildAt(id, dwIndex, &key); },
        ERROR_NO_MORE_ITEMS);
    if (rc != ERROR_SUCCESS) return rc;
  }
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
  LONG rc = OnHandleKey(
      hKey, KEY_QUERY_VALUE, false, [&](Txn& txn, KeyId id) { return txn.ValueAt(id, dwIndex, &value); },
      ERROR_NO_MORE_ITEMS);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyName(value.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpType) *lpType = value.type;
  return CopyData(value.data, lpData, lpcbData);
}

namespace {

// Runs fn(txn, id) in a write transaction on the existing key named by hKey and lpSubKey, which
// hKey must have been opened to write and which may not be the machine root.
template <class Fn>
LONG OnWritableSubKey(HKEY hKey, LPCWSTR lpSubKey, Fn fn) {
  OpenKey base;
  LONG rc = registry::ResolveHandle(hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> path;
  if (!registry::SplitKeyPath(lpSubKey, &path)) return ERROR_INVALID_PARAMETER;
  if ((rc = SelectStore(&base, &path)) != ERROR_SUCCESS) return rc;
  if (registry::IsUserList(base) || !registry::WantsWrite(base.access)) return ERROR_ACCESS_DENIED;
  return base.store->Write([&](Txn& txn) -> LONG {
    KeyId id = 0;
    LONG r = Locate(txn, base, path, &id);
    if (r != ERROR_SUCCESS) return r;
    if (id == registry::kMachineRoot) return ERROR_ACCESS_DENIED;
    return fn(txn, id);
  });
}

// Deletes the key named by hKey and lpSubKey: with its tree, or only when it has no subkeys.
LONG DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  return OnWritableSubKey(hKey, lpSubKey, [&](Txn& txn, KeyId id) -> LONG {
    if (!tree) {
      bool has = false;
      LONG r = txn.HasChildren(id, &has);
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
  return OnHandleKey(
      hKey, registry::kWriteRights, true, [](Txn& txn, KeyId id) { return txn.DeleteTree(id, false); },
      ERROR_ACCESS_DENIED);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return OnHandleKey(
      hKey, KEY_SET_VALUE, true, [&](Txn& txn, KeyId id) { return txn.DeleteValue(id, ValueName(lpValueName)); },
      ERROR_ACCESS_DENIED);
}

LSTATUS RegRenameKey(HKEY hKey, LPCWSTR lpSubKeyName, LPCWSTR lpNewKeyName) {
  std::u16string_view name(lpNewKeyName ? lpNewKeyName : u"", registry::WideLength(lpNewKeyName));
  if (name.empty() || name.size() > REG_MAX_KEY_NAME || name.find(u'\\') != std::u16string_view::npos)
    return ERROR_INVALID_PARAMETER;
  return OnWritableSubKey(hKey, lpSubKeyName, [&](Txn& txn, KeyId id) { return txn.RenameKey(id, name); });
}

LSTATUS RegCloseKey(HKEY hKey) { return registry::CloseHandleOf(hKey); }

LONG registry::CreateUserStore(uid_t uid) {
  if (geteuid() != 0) return ERROR_ACCESS_DENIED;
  std::string name;
  if (!win32::AccountName(uid, &name)) return ERROR_NO_SUCH_USER;
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return ERROR_NO_SUCH_USER;
  return Store::ForAccount(name).Create();
}
