// The handle table of open registry keys.
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace registry {

namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, OpenKey> open;
  ULONG_PTR next = 0x1000;
};

Table& TheTable() {
  static Table* table = new Table();  // never destroyed: keys may be closed during exit
  return *table;
}

}  // namespace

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
    *out = OpenKey{kMachineRoot, {}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_CLASSES_ROOT) {
    *out = OpenKey{kMachineRoot, {u"Software", u"Classes"}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.open.find(reinterpret_cast<ULONG_PTR>(hKey));
  if (it == t.open.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY AddHandle(KeyId id, REGSAM access) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // Values are not reused soon, so a stale handle fails instead of reaching another key.
  ULONG_PTR value = t.next;
  t.next += 4;
  if (t.next >= 0x7FFFFFF0u) t.next = 0x1000;
  while (t.open.count(value)) {
    value = t.next;
    t.next += 4;
  }
  t.open.emplace(value, OpenKey{id, {}, access});
  return reinterpret_cast<HKEY>(value);
}

LONG CloseHandleOf(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  return t.open.erase(reinterpret_cast<ULONG_PTR>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace registry
