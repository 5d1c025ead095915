// Version information read from built programs, from altered copies of them, and refused on files
// without the version note.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "version/version.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return win32::FromUtf8(s); }

// The version text of a file as the administrator shows it, or the error.
struct Read {
  bool ok = false;
  // Taken from GetLastError right after the first call that failed; stays 0 when ok is true.
  DWORD error = 0;
  std::string text;
  VS_FIXEDFILEINFO info{};
};

// Asks for the size, fetches the block, then queries its root "\\" entry, stopping at the first
// step that fails. The EXPECT checks inside record a test failure but let the read go on, so
// callers still have to look at ok.
Read ReadVersion(const std::string& path) {
  Read r;
  // A non-zero start value shows that the call itself clears the handle; this is checked before
  // the size, so it must hold for refused files too.
  DWORD handle = 77;
  DWORD size = GetFileVersionInfoSizeW(Wide(path).c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) {
    r.error = GetLastError();
    return r;
  }
  std::vector<BYTE> buf(size);
  if (!GetFileVersionInfoW(Wide(path).c_str(), 0, size, buf.data())) {
    r.error = GetLastError();
    return r;
  }
  void* p = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buf.data(), u"\\", &p, &len)) {
    r.error = GetLastError();
    return r;
  }
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  // The result must point into the caller's block, with the whole structure inside it.
  EXPECT_GE(static_cast<BYTE*>(p), buf.data());
  EXPECT_LE(static_cast<BYTE*>(p) + len, buf.data() + buf.size());
  // Copied out because p points into buf, which is gone once this function returns.
  std::memcpy(&r.info, p, sizeof(r.info));
  r.ok = true;
  r.text = win32::FormatToStringA("%u.%u.%u.%u", HIWORD(r.info.dwFileVersionMS), LOWORD(r.info.dwFileVersionMS),
                                  HIWORD(r.info.dwFileVersionLS), LOWORD(r.info.dwFileVersionLS));
  return r;
}

// "1.2" stands for "1.2.0.0", as the build reads a shorter project version.
std::string FourParts(std::string v) {
  int dots = 0;
  for (char c : v) dots += c == '.';
  for (; dots < 3; ++dots) v += ".0";
  return v;
}

// A file that cannot be opened gives an empty vector, which the callers catch with their size and
// owner assertions.
std::vector<char> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("version-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<char>& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is handed out.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Offset of the note's owner name in a program file.
  static size_t OwnerAt(const std::vector<char>& bytes) {
    static const char owner[] = "Veltrane";
    // sizeof counts the terminating zero, so nine bytes must match and a longer word starting the
    // same way does not.
    auto it = std::search(bytes.begin(), bytes.end(), owner, owner + sizeof(owner));
    return it == bytes.end() ? std::string::npos : static_cast<size_t>(it - bytes.begin());
  }

  fs::path dir_;
};

TEST(Version, TwoBuildsOfOneProgramCarryTheirOwnVersions) {
  struct Case {
    const char* path;
    std::string version;
  } cases[] = {
      {QV_VERSION_PROBE, FourParts(QV_VERSION_TEXT)},
      {QV_VERSION_PROBE_NEXT, QV_VERSION_NEXT_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Read r = ReadVersion(c.path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, c.version);
    EXPECT_EQ(r.info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(r.info.dwStrucVersion, VS_FFI_STRUCVERSION);
    EXPECT_EQ(r.info.dwProductVersionMS, r.info.dwFileVersionMS);
    EXPECT_EQ(r.info.dwProductVersionLS, r.info.dwFileVersionLS);
    EXPECT_EQ(r.info.dwFileType, VFT_APP);
  }
}

TEST_F(VersionFiles, FilesWithoutTheNoteAreRefused) {
  std::string text = Write("quvira.txt", {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
  char self[4096] = {};
  // readlink adds no terminator; the zeroed array and the size less one provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {self, ERROR_RESOURCE_TYPE_NOT_FOUND},            // an ELF program built without the note
      {text, ERROR_RESOURCE_TYPE_NOT_FOUND},             // no ELF file
      {dir_.string(), ERROR_RESOURCE_TYPE_NOT_FOUND},    // a folder
      {"/nonexistent/quvira", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears the code left by the previous case, so that it cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(Wide(c.path).c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    std::vector<BYTE> buf(4096);
    EXPECT_FALSE(GetFileVersionInfoW(Wide(c.path).c_str(), 0, static_cast<DWORD>(buf.size()), buf.data()));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(VersionFiles, NoteIsFoundThroughTheSegmentsWhenSectionHeadersAreGone) {
  std::vector<char> bytes = Slurp(QV_VERSION_PROBE_NEXT);
  // A 64-bit ELF header is 64 bytes long, so both edits below stay inside the file.
  ASSERT_GT(bytes.size(), 64u);
  // e_shoff and e_shnum of a 64-bit file.
  std::memset(&bytes[40], 0, 8);
  std::memset(&bytes[60], 0, 2);
  Read r = ReadVersion(Write("no-sections", bytes));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, QV_VERSION_NEXT_TEXT);
}

TEST_F(VersionFiles, NoteSurvivesStripping) {
  std::string stripped = (dir_ / "stripped").string();
  std::string command = "strip --strip-all -o '" + stripped + "' '" + QV_VERSION_PROBE_NEXT + "' 2>/dev/null";
  // Also skips when strip is there but fails.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no strip here";
  Read r = ReadVersion(stripped);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, QV_VERSION_NEXT_TEXT);
}

TEST_F(VersionFiles, DamagedNotesAreRefused) {
  std::vector<char> original = Slurp(QV_VERSION_PROBE);
  size_t owner = OwnerAt(original);
  ASSERT_NE(owner, std::string::npos);
  struct Case {
    const char* name;
    // A note is three 4-byte words (name size, descriptor size, type) and then the name, so the
    // type is at -4 and the descriptor size at -8. The nine name bytes are padded to 12, where the
    // descriptor starts.
    long at;  // from the owner name
    char value;
  } cases[] = {
      {"signature", 12, 0x00},     // the descriptor's first byte
      {"owner", 0, 'v'},           // "veltrane"
      {"type", -4, 0x02},          // note type 2
      {"descsz", -8, 0x10},        // a descriptor too short for the fixed information
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time, so each case has exactly one damaged byte.
    std::vector<char> bytes = original;
    // Added as signed numbers because at can be negative; only the sum becomes an index.
    bytes[static_cast<size_t>(static_cast<long>(owner) + c.at)] = c.value;
    Read r = ReadVersion(Write(c.name, bytes));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  // A file cut inside its headers.
  std::vector<char> cut(original.begin(), original.begin() + 40);
  // 40 bytes is less than the 64-byte ELF header; any error code will do here.
  EXPECT_FALSE(ReadVersion(Write("cut", cut)).ok);
}

TEST(Version, BufferAndBlockChecks) {
  std::u16string probe = Wide(QV_VERSION_PROBE);
  DWORD size = GetFileVersionInfoSizeW(probe.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> buf(size);
  // One byte short is enough to be refused, and the exact size is then accepted.
  EXPECT_FALSE(GetFileVersionInfoW(probe.c_str(), 0, size - 1, buf.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(GetFileVersionInfoW(probe.c_str(), 0, size, buf.data()));

  void* p = nullptr;
  UINT len = 0;
  // The block answers for its root only; string table paths are refused.
  EXPECT_FALSE(VerQueryValueW(buf.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &p, &len));
  EXPECT_FALSE(VerQueryValueW(buf.data(), u"\\", nullptr, &len));
  // Same size as a real block, so the refusal has to come from the content.
  std::vector<BYTE> garbage(size, 0xAB);
  EXPECT_FALSE(VerQueryValueW(garbage.data(), u"\\", &p, &len));
  // The same block still answers after the refused queries.
  EXPECT_TRUE(VerQueryValueW(buf.data(), u"\\", &p, &len));
}

}  // namespace
