// The embedded store's folder and files, given to the store's group.
#include "store_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace mapi::detail {
namespace {

bool StoreGroup(gid_t* gid) {
  const std::string name = StoreGroupName();
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group grp {};
  struct group* found = nullptr;
  while (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found) return false;
  *gid = found->gr_gid;
  return true;
}

// Gives an open file or folder to the group with the mode; only root may give away another's.
void Give(int fd, gid_t gid, mode_t mode) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (st.st_uid != geteuid() && geteuid() != 0) return;
  if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return;
  if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
}

// The same through a path-only descriptor (O_PATH), which fchown and fchmod do not take.
void GivePath(int fd, const struct stat& st, gid_t gid, mode_t mode) {
  if (st.st_uid != geteuid() && geteuid() != 0) return;
  if (st.st_gid != gid && fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH) != 0) return;
  if ((st.st_mode & 07777) != mode) chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

}  // namespace

std::string StoreGroupName() {
  const char* name = std::getenv("VELTRANE_MAIL_GROUP");
  return (name && *name) ? std::string(name) : std::string("veltrane-mail");
}

void PrepareStoreFolder(const std::string& dir) {
  gid_t gid = 0;
  bool shared = StoreGroup(&gid);
  if (mkdir(dir.c_str(), shared ? 02770 : 0700) != 0 && errno != EEXIST) return;
  if (!shared) return;
  // Never through a link: only the folder itself is given to the group.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Give(fd, gid, 02770);
  close(fd);
}

void ShareStoreFiles(const std::string& dir) {
  gid_t gid = 0;
  if (!StoreGroup(&gid)) return;
  // SQLite holds POSIX locks on these files: closing an ordinary descriptor of one would drop
  // every lock this process has on it, so they are reached through path-only descriptors.
  for (const char* name : {"/store.db", "/store.db-wal", "/store.db-shm"}) {
    int fd = open((dir + name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) GivePath(fd, st, gid, 0660);
    close(fd);
  }
}

}  // namespace mapi::detail
