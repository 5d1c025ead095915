// Acting identity per thread, and the platform's administrators group.
#include "win32/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace win32 {
namespace {

// Tells which identity the calling thread acts under and whether a user id counts as an
// administrator. A thread-local override takes precedence over the process's effective ids, so
// setting it affects no other thread. The administrator check ignores that override and judges
// just the uid it is given.
thread_local bool t_acting = false;
thread_local Identity t_identity{};

}  // namespace

Identity ActingIdentity() {
  if (t_acting) return t_identity;
  return Identity{geteuid(), getegid(), getpid()};
}

bool IsActingForOther() { return t_acting; }

void SetThreadActingIdentity(const Identity* id) {
  if (id) {
    t_identity = *id;
    t_acting = true;
  } else {
    t_acting = false;
  }
}

std::string AdministratorsGroupName() {
  const char* name = std::getenv("VELTRANE_ADMIN_GROUP");
  // An empty variable counts as unset.
  return (name && *name) ? std::string(name) : std::string("veltrane-admin");
}

bool IsAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const std::string groupName = AdministratorsGroupName();

  long bufSize = sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit; the size is only a start, doubled on ERANGE, such as
  // 16384 to 32768.
  std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
  struct group grp {};
  struct group* found = nullptr;
  while (getgrnam_r(groupName.c_str(), &grp, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  // An unknown group and a failed lookup both end here, denying everyone but uid 0.
  if (!found) return false;
  const gid_t adminGid = found->gr_gid;

  long pwSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pwBuf(pwSize > 0 ? static_cast<size_t>(pwSize) : 16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  while (getpwuid_r(uid, &pw, pwBuf.data(), pwBuf.size(), &user) == ERANGE)
    pwBuf.resize(pwBuf.size() * 2);
  if (!user) return false;
  if (user->pw_gid == adminGid) return true;

  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // On failure count holds the number needed: 100 groups resize the buffer to 164. On success it
  // holds the number filled in, which bounds the loop below.
  while (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
    groups.resize(static_cast<size_t>(count) + 64), count = static_cast<int>(groups.size());
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == adminGid) return true;
  return false;
}

}  // namespace win32
