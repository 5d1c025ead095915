// The connection of a client to the manager daemon, which a root caller starts when none runs.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "handles.h"
#include "wire.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/root.h"
#include "win32/unix_socket.h"

namespace scm::detail {

Link::~Link() { close(fd_); }

DWORD Link::Call(const std::string& request, std::string* reply) {
  std::lock_guard<std::mutex> g(mu_);
  std::string body;
  if (!wire::SendFrame(fd_, request) || !wire::RecvFrame(fd_, &body) || body.size() < 4) return RPC_S_CALL_FAILED;
  std::uint32_t error = 0;
  std::memcpy(&error, body.data(), 4);
  *reply = body.substr(4);
  return error;
}

std::string ManagerSocketPath() { return win32::PlatformPath("scm.sock"); }

namespace {

// The daemon's program: VELTRANE_SCM_DAEMON, else "veltraned" beside the calling program,
// else the installed one.
std::string DaemonProgram() {
  if (const char* env = getenv("VELTRANE_SCM_DAEMON"); env && *env) return env;
  char16_t self[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string mine = win32::ToUtf8(std::u16string(self, n));
  size_t slash = mine.rfind('/');
  if (slash != std::string::npos) {
    std::string beside = mine.substr(0, slash + 1) + "veltraned";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "/usr/sbin/veltraned";
}

// Starts the daemon detached from this process (it is not this process's child).
void StartDaemon() {
  std::string program = DaemonProgram();
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execv(program.c_str(), argv);
      _exit(127);
    }
    _exit(0);
  }
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::shared_ptr<Link> ConnectToManager(DWORD* error) {
  int fd = win32::ConnectUnixSocket(ManagerSocketPath());
  if (fd < 0 && geteuid() == 0) {
    static std::mutex starting;
    std::lock_guard<std::mutex> g(starting);
    fd = win32::ConnectUnixSocket(ManagerSocketPath());
    if (fd < 0) {
      StartDaemon();
      // The daemon listens once it holds the platform's manager lock; give it a few seconds.
      for (int i = 0; i < 500 && fd < 0; ++i) {
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        fd = win32::ConnectUnixSocket(ManagerSocketPath());
      }
    }
  }
  if (fd < 0) {
    *error = RPC_S_SERVER_UNAVAILABLE;
    return nullptr;
  }
  return std::make_shared<Link>(fd);
}

}  // namespace scm::detail

