// Files behind HANDLE and the path operations, on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;

// Runs the file calls on real files in a temporary folder that is made before each test and
// removed with all its contents afterwards. Tests use short names inside that folder: Path turns a
// name into the UTF-16 text the calls take, and Open adds the arguments that stay the same. Read
// and Write reach the same files through the standard library, so what a call did is judged
// without relying on the calls under test. The last error is read right after the call it belongs
// to, often with a known value set beforehand so that a leftover cannot pass for a fresh result.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "w32file-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so the folder's name is known only
    // after this call and dir_ is set from it afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The result is a temporary at the call sites: a pointer from its c_str() holds until the end of
  // the full expression, which covers the call it is passed to but nothing later.
  std::u16string Path(const std::string& name) const { return win32::FromUtf8((dir_ / name).string()); }
  // A file that cannot be opened reads as an empty string, just like an empty file, so comparing
  // with "" does not by itself show that the file exists.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test goes on. Earlier content is replaced.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  HANDLE Open(const std::string& name, DWORD access, DWORD disposition) const {
    return CreateFileW(Path(name).c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path dir_;
};

TEST_F(Files, WrittenBytesReadBack) {
  HANDLE h = Open("a.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  std::string data(100000, '\0');
  // The bytes run 0, 7, 14 and so on modulo 256. As 7 is odd, every byte value turns up once in
  // each 256 bytes, zero and line ends included, so text translation or an early stop at a zero
  // would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(FlushFileBuffers(h));
  // Starts at 1 so that the 0 expected below proves the call stored the high half.
  DWORD high = 1;
  EXPECT_EQ(GetFileSize(h, &high), data.size());
  EXPECT_EQ(high, 0u);
  // Writing left the file pointer at 100000; without going back to the start, the read below would
  // find nothing.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  std::string back(data.size() + 10, '\0');
  ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());  // a read stops short only at the end
  back.resize(n);
  EXPECT_EQ(back, data);
  // At the end of the file a read succeeds with a count of 0. That is how a caller tells the end
  // from an error, which returns false.
  ASSERT_TRUE(ReadFile(h, back.data(), 10, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_GE(win32::FileDescriptor(h), 0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(win32::FileDescriptor(h), -1);
  EXPECT_EQ(Read("a.bin"), data);
}

TEST_F(Files, RewritingTheStartKeepsTheRestOfAnUpload) {
  HANDLE h = Open("quvira.upg", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string first(1000, 'o'), second(10, 'n');
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, first.data(), 1000, &n, nullptr));
  // Only the pointer moves here and the length stays 1000. The second write then covers bytes 0 to
  // 9 and leaves the other 990 as they were.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  ASSERT_TRUE(WriteFile(h, second.data(), 10, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(Read("quvira.upg"), std::string(10, 'n') + std::string(990, 'o'));
}

TEST_F(Files, DispositionsAndTheirErrors) {
  Write("exists", "old text");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD error;  // the last error afterwards
    const char* content;  // the file afterwards (null: not checked)
  };
  // The rows share one folder and depend on their order: "new1" is made by the second row and must
  // exist for the last two, and "exists" keeps its old text until the CREATE_ALWAYS row empties
  // it. Opening an existing file with OPEN_ALWAYS or CREATE_ALWAYS succeeds and still reports
  // ERROR_ALREADY_EXISTS.
  const Case cases[] = {
      {"exists", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "old text"},
      {"new1", GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"missing", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"no-such-dir/x", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"no-such-dir/x", GENERIC_WRITE, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"exists", GENERIC_READ, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old text"},
      {"new2", GENERIC_READ, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"exists", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"folder", GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},
      {"folder", GENERIC_WRITE, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},
      {"new1", GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER, nullptr},
      {"new1", GENERIC_READ, 0, false, ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
    // A value that no row expects, so a successful open must itself set ERROR_SUCCESS to pass.
    SetLastError(12345);
    HANDLE h = Open(c.name, c.access, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content) {
      EXPECT_EQ(Read(c.name), c.content);
    }
  }
  Write("t", "to be cut");
  // TRUNCATE_EXISTING needs write access: with GENERIC_READ alone the table above expects
  // ERROR_INVALID_PARAMETER.
  HANDLE h = Open("t", GENERIC_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(Read("t"), "");
}

TEST_F(Files, BackslashesSeparateFolders) {
  fs::create_directory(dir_ / "sub");
  // The folder part keeps its forward slashes and only the tail has backslashes, so a single path
  // mixes both. POSIX itself treats a backslash as an ordinary character of a name.
  std::u16string path = win32::FromUtf8(dir_.string()) + u"\\sub\\f.txt";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "f.txt"));
}

TEST_F(Files, AccessTheHandleLacksIsDenied) {
  Write("f", "abc");
  HANDLE h = Open("f", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 7 so that the 0 expected after the refused write shows the count is reset on failure
  // too.
  DWORD n = 7;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  h = Open("f", GENERIC_WRITE, OPEN_EXISTING);
  char c;
  EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));  // closed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, FilePointerMovesAndReportsWhereItIs) {
  HANDLE h = Open("p", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  // With 10 bytes written, 3 back from the end is 7, and 1 further is 8. Going back 9 from there
  // would give -1, which is refused.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 8u);
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, -9, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A 64-bit position through the high part (a sparse file: nothing is written there).
  LONG high = 1;
  // High part 1 and low part 5 mean position 4294967296 + 5. The low half is returned and the high
  // half comes back through the pointer.
  EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  // The failed call above left ERROR_INVALID_PARAMETER, so success must clear it. Callers need
  // this because INVALID_SET_FILE_POINTER can also be the low half of a valid position.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  high = 0;
  EXPECT_EQ(SetFilePointer(h, 4, &high, FILE_BEGIN), 4u);
  // The file is cut at the current pointer, so the 10 bytes become 4.
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 4u);
  CloseHandle(h);
  EXPECT_EQ(Read("p"), "0123");
}

TEST_F(Files, MoveReplacesOnlyWhenAsked) {
  Write("upg", "new program");
  Write("exe", "old program");
  SetLastError(0);
  EXPECT_FALSE(MoveFileExW(Path("upg").c_str(), Path("exe").c_str(), 0));
  // An occupied target gives ERROR_ALREADY_EXISTS here, whereas CopyFileW reports
  // ERROR_FILE_EXISTS for the same situation.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read("exe"), "old program");
  EXPECT_EQ(Read("upg"), "new program");
  ASSERT_TRUE(MoveFileExW(Path("upg").c_str(), Path("exe").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Read("exe"), "new program");
  EXPECT_FALSE(fs::exists(dir_ / "upg"));
  EXPECT_TRUE(MoveFileExW(Path("exe").c_str(), Path("moved").c_str(), 0));
  EXPECT_EQ(Read("moved"), "new program");
  SetLastError(0);
  EXPECT_FALSE(MoveFileExW(Path("gone").c_str(), Path("x").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  fs::create_directory(dir_ / "d");
  // The replace flag covers files only: a folder in the target's place is refused.
  EXPECT_FALSE(MoveFileExW(Path("moved").c_str(), Path("d").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, MoveAcrossFileSystemsCopiesOnlyWhenAllowed) {
  struct stat a, b;
  const char* other = "/dev/shm";
  // Differing device numbers show that the two folders lie on separate file systems, where a plain
  // rename cannot work.
  if (stat(dir_.c_str(), &a) != 0 || stat(other, &b) != 0 || a.st_dev == b.st_dev || access(other, W_OK) != 0) {
    GTEST_SKIP() << "no second file system to move across";
  }
  std::string tmpl = std::string(other) + "/w32move-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path far = tmpl;
  Write("src", "payload");
  // An unusual mode, so that finding it on the target shows the permissions were carried over with
  // the bytes.
  chmod((dir_ / "src").c_str(), 0750);
  std::u16string target = win32::FromUtf8((far / "dst").string());
  SetLastError(0);
  EXPECT_FALSE(MoveFileExW(Path("src").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(MoveFileExW(Path("src").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  // A move by copying must still remove the source.
  EXPECT_FALSE(fs::exists(dir_ / "src"));
  std::ifstream in(far / "dst", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "payload");
  struct stat st;
  ASSERT_EQ(stat((far / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // This folder lies outside dir_, so TearDown does not remove it.
  fs::remove_all(far);
}

TEST_F(Files, CopyKeepsOrRefusesAnExistingTarget) {
  Write("from", "fresh");
  Write("to", "kept");
  SetLastError(0);
  // TRUE means fail if the target exists; with a free name, as for "new" below, it copies
  // normally.
  EXPECT_FALSE(CopyFileW(Path("from").c_str(), Path("to").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read("to"), "kept");
  EXPECT_TRUE(CopyFileW(Path("from").c_str(), Path("to").c_str(), FALSE));
  EXPECT_EQ(Read("to"), "fresh");
  EXPECT_EQ(Read("from"), "fresh");
  EXPECT_TRUE(CopyFileW(Path("from").c_str(), Path("new").c_str(), TRUE));
  EXPECT_EQ(Read("new"), "fresh");
  EXPECT_FALSE(CopyFileW(Path("none").c_str(), Path("x").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file();
  // The three are "from", "to" and "new"; the failed copy from "none" must not have left an "x".
  EXPECT_EQ(entries, 3);
}

TEST_F(Files, FoldersAttributesAndDeletion) {
  // A trailing backslash on the folder's name is accepted.
  EXPECT_TRUE(CreateDirectoryW((Path("dumps") + u"\\").c_str(), nullptr));
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryW(Path("dumps").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Only the last folder of a path is made, so the missing parent "a" is an error.
  EXPECT_FALSE(CreateDirectoryW(Path("a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  Write("f", "x");
  EXPECT_EQ(GetFileAttributesW(Path("dumps").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(Path("f").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(Path("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(DeleteFileW(Path("f").c_str()));
  EXPECT_FALSE(DeleteFileW(Path("f").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(Path("dumps").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, ARunningProgramFileCannotBeOpenedForWriting) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, which is why one byte of the buffer was held back.
  exe[n] = 0;
  std::u16string path = win32::FromUtf8(exe);
  SetLastError(0);
  // Linux refuses to open the file of a running program for writing; callers are to see this as a
  // sharing violation.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
