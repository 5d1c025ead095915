// The handle table of open registry keys.
#include "handles.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "win32/accountfolder.h"

namespace registry {

namespace {

// Turns HKEY values into the store key and access rights behind them. Predefined handles are
// answered by comparison and never enter the table; others are plain numbers, handed out on
// opening, looked up on use and erased on closing, all under one lock. Callers receive a copy of
// the entry, so a close on another thread cannot pull it away while they work.
struct Table {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, OpenKey> open;
  ULONG_PTR next = 0x1000;
};

Table& TheTable() {
  static Table* table = new Table();  // never destroyed: keys may be closed during exit
  return *table;
}

// The account name of a uid, looked up once per uid.
bool CachedAccountName(uid_t uid, std::string* name) {
  static std::mutex* lock = new std::mutex();
  static auto* names = new std::unordered_map<uid_t, std::string>();
  {
    std::lock_guard<std::mutex> guard(*lock);
    auto it = names->find(uid);
    if (it != names->end()) {
      *name = it->second;
      return true;
    }
  }
  // The lookup runs outside the lock. Two threads may both look up a new uid, and emplace then
  // keeps the first entry. Failures are not remembered, so a later call tries again.
  if (!win32::AccountName(uid, name)) return false;
  std::lock_guard<std::mutex> guard(*lock);
  names->emplace(uid, *name);
  return true;
}

}  // namespace

// Generic rights add to the specific ones: GENERIC_READ with KEY_SET_VALUE gives 0x20019 | 0x2 =
// 0x2001B.
REGSAM NormalizeAccess(REGSAM sam) {
  if (sam & (GENERIC_READ | GENERIC_EXECUTE)) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) sam |= KEY_ALL_ACCESS;
  return sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED | KEY_WOW64_32KEY |
                 KEY_WOW64_64KEY | SYNCHRONIZE);
}

bool WantsWrite(REGSAM sam) {
  return (sam & kWriteRights) != 0;
}

LONG ResolveHandle(HKEY hKey, OpenKey* out) {
  if (hKey == HKEY_LOCAL_MACHINE) {
    *out = OpenKey{&Store::Instance(), kMachineRoot, {}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_CLASSES_ROOT) {
    *out = OpenKey{&Store::Instance(), kMachineRoot, {u"Software", u"Classes"}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_CURRENT_USER) {
    std::string name;
    // The effective uid is read on each call, so a process that changes it reaches the other
    // account's store.
    if (!CachedAccountName(geteuid(), &name)) return ERROR_CANTOPEN;
    *out = OpenKey{&Store::ForAccount(name), kMachineRoot, {}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_USERS) {
    *out = OpenKey{nullptr, 0, {}, KEY_READ};
    return ERROR_SUCCESS;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.open.find(reinterpret_cast<ULONG_PTR>(hKey));
  if (it == t.open.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY AddHandle(Store* store, KeyId id, REGSAM access) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // Values are not reused soon, so a stale handle fails instead of reaching another key.
  ULONG_PTR value = t.next;
  t.next += 4;
  // Starting again here keeps the counter from running into the predefined handles, which begin at
  // 0x80000000.
  if (t.next >= 0x7FFFFFF0u) t.next = 0x1000;
  // After such a restart a number may still belong to an open key and is stepped over.
  while (t.open.count(value)) {
    value = t.next;
    t.next += 4;
  }
  t.open.emplace(value, OpenKey{store, id, {}, access});
  return reinterpret_cast<HKEY>(value);
}

LONG CloseHandleOf(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS)
    return ERROR_SUCCESS;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // erase reports how many entries went, so closing a handle twice gives ERROR_INVALID_HANDLE the
  // second time.
  return t.open.erase(reinterpret_cast<ULONG_PTR>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace registry
