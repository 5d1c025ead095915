// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW over the version note.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "elf_note.h"
#include "version/version.h"
#include "win32/codepage.h"
#include "win32/errors.h"

namespace {

// The root block of the buffer: VS_VERSIONINFO with its key and the fixed information.
struct VersionBlock {
  // Set to the size of the whole block, 92 bytes: 40 up to Value and 52 for Value itself.
  WORD wLength;
  WORD wValueLength;
  WORD wType;
  WCHAR szKey[16];
  WORD Padding1;
  VS_FIXEDFILEINFO Value;
};
// Three words (6 bytes), the key (32) and the padding word (2) make 40, a multiple of 4 as the
// DWORDs of Value need.
static_assert(offsetof(VersionBlock, Value) == 40);
constexpr WCHAR kKey[16] = u"VS_VERSION_INFO";

// Owns the descriptor of one file opened for reading. The constructor reports failure through
// error(), so callers must check that before using Read. Copying is disabled because two owners
// would close the same descriptor.
class File {
 public:
  explicit File(LPCWSTR path) {
    std::string p = win32::ToUtf8(path);
    // Turns Windows separators into POSIX ones, so dir\app.exe opens as dir/app.exe.
    for (char& c : p)
      if (c == '\\') c = '/';
    fd_ = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
               : errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                   : ERROR_OPEN_FAILED;
      return;
    }
    struct stat st {};
    // Opening a directory read-only succeeds, so the type is checked here. Such a path gets the
    // same error as a file without a note, and the destructor still closes the descriptor.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = ERROR_RESOURCE_TYPE_NOT_FOUND;
      return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  DWORD error() const { return error_; }

  bool Read(std::uint64_t offset, void* buf, std::size_t n) const {
    // Comparing n with the remaining bytes, not offset + n with the size, avoids wrap-around for
    // huge offsets.
    if (offset > size_ || n > size_ - offset) return false;
    auto* out = static_cast<char*>(buf);
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop continues from where it stopped. An
      // interrupted call is retried; 0 means the file became shorter after its size was taken.
      ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// The version note of the file; false with the last error set.
bool ReadNote(LPCWSTR path, VS_FIXEDFILEINFO* info) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  File file(path);
  if (file.error() != ERROR_SUCCESS) {
    SetLastError(file.error());
    return false;
  }
  auto read = [&file](std::uint64_t offset, void* buf, std::size_t n) { return file.Read(offset, buf, n); };
  // A file that is not ELF and one without the note give the same last error.
  if (version::FindVersionNote(read, info) != version::NoteResult::Found) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  VS_FIXEDFILEINFO info;
  // Runs the full note search although the size is constant, so a nonzero result means a note was
  // found.
  if (!ReadNote(lptstrFilename, &info)) return 0;
  return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VS_FIXEDFILEINFO info;
  if (!ReadNote(lptstrFilename, &info)) return FALSE;
  // Checked after the file is read, so a file error takes precedence over a short buffer. lpData
  // is written only once every check has passed.
  if (dwLen < sizeof(VersionBlock)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionBlock block{};
  block.wLength = sizeof(VersionBlock);
  block.wValueLength = sizeof(VS_FIXEDFILEINFO);
  block.wType = 0;
  std::memcpy(block.szKey, kKey, sizeof(kKey));
  block.Value = info;
  std::memcpy(lpData, &block, sizeof(block));
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionBlock block;
  // Works on a copy, so pBlock needs no particular alignment; it must have 92 readable bytes.
  std::memcpy(&block, pBlock, sizeof(block));
  if (block.wLength < sizeof(VersionBlock) || block.wValueLength != sizeof(VS_FIXEDFILEINFO) ||
      std::memcmp(block.szKey, kKey, sizeof(kKey)) != 0 || block.Value.dwSignature != VS_FFI_SIGNATURE) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::u16string sub(lpSubBlock);
  if (sub != u"\\") {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The result points into the caller's buffer, not the local copy, so it stays valid only as long
  // as that buffer does.
  auto* base = static_cast<const char*>(pBlock);
  *lplpBuffer = const_cast<char*>(base + offsetof(VersionBlock, Value));
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
