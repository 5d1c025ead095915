// The service database in the registry.
#include "service_db.h"

#include <cstring>

#include "registry/registry.h"
#include "win32/strings.h"

namespace veltraned {

namespace {

constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// Owns one registry key and closes it when the scope ends, so the early returns below need no
// cleanup of their own. Use put() for one open per object: a second open would overwrite the first
// handle without closing it.
class Key {
 public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* put() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Asks for the size first, then fetches the bytes into a buffer of that size. The second resize
// keeps what the second call reported, in case the value shrank in between; a value that grew
// makes that call fail, and the result is false.
bool ReadRaw(HKEY key, const char16_t* name, DWORD* type, std::string* data) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
  data->resize(size);
  if (RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<LPBYTE>(data->data()), &size) != ERROR_SUCCESS)
    return false;
  data->resize(size);
  return true;
}

// Leaves out untouched when the value is absent or not a string, so a default already there
// stands. Trailing zeros are dropped, so a value stored with or without its terminator reads the
// same.
bool ReadString(HKEY key, const char16_t* name, std::u16string* out) {
  DWORD type = 0;
  std::string data;
  if (!ReadRaw(key, name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  out->assign(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
  while (!out->empty() && out->back() == 0) out->pop_back();
  return true;
}

bool ReadDword(HKEY key, const char16_t* name, DWORD* out) {
  DWORD type = 0;
  std::string data;
  if (!ReadRaw(key, name, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
  std::memcpy(out, data.data(), 4);
  return true;
}

// Cuts the value at each zero and stops at the first empty name, which marks the end: "A\0B\0\0"
// gives A and B. If the end marks are missing, the remaining characters become the last name.
std::vector<std::u16string> ReadMulti(HKEY key, const char16_t* name) {
  std::vector<std::u16string> out;
  DWORD type = 0;
  std::string data;
  if (!ReadRaw(key, name, &type, &data) || type != REG_MULTI_SZ) return out;
  std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(u'\0', pos);
    if (end == std::u16string::npos) end = all.size();
    if (end == pos) break;
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

LONG SetRaw(HKEY key, const char16_t* name, DWORD type, const void* data, size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

// The stored size is in bytes and counts the terminator: "ab" takes (2 + 1) * 2 = 6.
LONG SetString(HKEY key, const char16_t* name, const std::u16string& s, DWORD type = REG_SZ) {
  return SetRaw(key, name, type, s.c_str(), (s.size() + 1) * 2);
}

LONG SetDword(HKEY key, const char16_t* name, DWORD v) { return SetRaw(key, name, REG_DWORD, &v, 4); }

}  // namespace

bool ReadService(const std::u16string& name, ServiceConfig* out) {
  // A separator in the name would make the path below point at a nested key instead of a service's
  // own key.
  if (name.empty() || name.find_first_of(u"\\/") != std::u16string::npos) return false;
  Key key;
  std::u16string path = std::u16string(kServicesKey) + u"\\" + name;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  ServiceConfig c;
  // A key without a program is not a service (the event log keeps its sources here too).
  if (!ReadString(key.get(), u"ImagePath", &c.image_path)) return false;
  // The key's own spelling of the name.
  c.name = name;
  // Opening a key ignores case, so the caller's spelling may differ from the stored one. The
  // caller's stays only if the enumeration finds no match.
  for (auto& n : ServiceNames())
    if (win32::EqualsNoCase(n, name)) {
      c.name = n;
      break;
    }
  // The results are ignored on purpose: a missing or mistyped value leaves the default from
  // ServiceConfig.
  ReadDword(key.get(), u"Type", &c.type);
  ReadDword(key.get(), u"Start", &c.start);
  ReadDword(key.get(), u"ErrorControl", &c.error_control);
  ReadString(key.get(), u"Group", &c.group);
  c.dependencies = ReadMulti(key.get(), u"DependOnService");
  if (!ReadString(key.get(), u"ObjectName", &c.account) || c.account.empty()) c.account = u"LocalSystem";
  if (!ReadString(key.get(), u"DisplayName", &c.display_name)) c.display_name = c.name;
  c.has_description = ReadString(key.get(), u"Description", &c.description);
  DWORD flag = 0;
  c.marked_for_delete = ReadDword(key.get(), u"DeleteFlag", &flag) && flag != 0;
  // Failure actions: the reset period, the number of actions, then each action's type and delay.
  DWORD type = 0;
  std::string fa;
  if (ReadRaw(key.get(), u"FailureActions", &type, &fa) && type == REG_BINARY && fa.size() >= 8) {
    DWORD count = 0;
    std::memcpy(&c.reset_period, fa.data(), 4);
    std::memcpy(&count, fa.data() + 4, 4);
    // The stored count is not enough alone; each action must also lie wholly inside the data. With
    // 20 bytes and a count of 3, the first action ends at 16 and is read, the second would end at
    // 24 and ends the loop.
    for (DWORD i = 0; i < count && 8 + (i + 1) * 8 <= fa.size(); ++i) {
      std::uint32_t t = 0, d = 0;
      std::memcpy(&t, fa.data() + 8 + i * 8, 4);
      std::memcpy(&d, fa.data() + 12 + i * 8, 4);
      c.actions.push_back({static_cast<int>(t), d});
    }
  }
  c.has_reboot_msg = ReadString(key.get(), u"RebootMessage", &c.reboot_msg);
  c.has_command = ReadString(key.get(), u"FailureCommand", &c.command);
  *out = std::move(c);
  return true;
}

DWORD WriteService(const ServiceConfig& c) {
  Key key;
  std::u16string path = std::u16string(kServicesKey) + u"\\" + c.name;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  HKEY k = key.get();
  std::u16string deps;
  // Each name gets its own zero and the list one more, the form ReadMulti splits again. No
  // dependencies gives a single zero.
  for (auto& d : c.dependencies) deps += d + std::u16string(1, u'\0');
  deps += u'\0';
  // Same layout as ReadService parses: 8 bytes of header, then 8 per action, so two actions make
  // 24 bytes.
  std::string fa(8 + c.actions.size() * 8, '\0');
  DWORD count = static_cast<DWORD>(c.actions.size());
  std::memcpy(fa.data(), &c.reset_period, 4);
  std::memcpy(fa.data() + 4, &count, 4);
  for (size_t i = 0; i < c.actions.size(); ++i) {
    std::uint32_t t = static_cast<std::uint32_t>(c.actions[i].Type);
    std::memcpy(fa.data() + 8 + i * 8, &t, 4);
    std::memcpy(fa.data() + 12 + i * 8, &c.actions[i].Delay, 4);
  }
  // The writes run in the order listed, and a failed one neither stops the later ones nor undoes
  // the earlier. Deleting an optional value counts as 0, since it may not have been there.
  LONG results[] = {
      SetDword(k, u"Type", c.type),
      SetDword(k, u"Start", c.start),
      SetDword(k, u"ErrorControl", c.error_control),
      SetString(k, u"ImagePath", c.image_path, REG_EXPAND_SZ),
      SetString(k, u"Group", c.group),
      SetRaw(k, u"DependOnService", REG_MULTI_SZ, deps.data(), deps.size() * 2),
      SetString(k, u"ObjectName", c.account),
      SetString(k, u"DisplayName", c.display_name),
      c.has_description ? SetString(k, u"Description", c.description) : (RegDeleteValueW(k, u"Description"), 0),
      SetRaw(k, u"FailureActions", REG_BINARY, fa.data(), fa.size()),
      c.has_reboot_msg ? SetString(k, u"RebootMessage", c.reboot_msg) : (RegDeleteValueW(k, u"RebootMessage"), 0),
      c.has_command ? SetString(k, u"FailureCommand", c.command) : (RegDeleteValueW(k, u"FailureCommand"), 0),
      SetDword(k, u"DeleteFlag", c.marked_for_delete ? 1 : 0),
  };
  // The first failure in the order above is the one reported.
  for (LONG r : results)
    if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
  return 0;
}

DWORD RemoveService(const std::u16string& name) {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) return 0;
  LONG rc = RegDeleteTreeW(key.get(), name.c_str());
  // A key that is already gone counts as removed.
  return rc == ERROR_FILE_NOT_FOUND ? 0 : static_cast<DWORD>(rc);
}

std::vector<std::u16string> ServiceNames() {
  std::vector<std::u16string> out;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[REG_MAX_KEY_NAME + 1];
    // Reset on every turn, because the call replaces the buffer's capacity with the length of the
    // name it returned.
    DWORD n = REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

}  // namespace veltraned
