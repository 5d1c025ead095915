// The process's open registry keys: each HKEY names one key of one store and the access rights
// it was opened with. Predefined keys resolve to the top key of a store or to a path below it;
// HKEY_USERS resolves to the list of account stores, which no store holds.
#pragma once

#include <string>
#include <vector>

#include "registry/registry.h"
#include "store.h"

namespace registry {

struct OpenKey {
  Store* store = nullptr;                // none for the list of account stores (HKEY_USERS)
  KeyId id = 0;                          // the key, when known
  std::vector<std::u16string> prefix;    // a path below id still to be followed (HKEY_CLASSES_ROOT)
  REGSAM access = 0;
};

// Access rights after generic rights are mapped and the view flags dropped.
REGSAM NormalizeAccess(REGSAM sam);
// The rights that change the registry.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// Whether the rights include any that changes the registry.
bool WantsWrite(REGSAM sam);

// Resolves a handle; ERROR_INVALID_HANDLE for one that is not open.
LONG ResolveHandle(HKEY hKey, OpenKey* out);
HKEY AddHandle(Store* store, KeyId id, REGSAM access);
// Whether the key is the list of account stores (HKEY_USERS itself).
inline bool IsUserList(const OpenKey& key) { return key.store == nullptr; }
LONG CloseHandleOf(HKEY hKey);

}  // namespace registry
