// Profile administration: IProfAdmin, IMsgServiceAdmin and profile sections. The one message
// service offered is "MSEMS"; configuring it resolves the unresolved server and mailbox against
// the embedded store and records the home server and user in the global profile section.
#include <algorithm>
#include <random>

#include "entryid.h"
#include "mapi/util.h"
#include "objects.h"
#include "profile_storage.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {

// Relative to HKEY_CURRENT_USER. Path() appends a backslash and the profile name, and List() reads
// the profile names straight from this key's subkeys, so nothing but profiles may be kept directly
// under it.
const char16_t kProfilesKey[] = u"Software\\TARVIX\\Veltrane\\MAPI\\Profiles";

// Turns a registry status into the MAPI result that callers of the storage see.
// ERROR_ALREADY_EXISTS shares MAPI_E_NO_ACCESS with a refused open, the same result Create and
// Rename give for a name that is taken. Codes without a case of their own become
// MAPI_E_CALL_FAILED.
HRESULT FromRegistry(LSTATUS st) {
  switch (st) {
    case ERROR_SUCCESS: return S_OK;
    case ERROR_FILE_NOT_FOUND: return MAPI_E_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS: return MAPI_E_NO_ACCESS;
    // The account has no registry store of its own.
    case ERROR_CANTOPEN: return HRESULT_FROM_WIN32(ERROR_CANTOPEN);
    default: return MAPI_E_CALL_FAILED;
  }
}

// Closes its handle when it leaves scope, so the early returns below need no cleanup. A Key is
// meant to be filled once through &h: a copy would close the same handle twice, and filling it
// again would lose the first handle.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Writes two upper-case digits per byte, high half first, so the byte 0x3A becomes "3A". Service
// and section key names and the value names of properties are made this way; BytesOfHex is the
// inverse.
std::u16string HexOf(const std::string& bytes) {
  static const char16_t* digits = u"0123456789ABCDEF";
  std::u16string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts digits of either case, so "3a" gives 3 * 16 + 10 = 58, the byte 0x3A. An odd length or a
// foreign character gives false, and *out may then hold the pairs decoded before it. An empty
// string gives true with no bytes, so a caller that needs a certain length must check it.
bool BytesOfHex(const std::u16string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  auto val = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Collects the names before the caller does anything with them, because the enumeration goes by
// index and adding or deleting subkeys meanwhile would shift it.
std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    // Set again on each pass: the call takes the buffer's size in characters here, terminator
    // included, and overwrites it with the length of the name without the terminator.
    DWORD cch = REG_MAX_KEY_NAME + 1;
    // Running out of subkeys is reported as an error code too, so any failure ends the list and
    // the names found so far are returned.
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

// Asks for the size first and then for the data. A missing value and one that is not REG_SZ both
// give an empty string, so callers can't tell them from a value that is empty.
std::u16string StringValue(HKEY key, const char16_t* name) {
  DWORD type = 0, cb = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_SZ) return {};
  // cb counts bytes and includes a stored terminator: "MSEMS" comes back as 12 bytes, which makes
  // 6 characters here, and the trailing null is taken off below.
  std::u16string s(cb / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(s.data()), &cb) != ERROR_SUCCESS) return {};
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// The size is in bytes and must cover the terminating null, as REG_SZ requires; "MSEMS" is written
// as (5 + 1) * 2 = 12 bytes.
LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * 2));
}

// A profile name is one key name: no separators, no empty name, within the key-name limit.
bool ValidName(const std::u16string& name) {
  // A backslash would make the registry take the name as a path, so the key would land below some
  // other profile instead of beside it.
  return !name.empty() && name.size() <= REG_MAX_KEY_NAME && name.find(u'\\') == std::u16string::npos;
}

// Keeps no state in memory: each call opens its keys by name and closes them on return. That way a
// change made by another process of the account is seen by the next call.
class RegistryProfiles final : public ProfileStorage {
 public:
  // False also when the key is there but can't be opened for reading, since any result other than
  // S_OK counts as absent.
  bool Exists(const std::u16string& profile) override {
    Key k;
    return ValidName(profile) && Open(profile, KEY_READ, &k) == S_OK;
  }
  std::vector<std::u16string> List() override {
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return {};
    return SubkeyNames(k.h);
  }
  HRESULT Create(const std::u16string& profile) override {
    if (!ValidName(profile)) return MAPI_E_INVALID_PARAMETER;
    Key k;
    DWORD disposition = 0;
    HRESULT hr = FromRegistry(RegCreateKeyExW(HKEY_CURRENT_USER, Path(profile).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                              nullptr, &k.h, &disposition));
    if (FAILED(hr)) return hr;
    // RegCreateKeyExW succeeds on a key that already exists and just opens it, so the disposition
    // is what tells a new profile from a name that is taken. The existing profile is left as it
    // was.
    return disposition == REG_CREATED_NEW_KEY ? S_OK : MAPI_E_NO_ACCESS;
  }
  HRESULT Delete(const std::u16string& profile) override {
    if (!ValidName(profile)) return MAPI_E_NOT_FOUND;
    if (!Exists(profile)) return MAPI_E_NOT_FOUND;
    HRESULT hr = FromRegistry(RegDeleteTreeW(HKEY_CURRENT_USER, Path(profile).c_str()));
    if (FAILED(hr)) return hr;
    // The tree's top key goes too, whether or not RegDeleteTreeW took it.
    LSTATUS st = RegDeleteKeyW(HKEY_CURRENT_USER, Path(profile).c_str());
    return st == ERROR_FILE_NOT_FOUND ? S_OK : FromRegistry(st);
  }
  HRESULT Rename(const std::u16string& from, const std::u16string& to) override {
    if (!ValidName(from) || !Exists(from)) return MAPI_E_NOT_FOUND;
    if (!ValidName(to)) return MAPI_E_INVALID_PARAMETER;
    // Registry key names ignore case, so when "Work" is renamed to "WORK" the target appears to
    // exist already. The comparison lets such a change of case through while still refusing the
    // name of another profile.
    if (Exists(to) && !win32::EqualsNoCase(from, to)) return MAPI_E_NO_ACCESS;
    // One change in the registry: the profile is under one name or the other, never lost.
    return FromRegistry(RegRenameKey(HKEY_CURRENT_USER, Path(from).c_str(), to.c_str()));
  }
  std::vector<ServiceInfo> Services(const std::u16string& profile) override {
    std::vector<ServiceInfo> out;
    Key k, svcs;
    if (!ValidName(profile) || Open(profile, KEY_READ, &k) != S_OK) return out;
    if (RegOpenKeyExW(k.h, u"Services", 0, KEY_READ, &svcs.h) != ERROR_SUCCESS) return out;
    for (auto& name : SubkeyNames(svcs.h)) {
      Key s;
      std::string uid;
      // A subkey whose name is not hex, or that can't be opened, is skipped rather than failing
      // the whole list.
      if (!BytesOfHex(name, &uid) || RegOpenKeyExW(svcs.h, name.c_str(), 0, KEY_READ, &s.h) != ERROR_SUCCESS) continue;
      out.push_back({uid, StringValue(s.h, u"Service"), StringValue(s.h, u"DisplayName")});
    }
    return out;
  }
  // The profile must exist already: Open does not create it, and a missing one gives
  // MAPI_E_NOT_FOUND. The uid becomes the key name, so adding a uid that is already there
  // overwrites the names of that service.
  HRESULT AddService(const std::u16string& profile, const ServiceInfo& service) override {
    Key k, s;
    HRESULT hr = Open(profile, KEY_ALL_ACCESS, &k);
    if (FAILED(hr)) return hr;
    std::u16string sub = u"Services\\" + HexOf(service.uid);
    if (FAILED(hr = FromRegistry(RegCreateKeyExW(k.h, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s.h, nullptr))))
      return hr;
    if (FAILED(hr = FromRegistry(SetString(s.h, u"Service", service.name)))) return hr;
    return FromRegistry(SetString(s.h, u"DisplayName", service.display_name));
  }
  HRESULT DeleteService(const std::u16string& profile, const std::string& uid) override {
    Key k;
    HRESULT hr = Open(profile, KEY_ALL_ACCESS, &k);
    if (FAILED(hr)) return hr;
    std::u16string svc = u"Services\\" + HexOf(uid), sec = u"Sections\\" + HexOf(uid);
    // The result of the call is decided here, and an unknown uid ends it with MAPI_E_NOT_FOUND.
    // The results for the section are not looked at, because a service that was never configured
    // has no section to delete.
    if (FAILED(hr = FromRegistry(RegDeleteTreeW(k.h, svc.c_str())))) return hr;
    RegDeleteKeyW(k.h, svc.c_str());
    RegDeleteTreeW(k.h, sec.c_str());
    RegDeleteKeyW(k.h, sec.c_str());
    return S_OK;
  }
  // Rebuilds the properties from the binary values that WriteSection stores. A missing profile or
  // section gives an empty map, not an error, so callers can start a new section from the result.
  PropMap ReadSection(const std::u16string& profile, const std::string& uid) override {
    PropMap props;
    Key k, s;
    if (!ValidName(profile) || Open(profile, KEY_READ, &k) != S_OK) return props;
    std::u16string sub = u"Sections\\" + HexOf(uid);
    if (RegOpenKeyExW(k.h, sub.c_str(), 0, KEY_READ, &s.h) != ERROR_SUCCESS) return props;
    for (DWORD i = 0;; ++i) {
      WCHAR name[32];
      DWORD cch = 32, type = 0, cb = 0;
      if (RegEnumValueW(s.h, i, name, &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
      std::string tag_bytes;
      // A property's value is named by its 4-byte tag, which is 8 hex digits; values of another
      // type or with another kind of name are passed over.
      if (type != REG_BINARY || !BytesOfHex(std::u16string(name, cch), &tag_bytes) || tag_bytes.size() != 4) continue;
      StoredProp p;
      // The name holds the tag with its highest byte first: "3001001F" gives the bytes 30 01 00 1F
      // and so the tag 0x3001001F. Each byte goes through unsigned char because a plain char of
      // 0x80 or more may be negative and would then set all the higher bits of the tag.
      p.tag = (static_cast<ULONG>(static_cast<unsigned char>(tag_bytes[0])) << 24) |
              (static_cast<ULONG>(static_cast<unsigned char>(tag_bytes[1])) << 16) |
              (static_cast<ULONG>(static_cast<unsigned char>(tag_bytes[2])) << 8) |
              static_cast<ULONG>(static_cast<unsigned char>(tag_bytes[3]));
      p.data.resize(cb);
      DWORD cb2 = cb;
      if (RegQueryValueExW(s.h, std::u16string(name, cch).c_str(), nullptr, &type,
                           reinterpret_cast<LPBYTE>(p.data.data()), &cb2) != ERROR_SUCCESS)
        continue;
      p.data.resize(cb2);
      Put(props, std::move(p));
    }
    return props;
  }
  // Replaces the whole section with props. A caller that means to change a few values must read
  // the section, merge its changes and pass the complete map, as ProfSectObj::WriteProps and
  // ConfigureMsgService do.
  HRESULT WriteSection(const std::u16string& profile, const std::string& uid, const PropMap& props) override {
    Key k, s;
    HRESULT hr = Open(profile, KEY_ALL_ACCESS, &k);
    if (FAILED(hr)) return hr;
    std::u16string sub = u"Sections\\" + HexOf(uid);
    // Clears the old values first; without this, a property that is no longer in props would stay
    // in the registry and come back with the next ReadSection. The result is ignored because a
    // section that is written for the first time has nothing to delete.
    RegDeleteTreeW(k.h, sub.c_str());
    if (FAILED(hr = FromRegistry(RegCreateKeyExW(k.h, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s.h, nullptr))))
      return hr;
    for (auto& [id, p] : props) {
      // The full tag is stored, not just the property id the map is keyed by, so the property's
      // type survives in the value's name. The order of the bytes must match the way ReadSection
      // puts them together.
      std::string tag{static_cast<char>(p.tag >> 24), static_cast<char>(p.tag >> 16), static_cast<char>(p.tag >> 8),
                      static_cast<char>(p.tag)};
      if (FAILED(hr = FromRegistry(RegSetValueExW(s.h, HexOf(tag).c_str(), 0, REG_BINARY,
                                                  reinterpret_cast<const BYTE*>(p.data.data()),
                                                  static_cast<DWORD>(p.data.size())))))
        return hr;
    }
    return S_OK;
  }

 private:
  static std::u16string Path(const std::u16string& profile) { return std::u16string(kProfilesKey) + u"\\" + profile; }
  // Expects a name that has passed ValidName or is known to belong to a profile; it does no check
  // of its own. It opens existing keys only, so a missing profile gives MAPI_E_NOT_FOUND.
  static HRESULT Open(const std::u16string& profile, REGSAM sam, Key* k) {
    return FromRegistry(RegOpenKeyExW(HKEY_CURRENT_USER, Path(profile).c_str(), 0, sam, &k->h));
  }
};

// Copies all 16 bytes with an explicit length, since a uid may contain zero bytes that would
// otherwise end the string early.
std::string UidOf(LPMAPIUID uid) { return std::string(reinterpret_cast<const char*>(uid->ab), 16); }
std::string GlobalUid() { return std::string(reinterpret_cast<const char*>(kGlobalProfileSectionGuid.ab), 16); }

std::string NewUid() {
  std::random_device rd;
  std::string uid(16, '\0');
  for (auto& c : uid) c = static_cast<char>(rd() & 0xFF);
  return uid;
}

// A profile section: values are written as they are set.
class ProfSectObj final : public PropImpl<IProfSect> {
 public:
  ProfSectObj(std::shared_ptr<Store> store, std::u16string profile, std::string uid, bool writable)
      : PropImpl(std::move(store), "IProfSect"), profile_(std::move(profile)), uid_(std::move(uid)),
        writable_(writable) {}
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The three interfaces lie on one line of inheritance, so the same pointer serves for each of
    // them. The reference added here belongs to the caller.
    if (riid == IID_IUnknown || riid == IID_IProfSect || riid == IID_IMAPIProp) {
      *ppv = static_cast<IProfSect*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 protected:
  // The object remembers its profile by name and holds no key open, so after the profile is
  // deleted or gets a different name this gives MAPI_E_NOT_FOUND.
  HRESULT Usable() override { return Profiles().Exists(profile_) ? S_OK : MAPI_E_NOT_FOUND; }
  HRESULT ReadProps(PropMap* out) override {
    *out = Profiles().ReadSection(profile_, uid_);
    // Added to what is read and not stored: WriteProps starts from ReadSection instead of this
    // method, so the object type is not written into the registry.
    Put(*out, LongProp(PR_OBJECT_TYPE, MAPI_PROFSECT));
    return S_OK;
  }
  // Reads the stored section, applies the changes and writes it back whole. Deletions come after
  // the new values, so a property named in both ends up deleted.
  HRESULT WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) override {
    if (!writable_) return MAPI_E_NO_ACCESS;
    PropMap props = Profiles().ReadSection(profile_, uid_);
    for (auto& p : set) Put(props, p);
    // The map is keyed by property id, so a property is removed whatever type the given tag
    // carries.
    for (ULONG t : del) props.erase(PROP_ID(t));
    return Profiles().WriteSection(profile_, uid_, props);
  }

 private:
  std::u16string profile_;
  std::string uid_;
  bool writable_;
};

}  // namespace

ProfileStorage& Profiles() {
  // One instance for the whole process, made on the first call; C++ guarantees that this happens
  // once even when several threads arrive together.
  static RegistryProfiles profiles;
  return profiles;
}

// ---- IProfAdmin

HRESULT ProfAdminObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IProfAdmin) {
    *ppv = static_cast<IProfAdmin*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ProfAdminObj::GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

HRESULT ProfAdminObj::GetProfileTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT("IProfAdmin", GetProfileTable);
  QV_LOCK(store_);
  auto store = store_;
  // Runs when the table is first read, not here, so the table shows the profiles that exist at
  // that moment. It captures by value because the table may outlive this administration object.
  RowSource source = [store](std::vector<PropMap>* rows) -> HRESULT {
    for (auto& name : Profiles().List()) {
      PropMap row;
      Put(row, StringProp(PR_DISPLAY_NAME_W, name));
      Put(row, BoolProp(PR_DEFAULT_PROFILE, false));
      rows->push_back(std::move(row));
    }
    return S_OK;
  };
  return fault_.result(TableObj::Create(store_, std::move(source), {PR_DISPLAY_NAME_W, PR_DEFAULT_PROFILE}, lppTable));
}

HRESULT ProfAdminObj::CreateProfile(LPTSTR lpszProfileName, LPTSTR, ULONG_PTR, ULONG ulFlags) {
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  if (name.empty()) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IProfAdmin", CreateProfile);
  QV_LOCK(store_);
  HRESULT hr = Profiles().Create(name);
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) {
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  QV_FAULT("IProfAdmin", DeleteProfile);
  QV_LOCK(store_);
  HRESULT hr = Profiles().Delete(name);
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::RenameProfile(LPTSTR lpszOldProfileName, LPTSTR, LPTSTR lpszNewProfileName, ULONG_PTR,
                                    ULONG ulFlags) {
  std::u16string from = TextArg(lpszOldProfileName, ulFlags);
  std::u16string to = TextArg(lpszNewProfileName, ulFlags);
  if (to.empty()) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IProfAdmin", RenameProfile);
  QV_LOCK(store_);
  HRESULT hr = Profiles().Rename(from, to);
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::AdminServices(LPTSTR lpszProfileName, LPTSTR, ULONG_PTR, ULONG ulFlags,
                                    LPSERVICEADMIN* lppServiceAdmin) {
  if (!lppServiceAdmin) return MAPI_E_INVALID_PARAMETER;
  *lppServiceAdmin = nullptr;
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  QV_FAULT("IProfAdmin", AdminServices);
  QV_LOCK(store_);
  // Checked now so that a wrong name fails here. The new object keeps just the name, and its
  // methods go back to the registry, so a profile deleted later is noticed by them.
  if (!Profiles().Exists(name)) return MAPI_E_NOT_FOUND;
  *lppServiceAdmin = new ServiceAdminObj(store_, name);
  return fault_.result(S_OK);
}

// ---- IMsgServiceAdmin

HRESULT ServiceAdminObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMsgServiceAdmin) {
    *ppv = static_cast<IMsgServiceAdmin*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ServiceAdminObj::GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

HRESULT ServiceAdminObj::GetMsgServiceTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT("IMsgServiceAdmin", GetMsgServiceTable);
  QV_LOCK(store_);
  if (!Profiles().Exists(profile_)) return MAPI_E_NOT_FOUND;
  auto store = store_;
  std::u16string profile = profile_;
  // If the profile is deleted before the table is first read, Services() returns nothing and the
  // table is empty rather than failing. Row ids count from 0 in the order in which the services
  // are listed; they are in the rows but not among the default columns.
  RowSource source = [store, profile](std::vector<PropMap>* rows) -> HRESULT {
    LONG rowid = 0;
    for (auto& s : Profiles().Services(profile)) {
      PropMap row;
      Put(row, StringProp(PR_SERVICE_NAME_W, s.name));
      Put(row, BinaryProp(PR_SERVICE_UID, s.uid));
      Put(row, StringProp(PR_DISPLAY_NAME_W, s.display_name));
      Put(row, LongProp(PR_ROWID, rowid++));
      rows->push_back(std::move(row));
    }
    return S_OK;
  };
  return fault_.result(
      TableObj::Create(store_, std::move(source), {PR_SERVICE_NAME_W, PR_SERVICE_UID, PR_DISPLAY_NAME_W}, lppTable));
}

HRESULT ServiceAdminObj::CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR, ULONG ulFlags) {
  std::u16string service = TextArg(lpszService, ulFlags);
  std::u16string display = TextArg(lpszDisplayName, ulFlags);
  QV_FAULT("IMsgServiceAdmin", CreateMsgService);
  if (!win32::EqualsNoCase(service, u"MSEMS")) return MAPI_E_NOT_FOUND;
  QV_LOCK(store_);
  // The service name is matched without regard to case but stored in one spelling. The new uid is
  // not returned to the caller, who finds it as PR_SERVICE_UID in the service table.
  HRESULT hr = Profiles().AddService(profile_, {NewUid(), u"MSEMS", display.empty() ? u"Embedded mail store" : display});
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ServiceAdminObj::DeleteMsgService(LPMAPIUID lpUID) {
  if (!lpUID) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IMsgServiceAdmin", DeleteMsgService);
  QV_LOCK(store_);
  HRESULT hr = Profiles().DeleteService(profile_, UidOf(lpUID));
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

// Merges the given values into the service's section, resolves server and mailbox, and writes the
// section and then the global one. Nothing is written until the mailbox is resolved, so a call
// that fails before that leaves the stored profile unchanged and the given values are not kept.
HRESULT ServiceAdminObj::ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR, ULONG, ULONG cValues, LPSPropValue lpProps) {
  if (!lpUID || (cValues && !lpProps)) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IMsgServiceAdmin", ConfigureMsgService);
  QV_LOCK(store_);
  HRESULT hr = S_OK;
  ProfileStorage* profiles = &Profiles();
  std::string uid = UidOf(lpUID);
  bool found = false;
  // Looked up first because ReadSection gives an empty map for an unknown uid and WriteSection
  // would create a section for it.
  for (auto& s : profiles->Services(profile_)) found = found || s.uid == uid;
  if (!found) {
    return MAPI_E_NOT_FOUND;
  }
  // Starting from the stored section lets values from an earlier call count: a caller may pass
  // just a new mailbox name and keep the server it set before.
  PropMap section = profiles->ReadSection(profile_, uid);
  for (ULONG i = 0; i < cValues; ++i) {
    StoredProp sp;
    if (!EncodeProp(lpProps[i], &sp)) {
        return MAPI_E_BAD_VALUE;
    }
    Put(section, std::move(sp));
  }
  // Resolve the server and the mailbox as the Exchange service does when it is configured.
  std::u16string server = GetString(section, PR_PROFILE_UNRESOLVED_SERVER);
  std::u16string mailbox = GetString(section, PR_PROFILE_UNRESOLVED_NAME);
  if (server.empty() || mailbox.empty()) {
    return MAPI_E_UNCONFIGURED;
  }
  // A single leading "=" is taken off before the lookup, so "=alice" is searched as "alice".
  if (mailbox[0] == u'=') mailbox.erase(0, 1);
  Node* srv = store_->FindServer(server);
  if (!srv) {
    return MAPI_E_NOT_FOUND;
  }
  if (srv->role != 0) {
    return MAPI_E_NETWORK_ERROR;
  }
  // The server's mailboxes whose account, user name or SMTP address is that name, each once.
  std::vector<Node*> matches;
  for (Store::MailboxName by : {Store::kAccount, Store::kUser, Store::kSmtp})
    for (Node* m : store_->MailboxesNamed(by, mailbox))
      if (m->parent == srv->id && std::find(matches.begin(), matches.end(), m) == matches.end()) matches.push_back(m);
  if (matches.size() != 1) {
    return matches.empty() ? MAPI_E_NOT_FOUND : MAPI_E_AMBIGUOUS_RECIP;
  }
  std::u16string home = win32::FromUtf8(srv->key);
  // Whichever name matched, the mailbox's SMTP address is what gets recorded as the user.
  std::u16string user = GetString(matches[0]->props, PR_SMTP_ADDRESS_W);
  Put(section, StringProp(PR_PROFILE_HOME_SERVER, home));
  Put(section, StringProp(PR_PROFILE_USER, user));
  hr = profiles->WriteSection(profile_, uid, section);
  PropMap global = profiles->ReadSection(profile_, GlobalUid());
  Put(global, StringProp(PR_PROFILE_HOME_SERVER, home));
  Put(global, StringProp(PR_PROFILE_USER, user));
  // Copied only when the service's section has it; otherwise the global section keeps the flags it
  // had.
  if (section.count(PROP_ID(PR_PROFILE_CONNECT_FLAGS))) Put(global, section[PROP_ID(PR_PROFILE_CONNECT_FLAGS)]);
  // Written only after the service's own section was stored, so the global section does not point
  // to a home server and user that the service failed to record.
  if (SUCCEEDED(hr)) hr = profiles->WriteSection(profile_, GlobalUid(), global);
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ServiceAdminObj::OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                            LPPROFSECT* lppProfSect) {
  if (!lpUID || !lppProfSect) return MAPI_E_INVALID_PARAMETER;
  *lppProfSect = nullptr;
  if (lpInterface && *lpInterface != IID_IProfSect && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT("IMsgServiceAdmin", OpenProfileSection);
  QV_LOCK(store_);
  // Only the profile has to exist. A uid without a section still opens: it reads as empty apart
  // from the object type, and the first write creates it. Without MAPI_MODIFY the object refuses
  // writes with MAPI_E_NO_ACCESS.
  if (!Profiles().Exists(profile_)) return MAPI_E_NOT_FOUND;
  *lppProfSect = new ProfSectObj(store_, profile_, UidOf(lpUID), (ulFlags & MAPI_MODIFY) != 0);
  return fault_.result(S_OK);
}

}  // namespace mapi::detail
