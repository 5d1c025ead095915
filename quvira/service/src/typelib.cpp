// The type library's registry keys.
#include "service/typelib.h"

#include <cstring>
#include <string>

#include "com/combase.h"
#include "quvira.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/module.h"

namespace {

// Writes and deletes the registry keys that describe the type library under HKEY_CLASSES_ROOT,
// taking names, ids and version from the static descriptors. Registration writes the versioned
// TypeLib key and its subkeys, then one Interface key for each listed interface that has a
// descriptor; a single status runs through the writes, so the first failure stops the rest.
// Unregistration deletes the Interface keys, then the version's key, and the library's own key
// once no version is left. Both sides build the same paths, so a change to a path in one must be
// made in the other.
std::u16string GuidText(const GUID& guid) {
  WCHAR buf[40] = {};
  StringFromGUID2(guid, buf, 40);
  return buf;
}

// Each byte becomes one UTF-16 unit. The cast to unsigned char keeps bytes above 0x7F from being
// sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9. Null gives an empty string.
std::u16string Widen(const char* sz) {
  std::u16string s;
  for (; sz && *sz; ++sz) s.push_back(static_cast<unsigned char>(*sz));
  return s;
}

// A null szName sets the key's default value.
LSTATUS SetText(HKEY hRoot, const std::u16string& strKey, const WCHAR* szName, const std::u16string& strValue) {
  HKEY hKey = nullptr;
  LSTATUS st = RegCreateKeyExW(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
  if (st != ERROR_SUCCESS) return st;
  // The size is in bytes and counts the terminator: "1.0" is stored as (3 + 1) * 2 = 8 bytes.
  st = RegSetValueExW(hKey, szName, 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()),
                      static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(hKey);
  return st;
}

const com::InterfaceDesc* FindInterface(const char* szName) {
  for (unsigned i = 0; i < InterfaceDescCount_quvira; ++i)
    if (std::strcmp(InterfaceDescs_quvira[i]->name, szName) == 0) return InterfaceDescs_quvira[i];
  return nullptr;
}

// The library's interfaces, dispinterfaces included.
template <class F>
void ForEachLibraryInterface(F&& f) {
  const com::LibraryDesc& lib = LibraryDesc_QUVIRALib;
  for (unsigned i = 0; i < lib.itemCount; ++i) {
    const com::LibraryItemDesc& item = lib.items[i];
    if (item.kind != com::LibraryItemKind::Interface && item.kind != com::LibraryItemKind::Dispinterface) continue;
    // An item is matched to its descriptor by exact name; one without a descriptor is passed over
    // silently.
    if (const com::InterfaceDesc* desc = FindInterface(item.name)) f(*desc);
  }
}

std::u16string Version() {
  const com::LibraryDesc& lib = LibraryDesc_QUVIRALib;
  return Widen((std::to_string(lib.versionMajor) + "." + std::to_string(lib.versionMinor)).c_str());
}

}  // namespace

HRESULT RegisterQuviraTypeLib() {
  const com::LibraryDesc& lib = LibraryDesc_QUVIRALib;
  const std::u16string strLib = u"TypeLib\\" + GuidText(*lib.libid) + u"\\" + Version();
  WCHAR szPath[261] = {};
  GetModuleFileNameW(nullptr, szPath, 260);
  std::u16string strDir = szPath;
  // Cuts the program's name off its path: "/opt/x/quvira" gives "/opt/x", and a path without a
  // slash gives an empty string.
  strDir.erase(strDir.find_last_of(u'/') == std::u16string::npos ? 0 : strDir.find_last_of(u'/'));

  LSTATUS st = SetText(HKEY_CLASSES_ROOT, strLib, nullptr, Widen(lib.helpString));
  if (st == ERROR_SUCCESS) st = SetText(HKEY_CLASSES_ROOT, strLib + u"\\0\\win32", nullptr, szPath);
  if (st == ERROR_SUCCESS) st = SetText(HKEY_CLASSES_ROOT, strLib + u"\\FLAGS", nullptr, u"0");
  if (st == ERROR_SUCCESS) st = SetText(HKEY_CLASSES_ROOT, strLib + u"\\HELPDIR", nullptr, strDir);
  ForEachLibraryInterface([&](const com::InterfaceDesc& desc) {
    // The walk over the interfaces cannot be broken off from here, so after a failure the
    // remaining calls do nothing and st keeps the first error.
    if (st != ERROR_SUCCESS) return;
    const std::u16string strItf = u"Interface\\" + GuidText(*desc.iid);
    st = SetText(HKEY_CLASSES_ROOT, strItf, nullptr, Widen(desc.name));
    if (st == ERROR_SUCCESS) st = SetText(HKEY_CLASSES_ROOT, strItf + u"\\TypeLib", nullptr, GuidText(*lib.libid));
    if (st == ERROR_SUCCESS) st = SetText(HKEY_CLASSES_ROOT, strItf + u"\\TypeLib", u"Version", Version());
  });
  return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

HRESULT UnregisterQuviraTypeLib() {
  const com::LibraryDesc& lib = LibraryDesc_QUVIRALib;
  ForEachLibraryInterface([&](const com::InterfaceDesc& desc) {
    // Results of the deletes are not looked at, so keys that are already gone do not make
    // unregistration fail.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"Interface\\" + GuidText(*desc.iid)).c_str());
  });
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"TypeLib\\" + GuidText(*lib.libid) + u"\\" + Version()).c_str());
  HKEY hKey = nullptr;
  // The library's own key goes with its last version.
  const std::u16string strLibKey = u"TypeLib\\" + GuidText(*lib.libid);
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, strLibKey.c_str(), 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
    WCHAR name[64];
    DWORD cch = 64;
    // Asking for subkey 0 is enough: if there is one, another version is still registered and the
    // library's key must stay.
    const bool bEmpty = RegEnumKeyExW(hKey, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS;
    RegCloseKey(hKey);
    if (bEmpty) RegDeleteTreeW(HKEY_CLASSES_ROOT, strLibKey.c_str());
  }
  return S_OK;
}
