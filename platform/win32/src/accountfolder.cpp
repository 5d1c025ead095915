// Account folders under the platform root, and the choice of folder for a program's own files.
#include "win32/accountfolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "win32/codepage.h"
#include "win32/root.h"

namespace win32 {
namespace {

// Whether this process (its effective ids) may write path: for a folder also enter it.
bool MayWrite(const std::string& path, bool* exists) {
  struct stat st {};
  *exists = stat(path.c_str(), &st) == 0;
  if (!*exists) return false;
  int mode = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

std::string OsPath(std::u16string path) {
  for (auto& c : path)
    if (c == u'\\') c = u'/';
  return ToUtf8(path);
}

}  // namespace

bool AccountName(uid_t uid, std::string* name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found || !found->pw_name || !*found->pw_name) return false;
  *name = found->pw_name;
  return true;
}

std::string AccountFolder(const std::string& name) { return PlatformPath("users/" + name); }

std::u16string FolderForWriting(const std::u16string& folder, const std::u16string& entry) {
  std::string dir = OsPath(folder);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  bool exists = false;
  if (MayWrite(dir + OsPath(entry), &exists)) return folder;
  if (!exists && MayWrite(dir.empty() ? std::string(".") : dir, &exists)) return folder;

  std::string name;
  if (!AccountName(geteuid(), &name)) return folder;
  std::string own = AccountFolder(name);
  struct stat st {};
  // Only a real folder of the account's own, never a link planted in its place.
  if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return folder;
  if (!MayWrite(own, &exists)) return folder;
  return FromUtf8(own) + u"/";
}

}  // namespace win32
