// The registry: a tree of keys with typed values, shared by every process of the machine.
// Keys are opened through HKEY handles that carry their access rights; key and value names keep
// the case first given and compare without regard to case. Values keep exactly the bytes given.
// The machine's keys are one database file under the platform root
// (win32::PlatformPath("registry.db")), which every account reads and only its owner (root)
// changes. Each local account may have a store of its own, <root>/users/<account>/registry.db,
// owned by the account and open to it alone (0700 folder, 0600 files): HKEY_CURRENT_USER of its
// processes, and HKEY_USERS\<account> for root. Root makes them (CreateUserStore).
// Subkeys and values enumerate in name order, case ignored (the order RegEnumKeyExW and
// RegEnumValueW give is stable while the key does not change).
#pragma once

#include <sys/types.h>

#include "win32/errors.h"
#include "win32/file.h"
#include "win32/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// Predefined keys. HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes. HKEY_CURRENT_USER is
// the store of the account the process runs as (its effective uid); an account without one gets
// ERROR_CANTOPEN, except root, whose own store is made on first use. HKEY_USERS lists the
// accounts that have a store folder; HKEY_USERS\<account> is that account's store, which root and
// the account itself may open (another account gets ERROR_ACCESS_DENIED, an unknown account name
// ERROR_FILE_NOT_FOUND). HKEY_USERS itself holds no values and cannot be changed.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003u))))

// Standard and generic access rights (the generic ones are shared with the file functions).
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define MAXIMUM_ALLOWED 0x02000000u
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif

// Key access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                        \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                        \
   ~SYNCHRONIZE)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Options and dispositions of RegCreateKeyExW.
#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_OPTION_CREATE_LINK 0x00000002u
#define REG_OPTION_BACKUP_RESTORE 0x00000004u
#define REG_OPTION_OPEN_LINK 0x00000008u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Longest key name component and value name, in characters (without the terminator).
#define REG_MAX_KEY_NAME 255
#define REG_MAX_VALUE_NAME 16383

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Opens or creates lpSubKey and every missing key above it, in one change.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
// A null or empty lpValueName names the key's default value. The data is returned exactly as stored:
// strings are not terminated unless they were stored with their terminator.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes lpSubKey with everything below it; with a null lpSubKey, everything below hKey.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Renames lpSubKeyName (a path below hKey; null or empty for hKey's own key) to lpNewKeyName, one
// name, keeping everything below it, in one change. ERROR_ALREADY_EXISTS when a sibling holds the
// new name (a change of letter case only is a rename); a store's top key cannot be renamed.
LSTATUS RegRenameKey(HKEY hKey, LPCWSTR lpSubKeyName, LPCWSTR lpNewKeyName);
LSTATUS RegCloseKey(HKEY hKey);

namespace registry {
// Makes the registry store of the local account with this uid when it has none: its folder
// <root>/users/<account> (owned by the account, 0700) and database (0600). Only root may call it
// (ERROR_ACCESS_DENIED otherwise); an unknown uid gives ERROR_NO_SUCH_USER, and a folder of that
// name owned by another uid (an account removed and its name given again) ERROR_ALREADY_EXISTS.
// ERROR_SUCCESS also when the store exists. Called by the set-up, by the service control manager
// before it starts a service under an account, and by the administrator.
LONG CreateUserStore(uid_t uid);
}  // namespace registry
