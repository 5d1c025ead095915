// The qvreg commands over the registry functions.
#include "regtool/commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "registry/registry.h"
#include "ascii_text.h"
#include "regtool/value_text.h"

namespace regtool {

namespace {

// Carries out one qvreg command line against the registry. RunCommand picks the command by the
// first word; each command sorts its arguments with ParseSwitches and turns key text into a root
// and a subkey with ParseKey before it touches the registry. A bad argument, or a registry code
// that Check refuses, is thrown as a UsageError and ends as one message and exit code 1. Query and
// Export go through a tree with Walk, key by key, while Copy first reads its whole source into
// memory with ReadTree. Open keys sit in a KeyHolder, so a throw closes them too.
const char kUsage[] =
    "Usage:\n"
    "  qvreg query  <key> [/v <name> | /ve] [/s]\n"
    "  qvreg add    <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]\n"
    "  qvreg delete <key> [/v <name> | /ve | /va] /f\n"
    "  qvreg export <key> [<file>] [/y]\n"
    "  qvreg copy   <key> <to key> [/f]\n"
    "Keys: HKLM\\..., HKCR\\..., HKCU\\... (the running account's own store) or HKU\\<account>\\...\n"
    "      (also HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS).\n"
    "Types: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY.\n";

// Thrown only inside this file, and caught by RunCommand: a message for the operator.
struct UsageError {
  std::string message;
};

// Since this never returns, callers may go on as if the tested condition held; ParseKey, for
// example, needs no return after its last else.
[[noreturn]] void Fail(std::string message) { throw UsageError{std::move(message)}; }

// A code without a text of its own keeps its number in the message, so the operator can still look
// it up.
std::string Describe(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return "the registry key or value does not exist";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_INVALID_PARAMETER:
      return "the key or value name is not valid";
    case ERROR_KEY_DELETED:
      return "the key was deleted meanwhile";
    case ERROR_CANTOPEN:
      return "the account has no registry store of its own (root makes one)";
    default:
      return "registry error " + std::to_string(rc);
  }
}

// The what text, often the key's full path, comes before the reason, as in "HKEY_LOCAL_MACHINE\A:
// access is denied".
void Check(LONG rc, const std::string& what) {
  if (rc != ERROR_SUCCESS) Fail(what + ": " + Describe(rc));
}

// Owns at most one key handle and closes it when the scope ends, also while a UsageError unwinds.
// put() hands out the raw slot without closing a handle already in it, so use a holder for one
// open only.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (m_h) RegCloseKey(m_h);
  }
  // A copy would close the same handle a second time.
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  HKEY* put() { return &m_h; }
  HKEY get() const { return m_h; }

 private:
  HKEY m_h = nullptr;
};

// root and sub go to the registry functions, display only to messages and output. The input
// "hklm\Software\" gives the sub "Software" and the display "HKEY_LOCAL_MACHINE\Software".
struct KeyArg {
  HKEY root = nullptr;
  std::u16string sub;    // below the root, without a trailing backslash
  std::string display;   // the full path as shown
};

KeyArg ParseKey(const std::string& text) {
  // This must come before the root name is cut off: with a leading backslash that name would be
  // empty, and the message would speak of an unknown root.
  if (text.rfind("\\\\", 0) == 0) Fail("remote registries are not supported: " + text);
  size_t cut = text.find('\\');
  // Without a backslash cut is npos and substr takes the whole text, so a bare "HKLM" names the
  // root itself, with an empty sub.
  std::string rootName = text.substr(0, cut);
  KeyArg key;
  std::string canonical;
  if (EqualsNoCase(rootName, "HKLM") || EqualsNoCase(rootName, "HKEY_LOCAL_MACHINE")) {
    key.root = HKEY_LOCAL_MACHINE;
    canonical = "HKEY_LOCAL_MACHINE";
  } else if (EqualsNoCase(rootName, "HKCR") || EqualsNoCase(rootName, "HKEY_CLASSES_ROOT")) {
    key.root = HKEY_CLASSES_ROOT;
    canonical = "HKEY_CLASSES_ROOT";
  } else if (EqualsNoCase(rootName, "HKCU") || EqualsNoCase(rootName, "HKEY_CURRENT_USER")) {
    key.root = HKEY_CURRENT_USER;
    canonical = "HKEY_CURRENT_USER";
  } else if (EqualsNoCase(rootName, "HKU") || EqualsNoCase(rootName, "HKEY_USERS")) {
    key.root = HKEY_USERS;
    canonical = "HKEY_USERS";
  } else {
    Fail("unknown or unsupported root key '" + rootName + "' (HKLM, HKCR, HKCU or HKU)");
  }
  std::string rest = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (!Utf8ToWide(rest, &key.sub)) Fail("the key name is not valid UTF-8 text");
  // The first test refuses "HKLM\A\\B". The second catches "HKLM\\A", whose first backslash was
  // already used up as the cut.
  if (rest.find("\\\\") != std::string::npos || (!rest.empty() && rest.front() == '\\'))
    Fail("the key name has an empty part: " + text);
  key.display = rest.empty() ? canonical : canonical + "\\" + rest;
  return key;
}

// Switches of a command: "/x" or "-x", case ignored. Those in withValue take the next argument.
struct Switches {
  std::vector<std::string> positional;
  // ParseSwitches refuses a switch given twice, so a name occurs here at most once.
  std::vector<std::pair<std::string, std::string>> given;  // lower-case name, value

  bool Has(const char* name) const {
    for (const auto& g : given)
      if (g.first == name) return true;
    return false;
  }
  // Gives an empty string for a switch that was not given. The commands build on this: with /ve,
  // Value("v") is empty, and the empty name is the default value. Use Has to tell a missing switch
  // from an empty value.
  std::string Value(const char* name) const {
    for (const auto& g : given)
      if (g.first == name) return g.second;
    return {};
  }
};

// Sorts the arguments from index from onwards; the commands pass 1 to skip their own name. A
// switch found in neither list is an error, so each command accepts only what it names.
Switches ParseSwitches(const std::vector<std::string>& args, size_t from, std::initializer_list<const char*> flags,
                       std::initializer_list<const char*> withValue) {
  Switches s;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A switch is "/" or "-" and a few letters; anything else (such as a file path) is an argument.
    bool letters = a.size() >= 2 && a.size() <= 4;
    // "/ve" passes, while "-5" stops at the digit and stays a positional argument.
    for (size_t k = 1; letters && k < a.size(); ++k)
      letters = (a[k] >= 'a' && a[k] <= 'z') || (a[k] >= 'A' && a[k] <= 'Z');
    if (!letters || (a[0] != '/' && a[0] != '-')) {
      s.positional.push_back(a);
      continue;
    }
    std::string name;
    for (char c : a.substr(1)) name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    bool known = false;
    for (const char* f : flags) {
      if (name == f) {
        // Value returns the first match, so a second one would be ignored without a word.
        if (s.Has(f)) Fail("switch " + a + " is given twice");
        s.given.emplace_back(name, std::string());
        known = true;
      }
    }
    for (const char* f : withValue) {
      if (name == f) {
        if (s.Has(f)) Fail("switch " + a + " is given twice");
        if (i + 1 >= args.size()) Fail("switch " + a + " needs a value");
        // The next argument is taken whatever it looks like: "/d /f" makes "/f" the data and does
        // not set the switch f. The increment keeps the loop from reading it again.
        s.given.emplace_back(name, args[++i]);
        known = true;
      }
    }
    if (!known) Fail("unknown switch " + a);
  }
  return s;
}

// One value as the registry holds it. The data stays in raw bytes, so Copy can write back even
// types that ParseValueData does not know.
struct Value {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Reads every value of the key by index until ERROR_NO_MORE_ITEMS; any other failure throws, so
// the caller never gets a partial list. The key must be open with the right to query values.
std::vector<Value> ReadValues(HKEY key) {
  std::vector<Value> values;
  // The name buffer has room for the longest name and its terminator, so only the data buffer has
  // to grow in the loop below.
  std::u16string name(REG_MAX_VALUE_NAME + 1, u'\0');
  for (DWORD i = 0;; ++i) {
    Value v;
    std::vector<BYTE> data(256);
    LONG rc;
    for (;;) {
      // Both counts are overwritten by the call, so they are set again for each try.
      DWORD cch = static_cast<DWORD>(name.size());
      DWORD size = static_cast<DWORD>(data.size());
      rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &v.type, data.data(), &size);
      // Asks for the same index again with a larger buffer. The size test keeps the loop from
      // going round forever when the call wants no more than it was given; the code then ends up
      // in Check.
      if (rc == ERROR_MORE_DATA && size > data.size()) {
        data.resize(size);
        continue;
      }
      if (rc == ERROR_SUCCESS) {
        v.name.assign(name.data(), cch);
        // Cuts the buffer down to what was stored: a 4-byte value leaves 4 of the 256 bytes.
        data.resize(size);
        v.data = std::move(data);
      }
      break;
    }
    if (rc == ERROR_NO_MORE_ITEMS) break;
    Check(rc, "reading the values");
    values.push_back(std::move(v));
  }
  return values;
}

std::vector<std::u16string> ReadSubkeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    // On the way in this is the buffer's size, on the way out the name's length without
    // terminator, so it must be set anew for each subkey.
    DWORD cch = REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    Check(rc, "reading the subkeys");
    names.emplace_back(name, cch);
  }
  return names;
}

// A root key has an empty sub, and a path below it must not begin with a backslash: "" and "A"
// give "A", "A" and "B" give "A\B".
std::u16string Join(const std::u16string& sub, const std::u16string& child) {
  return sub.empty() ? child : sub + u"\\" + child;
}

// sub may lie below key.sub, as in Walk and ReadTree; only the root is taken from key. display
// should name the key that sub means, since it is the text of the error.
void OpenKey(const KeyArg& key, const std::u16string& sub, REGSAM sam, KeyHolder* out, const std::string& display) {
  Check(RegOpenKeyExW(key.root, sub.c_str(), 0, sam, out->put()), display);
}

std::string ValueLine(const Value& v) {
  std::string name = v.name.empty() ? "(Default)" : WideToUtf8(v.name);
  return "    " + name + "    " + TypeName(v.type) + "    " + FormatValueData(v.type, v.data) + "\n";
}

// Visits the key and, when recursive, every key below it, parents before children, in name order.
template <class Visit>
void Walk(const KeyArg& key, bool recursive, Visit visit) {
  // A stack of keys still to visit, used in place of recursion. Its entries are paths, not
  // handles, so only one key is open at a time.
  std::vector<std::pair<std::u16string, std::string>> pending{{key.sub, key.display}};
  while (!pending.empty()) {
    auto [sub, display] = std::move(pending.back());
    pending.pop_back();
    KeyHolder h;
    OpenKey(key, sub, KEY_READ, &h, display);
    std::vector<std::u16string> children = ReadSubkeys(h.get());
    visit(h.get(), display, children);
    if (!recursive) continue;
    // The last entry is popped first, so children go in backwards. For A and B, B is pushed and
    // then A; A comes out next, and everything below A is visited before B.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.emplace_back(Join(sub, *it), display + "\\" + WideToUtf8(*it));
  }
}

int Query(const std::vector<std::string>& args, std::ostream& out) {
  Switches s = ParseSwitches(args, 1, {"ve", "s"}, {"v"});
  if (s.positional.size() != 1) Fail("query needs one key");
  if (s.Has("v") && s.Has("ve")) Fail("give /v or /ve, not both");
  KeyArg key = ParseKey(s.positional[0]);
  if (s.Has("v") || s.Has("ve")) {
    std::u16string name;
    if (!Utf8ToWide(s.Value("v"), &name)) Fail("the value name is not valid UTF-8 text");
    KeyHolder h;
    OpenKey(key, key.sub, KEY_READ, &h, key.display);
    Value v;
    v.name = name;
    DWORD size = 0;
    // With no buffer the call only reports the size, and a missing value already fails here.
    LONG rc = RegQueryValueExW(h.get(), name.c_str(), nullptr, &v.type, nullptr, &size);
    // The value may grow between the two calls. If 10 bytes were reported the buffer has 11;
    // should the value now need 20, the call returns ERROR_MORE_DATA with 20 in cb, and the next
    // turn tries with 21.
    while (rc == ERROR_SUCCESS) {
      // One byte more than needed keeps the buffer non-null for an empty value.
      v.data.resize(size + 1);
      DWORD cb = static_cast<DWORD>(v.data.size());
      rc = RegQueryValueExW(h.get(), name.c_str(), nullptr, &v.type, v.data.data(), &cb);
      if (rc == ERROR_MORE_DATA) {
        size = cb;
        rc = ERROR_SUCCESS;
        continue;
      }
      if (rc == ERROR_SUCCESS) v.data.resize(cb);
      break;
    }
    // Reached after a failure of either call as well as after success, so v is shown only when its
    // data is complete.
    Check(rc, key.display + (name.empty() ? " (default value)" : "\\" + s.Value("v")));
    out << "\n" << key.display << "\n" << ValueLine(v) << "\n";
    return 0;
  }
  bool recursive = s.Has("s");
  Walk(key, recursive, [&](HKEY h, const std::string& display, const std::vector<std::u16string>& children) {
    out << "\n" << display << "\n";
    for (const Value& v : ReadValues(h)) out << ValueLine(v);
    // Without /s the subkeys are listed by path only; with /s Walk visits them and each gets its
    // own heading.
    if (!recursive) {
      if (!children.empty()) out << "\n";
      for (const std::u16string& c : children) out << display << "\\" << WideToUtf8(c) << "\n";
    }
  });
  return 0;
}

int Add(const std::vector<std::string>& args, std::ostream& out) {
  Switches s = ParseSwitches(args, 1, {"ve", "f"}, {"v", "t", "s", "d"});
  if (s.positional.size() != 1) Fail("add needs one key");
  if (s.Has("v") && s.Has("ve")) Fail("give /v or /ve, not both");
  KeyArg key = ParseKey(s.positional[0]);
  // Without /v or /ve only the key is made, and the switches that describe a value have nothing to
  // apply to.
  bool hasValue = s.Has("v") || s.Has("ve");
  if (!hasValue && (s.Has("t") || s.Has("d") || s.Has("s"))) Fail("/t, /s and /d need /v or /ve");

  // Everything is checked before anything is changed.
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
  std::u16string name;
  if (hasValue) {
    if (s.Has("t") && !ParseTypeName(s.Value("t"), &type))
      Fail("unknown value type '" + s.Value("t") + "' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY)");
    if (s.Has("s") && type != REG_MULTI_SZ) Fail("/s applies to REG_MULTI_SZ only");
    // The other types take missing data as empty text: an empty string, an empty list or no bytes.
    // For a number there is no such reading.
    if (!s.Has("d") && type == REG_DWORD) Fail("a REG_DWORD value needs /d");
    std::string error;
    if (!ParseValueData(type, s.Value("d"), s.Value("s"), &data, &error)) Fail("bad data for " + TypeName(type) + ": " + error);
    if (!Utf8ToWide(s.Value("v"), &name)) Fail("the value name is not valid UTF-8 text");
    if (name.size() > REG_MAX_VALUE_NAME) Fail("the value name is too long");
    if (!s.Has("f")) {
      KeyHolder existing;
      // A failed open is no error here, since the key may not exist yet. Other causes show up in
      // the create call below.
      if (RegOpenKeyExW(key.root, key.sub.c_str(), 0, KEY_QUERY_VALUE, existing.put()) == ERROR_SUCCESS) {
        DWORD size = 0;
        if (RegQueryValueExW(existing.get(), name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS)
          Fail("the value exists; add /f to overwrite it");
      }
    }
  }
  KeyHolder h;
  // Opens the key if it exists and creates it if not, so adding a bare key that is already there
  // succeeds without /f.
  Check(RegCreateKeyExW(key.root, key.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        hasValue ? KEY_SET_VALUE : KEY_READ, nullptr, h.put(), nullptr),
        key.display);
  if (hasValue)
    Check(RegSetValueExW(h.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
          key.display);
  out << "The operation completed successfully.\n";
  return 0;
}

int Delete(const std::vector<std::string>& args, std::ostream& out) {
  Switches s = ParseSwitches(args, 1, {"ve", "va", "f"}, {"v"});
  if (s.positional.size() != 1) Fail("delete needs one key");
  // Counts the ways of naming values; 0 means the key itself goes, with everything below it.
  int which = (s.Has("v") ? 1 : 0) + (s.Has("ve") ? 1 : 0) + (s.Has("va") ? 1 : 0);
  if (which > 1) Fail("give one of /v, /ve and /va");
  KeyArg key = ParseKey(s.positional[0]);
  std::u16string name;
  if (!Utf8ToWide(s.Value("v"), &name)) Fail("the value name is not valid UTF-8 text");
  // Without this, "delete HKLM /f" would hand the root itself to RegDeleteTreeW.
  if (which == 0 && key.sub.empty()) Fail("a root key cannot be deleted");
  if (!s.Has("f")) Fail("nothing deleted: add /f to delete");

  if (which == 0) {
    Check(RegDeleteTreeW(key.root, key.sub.c_str()), key.display);
  } else {
    KeyHolder h;
    // Reading is needed to list the values for /va, KEY_SET_VALUE to delete them.
    OpenKey(key, key.sub, KEY_READ | KEY_SET_VALUE, &h, key.display);
    if (s.Has("va")) {
      // The list is complete before the first delete; deleting during the enumeration would shift
      // the indexes and skip values.
      for (const Value& v : ReadValues(h.get())) Check(RegDeleteValueW(h.get(), v.name.c_str()), key.display);
    } else {
      Check(RegDeleteValueW(h.get(), name.c_str()), key.display + (name.empty() ? " (default value)" : "\\" + s.Value("v")));
    }
  }
  out << "The operation completed successfully.\n";
  return 0;
}

int Export(const std::vector<std::string>& args, std::ostream& out) {
  Switches s = ParseSwitches(args, 1, {"y"}, {});
  if (s.positional.empty() || s.positional.size() > 2) Fail("export needs a key and at most one file");
  KeyArg key = ParseKey(s.positional[0]);
  std::string file = s.positional.size() == 2 ? s.positional[1] : std::string();
  struct stat st {};
  if (!file.empty() && !s.Has("y") && stat(file.c_str(), &st) == 0) Fail("the file exists; add /y to overwrite it");

  // The whole text is made first, so a failure leaves no file behind.
  std::ostringstream text;
  text << "; Registry export of " << key.display << "\n";
  Walk(key, true, [&](HKEY h, const std::string& display, const std::vector<std::u16string>&) {
    text << "\n[" << display << "]\n";
    for (const Value& v : ReadValues(h)) text << ExportValueLine(v.name, v.type, v.data) << "\n";
  });
  if (file.empty()) {
    out << text.str();
    return 0;
  }
  // Opening truncates the file, so it waits until Walk has succeeded; a failed export with /y
  // leaves the old file as it was.
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << text.str();
  f.close();
  // Tested after close, which writes out the buffer, so a failure of that last write is seen too.
  if (!f) Fail("cannot write " + file);
  out << "The operation completed successfully.\n";
  return 0;
}

// The key's values and those of every key below it, each with its path below the key.
struct TreeKey {
  // Empty for the copied key itself, "A\B" for a key two levels down.
  std::u16string rel;
  std::vector<Value> values;
};

// Adds the key before its children, so that Copy can create the keys from the top down. Each level
// keeps its key open while the levels below are read.
void ReadTree(const KeyArg& key, const std::u16string& rel, std::vector<TreeKey>* out) {
  KeyHolder h;
  std::u16string sub = rel.empty() ? key.sub : Join(key.sub, rel);
  OpenKey(key, sub, KEY_READ, &h, rel.empty() ? key.display : key.display + "\\" + WideToUtf8(rel));
  out->push_back({rel, ReadValues(h.get())});
  for (const std::u16string& child : ReadSubkeys(h.get())) ReadTree(key, Join(rel, child), out);
}

// True when other is key itself or lies below it.
bool SameOrBelow(const KeyArg& key, const KeyArg& other) {
  if (key.root != other.root) return false;
  std::string a = WideToUtf8(key.sub), b = WideToUtf8(other.sub);
  if (b.size() < a.size() || !EqualsNoCase(b.substr(0, a.size()), a)) return false;
  // An equal beginning is not enough: "Soft" is also the start of "Software", where the next
  // character is "w" and not a backslash. An empty path is the root, which holds everything.
  return a.empty() || b.size() == a.size() || b[a.size()] == '\\';
}

// Copies a key with everything below it; nothing of the source is changed or removed.
int Copy(const std::vector<std::string>& args, std::ostream& out) {
  Switches s = ParseSwitches(args, 1, {"f"}, {});
  if (s.positional.size() != 2) Fail("copy needs a key and the key to copy it to");
  KeyArg from = ParseKey(s.positional[0]);
  KeyArg to = ParseKey(s.positional[1]);
  // Asked both ways, so that HKLM\A can be copied neither to HKLM\A\B nor the other way round.
  if (SameOrBelow(from, to) || SameOrBelow(to, from)) Fail("a key cannot be copied onto or below itself");
  KeyHolder probe;
  LONG rc = RegOpenKeyExW(to.root, to.sub.c_str(), 0, KEY_READ, probe.put());
  if (rc == ERROR_SUCCESS && !s.Has("f")) Fail(to.display + " exists; add /f to copy into it");
  // A missing target is the normal case; any other failure stops the copy before the source is
  // read.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) Check(rc, to.display);
  // The whole source is read first, so a source that cannot be read writes nothing.
  std::vector<TreeKey> tree;
  ReadTree(from, u"", &tree);
  for (const TreeKey& k : tree) {
    KeyHolder h;
    std::u16string sub = k.rel.empty() ? to.sub : Join(to.sub, k.rel);
    std::string display = k.rel.empty() ? to.display : to.display + "\\" + WideToUtf8(k.rel);
    Check(RegCreateKeyExW(to.root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, h.put(), nullptr), display);
    // With /f, values of the same name are replaced and other values already in the target stay.
    for (const Value& v : k.values)
      Check(RegSetValueExW(h.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
            display);
  }
  out << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help that was asked for goes to out with code 0; an empty command line is a mistake and gets
  // the same text on err with code 1.
  if (args.empty() || args[0] == "/?" || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 1 : 0;
  }
  try {
    const std::string& command = args[0];
    if (EqualsNoCase(command, "query")) return Query(args, out);
    if (EqualsNoCase(command, "add")) return Add(args, out);
    if (EqualsNoCase(command, "delete")) return Delete(args, out);
    if (EqualsNoCase(command, "export")) return Export(args, out);
    if (EqualsNoCase(command, "copy")) return Copy(args, out);
    Fail("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    // Only UsageError is caught; other exceptions, such as a failed allocation, pass on to the
    // caller.
    err << "qvreg: ERROR: " << e.message << "\n";
    return 1;
  }
}

}  // namespace regtool
