// The registry functions against a database in a temporary platform root.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_root.h"

namespace {

// Drives the registry functions end to end, through real handles, against the database of a fresh
// platform root that the fixture sets up for each test. Tests make keys with the fixture's Create,
// hold them in Key objects that close them at scope end, and read names back in enumeration order
// with SubkeyNames. Most checks pair a write with a read through another handle, another spelling
// of the path or another root, so they test what was stored and not what one handle remembers.
// Expected sizes are in bytes for data and in characters for names.
const WCHAR kProduct[] = u"Software\\TARVIX\\Veltrane";

// Closes a key at scope end.
struct Key {
  // Null means nothing to close, so a Key whose open or create failed is destroyed without a call.
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  // Lets a Key be passed where the functions expect a pointer to an HKEY. It does not close a
  // handle already held, so a Key is filled once; filling it again would leak the first handle.
  HKEY* operator&() { return &h; }
  // Lends the handle to a call; the Key still owns it and closes it later.
  operator HKEY() const { return h; }
};

// Takes ints so that bytes such as 0xFF can be listed without a cast at each use; a braced list of
// BYTE would also reject the int variables.
std::vector<BYTE> Bytes(std::initializer_list<int> list) {
  std::vector<BYTE> out;
  for (int b : list) out.push_back(static_cast<BYTE>(b));
  return out;
}

// Copies the characters as they lie in memory, two bytes each, and adds no terminator. A caller
// that wants one stored passes a view whose length includes it: u"EX1" with length 4 gives 8
// bytes.
std::vector<BYTE> WideBytes(std::u16string_view s) {
  const BYTE* p = reinterpret_cast<const BYTE*>(s.data());
  return std::vector<BYTE>(p, p + s.size() * 2);
}

class RegistryTest : public TempRootTest {
 protected:
  // The caller owns the returned handle. The check is EXPECT because gtest's ASSERT macros need a
  // function that returns void; after a failure the test goes on with whatever h holds, null
  // unless the call set it.
  HKEY Create(LPCWSTR path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &h, disposition),
              ERROR_SUCCESS);
    return h;
  }
  // Asks for index 0, 1, 2 and so on until the store reports the end, so the result also shows the
  // enumeration order.
  std::vector<std::u16string> SubkeyNames(HKEY h) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      // The count is capacity on the way in and name length on the way out, so it is set again on
      // every pass.
      DWORD cch = 256;
      LONG rc = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      // Without this break an error other than the end of the list would repeat for each index and
      // the loop would not finish.
      if (rc != ERROR_SUCCESS) break;
      names.emplace_back(name, cch);
    }
    return names;
  }
};

// The label serves twice: as the trace shown on a failure and as part of the value's name.
struct ValueCase {
  const char* label;
  DWORD type;
  std::vector<BYTE> data;
};

TEST_F(RegistryTest, EveryValueTypeRoundTripsByteForByte) {
  // The explicit view lengths decide whether terminators are stored. "CORP\Admin" has 10
  // characters, so length 11 stores 22 bytes with the terminator, while the plain literal stores
  // 20. The odd-sized string and the 3-byte dword do not fit their types and must still come back
  // unchanged.
  const std::vector<ValueCase> cases = {
      {"terminated string", REG_SZ, WideBytes(std::u16string_view(u"CORP\\Admin", 11))},
      {"unterminated string", REG_SZ, WideBytes(u"CORP\\Admin")},
      {"odd-sized string", REG_SZ, Bytes({'A', 0, 'B'})},
      {"empty string", REG_SZ, {}},
      {"expandable string", REG_EXPAND_SZ, WideBytes(std::u16string_view(u"%ROOT%\\x", 9))},
      {"multi string", REG_MULTI_SZ, WideBytes(std::u16string_view(u"a\0bc\0\0", 6))},
      {"multi string with one terminator", REG_MULTI_SZ, WideBytes(std::u16string_view(u"a\0", 2))},
      {"dword", REG_DWORD, Bytes({1, 0, 0, 0})},
      {"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {"binary with zeros", REG_BINARY, Bytes({0, 0xFF, 0, 0x80, 0})},
      {"empty binary", REG_BINARY, {}},
      {"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
  };
  Key key;
  key.h = Create(kProduct);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::u16string name = u"v";
    // Widening one char at a time is enough because the labels are ASCII. Each case gets its own
    // name, so the values sit side by side in one key.
    for (const char* p = c.label; *p; ++p) name.push_back(static_cast<char16_t>(*p));
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);

    // 99 is the type of none of the cases, so the check below passes only if the call wrote the
    // type.
    DWORD type = 99, size = 0;
    // A null buffer asks for the type and size alone.
    ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());

    // The 8 spare bytes leave room for a terminator, so one added on reading would show up as a
    // larger size. For the 20-byte unterminated string the buffer holds 28 bytes and the call must
    // still report 20.
    std::vector<BYTE> back(c.data.size() + 8, 0xCC);
    size = static_cast<DWORD>(back.size());
    ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, back.data(), &size), ERROR_SUCCESS);
    ASSERT_EQ(size, c.data.size());
    // Drops the 0xCC filler so that the comparison covers exactly the bytes returned.
    back.resize(size);
    EXPECT_EQ(back, c.data);
  }
}

TEST_F(RegistryTest, ShortBufferGivesMoreDataAndTheSizeNeeded) {
  Key key;
  key.h = Create(kProduct);
  const std::vector<BYTE> data = WideBytes(std::u16string_view(u"CORP\\Admin", 11));
  ASSERT_EQ(RegSetValueExW(key, u"AdminAccount", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  BYTE small[4];
  DWORD size = sizeof small, type = 0;
  // 22 bytes do not fit in 4. The call fails but still reports the full size and the type, so a
  // caller can allocate and ask again.
  EXPECT_EQ(RegQueryValueExW(key, u"AdminAccount", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(type, REG_SZ);

  WCHAR name[4];
  DWORD cch = 4;
  size = sizeof small;
  // No data is requested, so the name buffer is what falls short: "AdminAccount" needs 12
  // characters and a terminator, and there is room for 4.
  EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(RegistryTest, MixedCasePathsNameOneKeyThatKeepsItsFirstCase) {
  Key first, second;
  DWORD disposition = 0;
  first.h = Create(kProduct, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Differs from kProduct in letter case in each part of the path, and must open the same key
  // instead of making a sibling.
  second.h = Create(u"SOFTWARE\\tarvix\\VELTRANE", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(first, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  DWORD two = 2;
  // Replaces the value set through the first handle, since the two names fold to the same one; the
  // read below through a third spelling gives 2.
  ASSERT_EQ(RegSetValueExW(second, u"LOGENABLED", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), ERROR_SUCCESS);

  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(first, u"logenabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);

  WCHAR name[64];
  DWORD cch = 64;
  ASSERT_EQ(RegEnumValueW(second, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The second write changed the data but not the stored name.
  EXPECT_EQ(std::u16string(name, cch), u"LogEnabled");
  cch = 64;
  // Nothing at index 1 proves that the two writes left a single value.
  EXPECT_EQ(RegEnumValueW(second, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  Key software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software", 0, KEY_READ, &software), ERROR_SUCCESS);
  // The key also keeps the spelling it was created with, although the second create wrote it as
  // "tarvix".
  EXPECT_EQ(SubkeyNames(software), std::vector<std::u16string>{u"TARVIX"});
}

TEST_F(RegistryTest, LatinOneLettersCompareWithoutCase) {
  Key a, b;
  // U+00C4 and U+00E4, and U+00DE and U+00FE, are upper and lower case of the same letters, so the
  // second path must find this key.
  a.h = Create(u"Software\\\u00C4rger\u00DE");
  DWORD disposition = 0;
  b.h = Create(u"SOFTWARE\\\u00E4RGER\u00FE", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The multiplication and division signs are not a letter pair.
  Key c;
  c.h = Create(u"Software\\x\u00D7", KEY_ALL_ACCESS, &disposition);
  Key d;
  // U+00D7 and U+00F7 lie 0x20 apart, just like the letter pairs around them, so folding by that
  // offset alone would wrongly join these two keys.
  d.h = Create(u"Software\\X\u00F7", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
}

TEST_F(RegistryTest, CreateMakesEveryMissingKeyOnTheWay) {
  Key deep;
  deep.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\quviraX\\Profiles\\P1");
  // Opening does not create, so success here shows that the single create above made the
  // intermediate keys too.
  for (LPCWSTR path : {u"Software\\TARVIX", u"Software\\TARVIX\\Veltrane\\Services",
                       u"Software\\TARVIX\\Veltrane\\Services\\quviraX\\Profiles\\P1"}) {
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k), ERROR_SUCCESS);
  }
}

TEST_F(RegistryTest, MissingKeysAndValuesGiveFileNotFound) {
  Key product;
  product.h = Create(kProduct);
  Key missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Nothing", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  // A failed open must not leave a handle behind, or the Key would close something it does not
  // own.
  EXPECT_EQ(missing.h, nullptr);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(product, u"AdminAccount", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which does not exist until it is set.
  EXPECT_EQ(RegQueryValueExW(product, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(product, u"AdminAccount"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(product, u"Nothing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DefaultValueIsNamedByNullOrEmptyName) {
  Key profile;
  profile.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\q\\Profiles\\P");
  const std::vector<BYTE> server = WideBytes(std::u16string_view(u"EX1", 4));
  // 8 is the size in bytes of "EX1" with its terminator. Written under a null name and read back
  // under an empty one, the value shows that both mean the same entry.
  ASSERT_EQ(RegSetValueExW(profile, nullptr, 0, REG_SZ, server.data(), 8), ERROR_SUCCESS);
  BYTE back[16];
  DWORD size = sizeof back;
  ASSERT_EQ(RegQueryValueExW(profile, u"", nullptr, nullptr, back, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(back, back + size), server);
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderCaseIgnored) {
  Key services;
  services.h = Create(u"Software\\TARVIX\\Veltrane\\Services");
  // Created in the order C, a, B, so the expected a, B, C cannot come from creation order.
  for (LPCWSTR name : {u"quviraC", u"QUVIRAa", u"quviraB"}) {
    Key k;
    ASSERT_EQ(RegCreateKeyExW(services, name, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_SUCCESS);
  }
  EXPECT_EQ(SubkeyNames(services), (std::vector<std::u16string>{u"QUVIRAa", u"quviraB", u"quviraC"}));

  WCHAR small[4];
  DWORD cch = 4;
  // "QUVIRAa" needs 7 characters and a terminator, more than the 4 offered.
  EXPECT_EQ(RegEnumKeyExW(services, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  WCHAR name[256];
  cch = 256;
  FILETIME written{};
  EXPECT_EQ(RegEnumKeyExW(services, 0, name, &cch, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
  // A FILETIME counts 100-nanosecond ticks from 1601. The low half wraps after about seven
  // minutes, so a present-day time has a non-zero high half.
  EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(RegistryTest, ReadHandleRefusesEveryWrite) {
  Key product;
  product.h = Create(kProduct);
  Key child;
  child.h = Create(u"Software\\TARVIX\\Veltrane\\Child");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(product, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);

  Key reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(reader, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader, u"LogEnabled"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(reader, u"Child"), ERROR_ACCESS_DENIED);
  // A null subkey means the contents of the handle's own key, which needs write access just as a
  // named subkey does.
  EXPECT_EQ(RegDeleteTreeW(reader, nullptr), ERROR_ACCESS_DENIED);
  Key created;
  EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);
  // Opening an existing subkey through a read handle is no write.
  Key existing;
  EXPECT_EQ(RegCreateKeyExW(reader, u"Child", 0, nullptr, 0, KEY_READ, nullptr, &existing, nullptr), ERROR_SUCCESS);

  // The reverse case: a handle opened just for setting values may neither query nor enumerate.
  Key setter;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_SET_VALUE, &setter), ERROR_SUCCESS);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(setter, u"LogEnabled", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  WCHAR name[256];
  DWORD cch = 256;
  EXPECT_EQ(RegEnumKeyExW(setter, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);

  // Nothing changed.
  DWORD value = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(reader, u"LogEnabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(RegistryTest, KeyWithSubkeysIsDeletedOnlyAsATree) {
  Key leaf;
  // Makes the whole path, q included, so the Create for q below opens an existing key. Both
  // handles stay open across the deletion to test what they report afterwards.
  leaf.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\q\\Profiles\\P");
  DWORD port = 2000;
  Key instance;
  instance.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\q");
  ASSERT_EQ(RegSetValueExW(instance, u"Port", 0, REG_DWORD, reinterpret_cast<BYTE*>(&port), 4), ERROR_SUCCESS);

  Key services;
  services.h = Create(u"Software\\TARVIX\\Veltrane\\Services", KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  // Refused because q still has the subkey Profiles, not for lack of rights: the same handle
  // deletes the tree on the next line.
  EXPECT_EQ(RegDeleteKeyW(services, u"q"), ERROR_ACCESS_DENIED);
  // The subkey to delete is matched without regard to case, so "Q" removes q.
  EXPECT_EQ(RegDeleteTreeW(services, u"Q"), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(services).empty());

  // Handles to keys of the deleted tree see that their key is gone.
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(instance, u"Port", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(leaf, u"Mailbox", 0, REG_SZ, nullptr, 0), ERROR_KEY_DELETED);
  Key again;
  EXPECT_EQ(RegCreateKeyExW(leaf, u"x", 0, nullptr, 0, KEY_READ, nullptr, &again, nullptr), ERROR_KEY_DELETED);

  // A new key of the same name is a new key: the old handle stays deleted.
  Key recreated;
  recreated.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\q");
  // A handle stands for the key it was opened on, not for its path, so making q again does not
  // revive it.
  EXPECT_EQ(RegQueryValueExW(instance, u"Port", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The new q starts empty; the old key's Port did not carry over.
  EXPECT_EQ(RegQueryValueExW(recreated, u"Port", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteTreeWithoutSubkeyEmptiesTheKeyAndKeepsIt) {
  Key product;
  product.h = Create(kProduct);
  Key sub;
  sub.h = Create(u"Software\\TARVIX\\Veltrane\\Services\\q");
  ASSERT_EQ(RegSetValueExW(product, u"AdminAccount", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
  // With no subkey named, the key loses its subkeys and values but stays in place, which is why
  // the same handle can set a value again at the end.
  ASSERT_EQ(RegDeleteTreeW(product, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(product).empty());
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(product, u"AdminAccount", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(product, u"AdminAccount", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ClassesRootIsSoftwareClassesOfTheMachine) {
  Key appid;
  // Written through HKEY_CLASSES_ROOT and read below through Software\Classes of the machine, so
  // both paths must lead to one key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{1}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &appid, nullptr),
            ERROR_SUCCESS);
  const std::vector<BYTE> svc = WideBytes(std::u16string_view(u"qvadmin", 8));
  // 16 is the size in bytes of "qvadmin", 7 characters and a terminator.
  ASSERT_EQ(RegSetValueExW(appid, u"LocalService", 0, REG_SZ, svc.data(), 16), ERROR_SUCCESS);
  Key viaMachine;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\{1}", 0, KEY_READ, &viaMachine),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(viaMachine, u"LocalService", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 16u);
}

TEST_F(RegistryTest, ClosedAndUnknownHandlesAreInvalid) {
  // A bare HKEY, because a Key would close the handle once more at scope end.
  HKEY h = Create(kProduct);
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(h, u"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  // Predefined roots are not opened by the caller, and closing one succeeds instead of failing
  // like the stale handle above.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, MalformedPathsAreRefused) {
  std::u16string longName(256, u'n');
  // The three paths have an empty first part, an empty middle part and a part of 256 characters. A
  // single separator at the end, tried below, is accepted.
  for (std::u16string path : {std::u16string(u"\\Software"), std::u16string(u"Software\\\\x"),
                              u"Software\\" + longName}) {
    Key k;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
  }
  Key trailing;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\x\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &trailing,
                            nullptr),
            ERROR_SUCCESS);
}

TEST_F(RegistryTest, RenameMovesTheKeyWithEverythingBelowIt) {
  {
    Key deep;
    // The handle is closed at the end of this block, so the rename happens with no handle open on
    // the keys below it.
    deep.h = Create(u"Software\\P\\One_tempz\\Services\\S1");
    DWORD v = 42;
    ASSERT_EQ(RegSetValueExW(deep, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  }
  Key parent;
  parent.h = Create(u"Software\\P");
  // The old name is matched without regard to case, while the new one is stored as given.
  ASSERT_EQ(RegRenameKey(parent, u"one_TEMPZ", u"One"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"One"}));
  Key moved;
  // The descendants follow their renamed ancestor: the deep key and its value are found under the
  // new path.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\P\\one\\Services\\S1", 0, KEY_READ, &moved), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(moved, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 42u);

  // A change of letter case only; a name a sibling holds; a key that is not there; bad names.
  ASSERT_EQ(RegRenameKey(parent, u"One", u"ONE"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"ONE"}));
  Key two;
  two.h = Create(u"Software\\P\\Two");
  EXPECT_EQ(RegRenameKey(parent, u"Two", u"one"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegRenameKey(parent, u"Three", u"Four"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegRenameKey(parent, u"Two", u"a\\b"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegRenameKey(parent, u"Two", u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegRenameKey(parent, u"Two", std::u16string(256, u'n').c_str()), ERROR_INVALID_PARAMETER);
  // None of the refused renames changed a name.
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"ONE", u"Two"}));
  // The handle's own key, with no subkey named; not the top key; not through a read handle.
  EXPECT_EQ(RegRenameKey(two, nullptr, u"Second"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"ONE", u"Second"}));
  EXPECT_EQ(RegRenameKey(HKEY_LOCAL_MACHINE, nullptr, u"x"), ERROR_ACCESS_DENIED);
  Key reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\P", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(RegRenameKey(reader, u"ONE", u"Other"), ERROR_ACCESS_DENIED);
}

}  // namespace
