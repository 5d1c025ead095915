// Listens on and connects to Unix-domain stream sockets by their paths; whole-buffer sends and
// receives.
#include "win32/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace win32 {

namespace {
// Turns paths into connected or listening descriptors, and moves whole buffers over them. Both
// openers build the address here first, so a path that does not fit fails before a descriptor
// exists. A returned descriptor is the caller's to close; a failed opener closes its own and
// returns -1.
bool UnixAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The terminating zero must fit too: with a 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

int ConnectUnixSocket(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenUnixSocket(const std::string& path, mode_t mode, int backlog) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails with EADDRINUSE if the name exists, even when no process listens there any more.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), mode);
  return fd;
}

int AcceptUnixConnection(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The shortage may pass, and the pause keeps the retry loop from spinning meanwhile.
      usleep(100000);
      continue;
    }
    return -1;
  }
}

bool SendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE instead of returning an error.
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed; the buffer may then be partly filled.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace win32
