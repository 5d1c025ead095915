// Files behind HANDLE over POSIX descriptors, and the path operations beside them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handle.h"
#include "win32/codepage.h"
#include "win32/file.h"

namespace {

using win32::detail::KernelObject;
using win32::detail::ObjectKind;
using win32::detail::Ref;

class FileObject : public KernelObject {
 public:
  FileObject(int fd, DWORD access, DWORD share) : KernelObject(ObjectKind::File), fd_(fd), access_(access), share_(share) {}
  // The descriptor is closed when the last user is gone, so a read or write that runs while
  // another thread closes the handle never lands on a reused descriptor.
  ~FileObject() override { ::close(fd_); }

  int Fd() const { return fd_; }
  DWORD Access() const { return access_; }
  DWORD Share() const { return share_; }

 private:
  const int fd_;
  const DWORD access_;
  const DWORD share_;
};

Ref<FileObject> ResolveFile(HANDLE h) {
  return win32::detail::ResolveHandleAs<FileObject>(h, ObjectKind::File);
}

std::string ToPath(LPCWSTR p) {
  std::string s = win32::ToUtf8(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The Win32 code of an errno; ENOENT tells a missing file from a missing folder.
DWORD ErrorFromErrno(int e, const std::string& path = {}) {
  switch (e) {
    case ENOENT: {
      struct stat st;
      if (!path.empty() && ::stat(ParentOf(path).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ETXTBSY:
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL FailErrno(int e, const std::string& path = {}) {
  SetLastError(ErrorFromErrno(e, path));
  return FALSE;
}

// A descriptor that was opened without the access a read or write needs fails with EBADF.
BOOL FailIo(int e) {
  SetLastError(e == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(e));
  return FALSE;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncDirectoryOf(const std::string& path) {
  int d = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Renames without replacing an existing target; returns 0 or an errno (EEXIST when it exists).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails atomically when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Copies a file's bytes and mode to `to` through a temporary file beside it, so the target is
// either the old file or the whole new one. Returns 0 or an errno (EEXIST when replace is false
// and the target exists).
int CopyThroughTemporary(const std::string& from, const std::string& to, bool replace, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(in);
    return e;
  }
  if (IsDirectory(to)) {
    ::close(in);
    return EISDIR;
  }
  std::string tmpl = to + ".~cpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  std::string tmp(name.data());
  int e = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      e = errno;
      break;
    }
    if (r == 0) break;
    if ((e = WriteAll(out, buf.data(), static_cast<size_t>(r))) != 0) break;
  }
  if (e == 0 && ::fchmod(out, st.st_mode & 07777) != 0) e = errno;
  if (e == 0 && sync && ::fsync(out) != 0) e = errno;
  ::close(in);
  if (::close(out) != 0 && e == 0) e = errno;
  if (e == 0) {
    if (replace) {
      e = ::rename(tmp.c_str(), to.c_str()) == 0 ? 0 : errno;
    } else {
      e = RenameNoReplace(tmp, to);
    }
  }
  if (e != 0) ::unlink(tmp.c_str());
  return e;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL);
  const bool write = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL);
  int flags = O_CLOEXEC;
  if (lpSecurityAttributes && lpSecurityAttributes->bInheritHandle) flags = 0;
  if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;

  int create = 0;  // O_CREAT / O_EXCL / O_TRUNC of the first try
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      create = O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      create = O_CREAT | O_EXCL;  // then, when the file exists, open it (and report that)
      break;
    case OPEN_EXISTING:
      break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      create = O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }

  const std::string path = ToPath(lpFileName);
  bool existed = false;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), flags | create, 0666);
    if (fd >= 0 || errno != EEXIST || dwCreationDisposition == CREATE_NEW) break;
    // The file exists: open it as it is (CREATE_ALWAYS truncates it). Should it vanish in
    // between, the next round creates it.
    existed = true;
    fd = ::open(path.c_str(), flags | (dwCreationDisposition == CREATE_ALWAYS ? O_TRUNC : 0));
    if (fd < 0 && errno != ENOENT) break;
    existed = fd >= 0;
  }
  if (fd < 0) {
    FailErrno(errno, path);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {  // a folder is no file
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = win32::detail::NewHandle(new FileObject(fd, dwDesiredAccess, dwShareMode));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {

// ReadFile and WriteFile: checks the arguments, then calls step(fd, offset into the buffer, bytes
// left) until the whole count is moved. A read that meets the end of the file ends early.
template <typename Step>
BOOL MoveAll(HANDLE hFile, bool haveBuffer, DWORD count, LPDWORD lpDone, void* lpOverlapped, bool endAtZero,
             Step step) {
  if (lpDone) *lpDone = 0;
  if (lpOverlapped || (!haveBuffer && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Ref<FileObject> f = ResolveFile(hFile);
  if (!f) return FALSE;
  DWORD done = 0;
  while (done < count) {
    ssize_t r = step(f->Fd(), done, count - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (lpDone) *lpDone = done;
      return FailIo(errno);
    }
    if (r == 0 && endAtZero) break;
    done += static_cast<DWORD>(r);
  }
  if (lpDone) *lpDone = done;
  return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              void* lpOverlapped) {
  auto* p = static_cast<char*>(lpBuffer);
  return MoveAll(hFile, lpBuffer != nullptr, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped, true,
                 [p](int fd, DWORD at, DWORD left) { return ::read(fd, p + at, left); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               void* lpOverlapped) {
  const auto* p = static_cast<const char*>(lpBuffer);
  return MoveAll(hFile, lpBuffer != nullptr, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped, false,
                 [p](int fd, DWORD at, DWORD left) { return ::write(fd, p + at, left); });
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  Ref<FileObject> f = ResolveFile(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  std::int64_t distance = lpDistanceToMoveHigh
                              ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                                                               *lpDistanceToMoveHigh))
                                                           << 32) |
                                                          static_cast<std::uint32_t>(lDistanceToMove))
                              : lDistanceToMove;
  off_t base;
  if (dwMoveMethod == FILE_BEGIN) {
    base = 0;
  } else if (dwMoveMethod == FILE_CURRENT) {
    base = ::lseek(f->Fd(), 0, SEEK_CUR);
  } else if (dwMoveMethod == FILE_END) {
    struct stat st;
    base = ::fstat(f->Fd(), &st) == 0 ? st.st_size : -1;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    FailIo(errno);
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t target;
  if (__builtin_add_overflow(static_cast<std::int64_t>(base), distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the caller can only take a 32-bit position.
  if (!lpDistanceToMoveHigh && target > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (::lseek(f->Fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
    FailIo(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
  SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is a position, not a failure
  return static_cast<DWORD>(target);
}

BOOL SetEndOfFile(HANDLE hFile) {
  Ref<FileObject> f = ResolveFile(hFile);
  if (!f) return FALSE;
  off_t pos = ::lseek(f->Fd(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->Fd(), pos) != 0) return FailIo(errno);
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  Ref<FileObject> f = ResolveFile(hFile);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(f->Fd(), &st) != 0) {
    FailIo(errno);
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL FlushFileBuffers(HANDLE hFile) {
  Ref<FileObject> f = ResolveFile(hFile);
  if (!f) return FALSE;
  if (::fsync(f->Fd()) != 0) return FailIo(errno);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = ToPath(lpFileName);
  if (::unlink(path.c_str()) != 0) return FailErrno(errno, path);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !lpNewFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);  // moves at the next restart are not offered
    return FALSE;
  }
  const std::string from = ToPath(lpExistingFileName);
  const std::string to = ToPath(lpNewFileName);
  const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
  const bool sync = dwFlags & MOVEFILE_WRITE_THROUGH;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return FailErrno(errno, from);
  if (sync && S_ISREG(st.st_mode)) {
    // The data first, then the name: a crash right after the move must not leave an empty file
    // under the new name.
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  int e;
  if (replace) {
    // Replacing goes for files only, as on Windows; rename(2) would also replace an empty folder.
    if (IsDirectory(to)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    e = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  } else {
    e = RenameNoReplace(from, to);
  }
  if (e == EXDEV) {
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return FALSE;
    }
    e = CopyThroughTemporary(from, to, replace, sync);
    if (e == 0 && ::unlink(from.c_str()) != 0) e = errno;
  }
  if (e == EEXIST || e == ENOTEMPTY) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (e != 0) return FailErrno(e, to);
  if (sync) SyncDirectoryOf(to);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string from = ToPath(lpExistingFileName);
  const std::string to = ToPath(lpNewFileName);
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return FailErrno(errno, from);
  int e = CopyThroughTemporary(from, to, !bFailIfExists, false);
  if (e != 0) return FailErrno(e, to);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = ToPath(lpPathName);
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // "dumps\" names the folder
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    return FailErrno(errno, path);
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = ToPath(lpFileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    FailErrno(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

namespace win32 {

int FileDescriptor(HANDLE hFile) {
  Ref<FileObject> f = ResolveFile(hFile);
  return f ? f->Fd() : -1;
}

}  // namespace win32
