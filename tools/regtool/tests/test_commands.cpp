// qvreg's commands against a registry in a temporary platform root.
#include "regtool/commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "registry/registry.h"
#include "temp_root.h"

namespace {

// Each test drives qvreg's commands in-process through Run, then checks the exit status, the
// captured text or the registry itself. TempRootTest supplies the temporary platform root that
// these commands and the direct registry calls work on.
class QvregTest : public TempRootTest {
 protected:
  // Both streams are emptied first, so a check after Run sees the text of the latest command only.
  // The result is the command's exit status: 0 for success, 1 for a refusal.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return regtool::RunCommand(args, out_, err_);
  }
  // The whole registry below HKLM as exported, to see that a refused command changed nothing.
  std::string Snapshot() {
    // Local streams are used so that a snapshot taken between Run and its checks leaves out_ and
    // err_ as the command wrote them.
    std::ostringstream out, err;
    regtool::RunCommand({"export", "HKLM"}, out, err);
    return out.str();
  }
  // Reads a value through the registry API rather than through qvreg, so that a mistake shared by
  // the add and query commands cannot hide itself.
  std::vector<BYTE> Stored(LPCWSTR key, LPCWSTR value, DWORD* type) {
    HKEY h = nullptr;
    std::vector<BYTE> data(4096);
    // On the call size is the room in the buffer, and afterwards the number of bytes stored. A
    // value over 4096 bytes would fail the query's check.
    DWORD size = static_cast<DWORD>(data.size());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns data.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(h, value, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    RegCloseKey(h);
    data.resize(size);
    return data;
  }
  std::ostringstream out_, err_;
};

TEST_F(QvregTest, AddWritesEachTypeAsTheRegistryKeepsIt) {
  const char* key = "HKLM\\Software\\TARVIX\\Veltrane";
  ASSERT_EQ(Run({"add", key, "/v", "AdminAccount", "/t", "REG_SZ", "/d", "CORP\\Admin"}), 0) << err_.str();
  ASSERT_EQ(Run({"add", key, "/v", "LogEnabled", "/t", "REG_DWORD", "/d", "1"}), 0) << err_.str();
  ASSERT_EQ(Run({"add", key, "/v", "Blob", "/t", "reg_binary", "/d", "00ff"}), 0) << err_.str();
  // The C++ literal is the four characters a, backslash, 0, b. With no /s given, the pair
  // backslash-0 separates the strings of the list.
  ASSERT_EQ(Run({"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}), 0) << err_.str();
  // /ve selects the value without a name. No /t is given, and the query below shows that the type
  // is then REG_SZ.
  ASSERT_EQ(Run({"add", key, "/ve", "/d", "default"}), 0) << err_.str();

  DWORD type = 0;
  std::vector<BYTE> account = Stored(u"Software\\TARVIX\\Veltrane", u"AdminAccount", &type);
  EXPECT_EQ(type, REG_SZ);
  // Strings are kept as UTF-16, so eleven units of two bytes make 22.
  EXPECT_EQ(account.size(), 22u);  // ten characters and the terminator
  // The key is spelled in another case than when it was added, so this also checks that key lookup
  // ignores case.
  std::vector<BYTE> log = Stored(u"SOFTWARE\\Tarvix\\Veltrane", u"LogEnabled", &type);
  EXPECT_EQ(type, REG_DWORD);
  // The number is stored with its low byte first.
  EXPECT_EQ(log, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_EQ(Stored(u"Software\\TARVIX\\Veltrane", u"Blob", &type), (std::vector<BYTE>{0, 0xFF}));
  // Five units of two bytes: a, its terminator, b, its terminator, and the extra zero that ends
  // the list.
  EXPECT_EQ(Stored(u"Software\\TARVIX\\Veltrane", u"List", &type).size(), 10u);

  ASSERT_EQ(Run({"query", key}), 0);
  EXPECT_NE(out_.str().find("    AdminAccount    REG_SZ    CORP\\Admin\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("    LogEnabled    REG_DWORD    0x1\n"), std::string::npos);
  EXPECT_NE(out_.str().find("    List    REG_MULTI_SZ    a\\0b\n"), std::string::npos);
  EXPECT_NE(out_.str().find("    (Default)    REG_SZ    default\n"), std::string::npos);
  // Root, key and value name are all in lower case here and must still find what was added above.
  ASSERT_EQ(Run({"query", "hklm\\software\\tarvix\\veltrane", "/v", "logenabled"}), 0);
  EXPECT_NE(out_.str().find("REG_DWORD    0x1"), std::string::npos);
}

TEST_F(QvregTest, BadInputIsRefusedWithAMessageAndChangesNothing) {
  ASSERT_EQ(Run({"add", "HKLM\\Software\\TARVIX\\Veltrane", "/v", "LogEnabled", "/t", "REG_DWORD", "/d", "1"}), 0);
  const std::string before = Snapshot();
  // Rows on the New key also show that a refused add does not leave an empty key behind.
  // 4294967296 is 2^32, one more than a REG_DWORD holds, and abc has an odd number of hex digits.
  // The second add to LogEnabled and the first delete lack /f, while deleting the bare root is
  // refused even with it. The last row is a call without arguments.
  const std::vector<std::vector<std::string>> bad = {
      {"add", "HKLM\\Software\\TARVIX\\New", "/v", "x", "/t", "REG_WORD", "/d", "1"},
      {"add", "HKLM\\Software\\TARVIX\\New", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", "HKLM\\Software\\TARVIX\\New", "/v", "x", "/t", "REG_BINARY", "/d", "abc"},
      {"add", "HKLM\\Software\\TARVIX\\New", "/v", "x", "/t", "REG_SZ", "/s", "#", "/d", "a"},
      {"add", "HKLM\\Software\\TARVIX\\Veltrane", "/v", "LogEnabled", "/t", "REG_DWORD", "/d", "0"},
      {"add", "HKCC\\Software\\x"},
      {"add", "HKLM\\Software\\\\x"},
      {"add", "HKLM\\Software\\x", "/t", "REG_SZ"},
      {"add", "HKLM\\Software\\x", "/v"},
      {"add", "HKLM\\Software\\x", "/q"},
      {"delete", "HKLM\\Software\\TARVIX"},
      {"delete", "HKLM", "/f"},
      {"delete", "HKLM\\Software\\TARVIX\\Missing", "/f"},
      {"delete", "HKLM\\Software\\TARVIX\\Veltrane", "/v", "Missing", "/f"},
      {"query", "HKLM\\Software\\TARVIX\\Missing"},
      {"query", "HKLM\\Software\\TARVIX\\Veltrane", "/v", "Missing"},
      {"export", "HKLM\\Software\\TARVIX\\Missing"},
      {"frobnicate", "HKLM"},
      {},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    // The loop goes on after a failed EXPECT, so the trace is what tells which command failed.
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(args), 1);
    EXPECT_FALSE(err_.str().empty());
    // The snapshot was taken once before the loop, so a row that does change something makes the
    // rows after it fail too. The first one reported is the culprit.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(QvregTest, DeleteRemovesAValueOrAWholeTree) {
  // One add creates every missing key on the path, so quviraA gets a subtree of its own for the
  // delete of the whole key below.
  ASSERT_EQ(Run({"add", "HKLM\\Software\\TARVIX\\Veltrane\\Services\\quviraA\\Profiles\\P1", "/v", "Mailbox", "/d",
                 "m@x"}),
            0);
  ASSERT_EQ(Run({"add", "HKLM\\Software\\TARVIX\\Veltrane\\Services\\quviraA", "/v", "Port", "/t", "REG_DWORD", "/d",
                 "0x7d0"}),
            0);
  // With /v only the value goes, matched without regard to case. The key must still open
  // afterwards.
  ASSERT_EQ(Run({"delete", "HKLM\\Software\\TARVIX\\Veltrane\\Services\\quviraA", "/v", "PORT", "/f"}), 0);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\Services\\quviraA", 0, KEY_READ, &h),
            ERROR_SUCCESS);
  DWORD size = 0;
  // With no buffer the call only reports whether the value exists and its size.
  EXPECT_EQ(RegQueryValueExW(h, u"Port", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(h);

  // Without /v the key goes together with Profiles and P1 below it, again found despite the
  // different case.
  ASSERT_EQ(Run({"delete", "HKLM\\Software\\TARVIX\\Veltrane\\Services\\QUVIRAa", "/f"}), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\Services\\quviraA", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(QvregTest, ExportWritesTheTreeAsText) {
  ASSERT_EQ(Run({"add", "HKLM\\Software\\TARVIX\\Veltrane", "/v", "LogEnabled", "/t", "REG_DWORD", "/d", "1"}), 0);
  ASSERT_EQ(Run({"add", "HKLM\\Software\\TARVIX\\Veltrane\\Services\\q\\Profiles\\P", "/ve", "/d", "EX1"}), 0);
  ASSERT_EQ(Run({"export", "HKLM\\Software\\TARVIX"}), 0);
  // The comparison covers the entire text, so it also fixes the layout: the root's full name, an
  // empty line before each key, a key's values before its subkeys, and a section even for keys
  // such as Services that hold no value.
  EXPECT_EQ(out_.str(),
            "; Registry export of HKEY_LOCAL_MACHINE\\Software\\TARVIX\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX\\Veltrane]\n"
            "\"LogEnabled\"=dword:00000001\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX\\Veltrane\\Services]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX\\Veltrane\\Services\\q]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX\\Veltrane\\Services\\q\\Profiles]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\TARVIX\\Veltrane\\Services\\q\\Profiles\\P]\n"
            "@=\"EX1\"\n");

  std::string file = root_ + "/export.txt";
  // Three exports to one path: the first creates the file, the second must be refused because it
  // is there, and /y lets the third replace it.
  ASSERT_EQ(Run({"export", "HKLM\\Software\\TARVIX", file}), 0);
  EXPECT_EQ(Run({"export", "HKLM\\Software\\TARVIX", file}), 1);  // exists, no /y
  EXPECT_EQ(Run({"export", "HKLM\\Software\\TARVIX", file, "/y"}), 0);
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "; Registry export of HKEY_LOCAL_MACHINE\\Software\\TARVIX");
}

#ifdef QVREG_PATH
// Built only when QVREG_PATH is defined. It starts the real program, so it covers the exit status
// that a shell sees, which the in-process tests cannot.
TEST_F(QvregTest, ProgramExitsNonZeroOnBadInputAndZeroOnSuccess) {
  std::string tool = QVREG_PATH;
  auto run = [&](const std::string& args) {
    // The command passes through a shell, which is why the key paths below stand in single quotes:
    // unquoted, the shell would eat their backslashes.
    int status = system((tool + " " + args + " >/dev/null 2>&1").c_str());
    // system gives a wait status, and the exit code in it is valid only after a normal exit. A
    // program killed by a signal yields -1, which matches neither expected result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("add 'HKLM\\Software\\TARVIX\\Veltrane' /v LogEnabled /t REG_DWORD /d 1"), 0);
  // 0x1FFFFFFFF needs 33 bits, one more than a REG_DWORD has.
  EXPECT_EQ(run("add 'HKLM\\Software\\TARVIX\\Veltrane' /v X /t REG_DWORD /d 0x1FFFFFFFF"), 1);
  // Succeeds only if the value added by the first process was kept where a later process finds it.
  EXPECT_EQ(run("query 'HKLM\\Software\\TARVIX\\Veltrane' /v LogEnabled"), 0);
  EXPECT_EQ(run("query 'HKLM\\Software\\TARVIX\\Missing'"), 1);
}
#endif

}  // namespace

namespace {

TEST_F(QvregTest, CurrentUserAndUsersReachTheAccountStores) {
  if (geteuid() != 0) GTEST_SKIP() << "root's own store is made on first use";
  ASSERT_EQ(Run({"add", "HKCU\\Software\\TARVIX\\Veltrane\\MAPI", "/v", "x", "/t", "REG_DWORD", "/d", "7"}), 0)
      << err_.str();
  // Written through HKCU and read back through the account's name under HKEY_USERS, so both paths
  // must lead to the same store. The name root is why the test needs that user.
  ASSERT_EQ(Run({"query", "HKEY_USERS\\root\\Software\\TARVIX\\Veltrane\\MAPI", "/v", "x"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("HKEY_USERS\\root\\Software\\TARVIX\\Veltrane\\MAPI\n    x    REG_DWORD    0x7\n"),
            std::string::npos)
      << out_.str();
  // The machine's keys are untouched.
  EXPECT_EQ(Run({"query", "HKLM\\Software\\TARVIX\\Veltrane\\MAPI"}), 1);
  EXPECT_EQ(Run({"query", "HKU\\qv-no-such-account\\Software"}), 1);
}

TEST_F(QvregTest, CopyCopiesATreeAndLeavesTheSourceAsItWas) {
  const char* legacy = "HKLM\\Software\\TARVIX\\Veltrane\\MAPI\\Profiles";
  ASSERT_EQ(Run({"add", std::string(legacy) + "\\P\\Services\\0A", "/v", "Service", "/d", "MSEMS"}), 0);
  ASSERT_EQ(Run({"add", std::string(legacy) + "\\P\\Sections\\0B", "/v", "66020003", "/t", "REG_BINARY", "/d", "0600"}),
            0);
  // Taken after the source is built and before the copy. The last check compares with it, once the
  // copy has been deleted again.
  const std::string before = Snapshot();
  ASSERT_EQ(Run({"copy", legacy, "HKLM\\Software\\Moved"}), 0) << err_.str();
  ASSERT_EQ(Run({"export", "HKLM\\Software\\Moved"}), 0);
  // The content of the source lands directly below Moved, so P is its first subkey and the name
  // Profiles does not appear. Sections comes before Services although it was added later.
  EXPECT_EQ(out_.str(),
            "; Registry export of HKEY_LOCAL_MACHINE\\Software\\Moved\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved\\P]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved\\P\\Sections]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved\\P\\Sections\\0B]\n"
            "\"66020003\"=hex:06,00\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved\\P\\Services]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Moved\\P\\Services\\0A]\n"
            "\"Service\"=\"MSEMS\"\n");
  // An existing destination only with /f; never onto or below the source; the source stays.
  EXPECT_EQ(Run({"copy", legacy, "HKLM\\Software\\Moved"}), 1);
  // The refusal has to tell the user which switch permits the copy.
  EXPECT_NE(err_.str().find("add /f"), std::string::npos);
  EXPECT_EQ(Run({"copy", legacy, "HKLM\\Software\\Moved", "/f"}), 0);
  // This destination lies inside the source, so the copy would be adding to the very tree it
  // reads.
  EXPECT_EQ(Run({"copy", legacy, std::string(legacy) + "\\P\\Inner"}), 1);
  EXPECT_EQ(Run({"copy", "HKLM\\Software\\Missing", "HKLM\\Software\\Other"}), 1);
  // The failed copy must not have created its destination.
  EXPECT_EQ(Run({"query", "HKLM\\Software\\Other"}), 1);
  ASSERT_EQ(Run({"delete", "HKLM\\Software\\Moved", "/f"}), 0);
  // Equal only if the source is unchanged and neither the copies nor the refused commands left a
  // key behind.
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
