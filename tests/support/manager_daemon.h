// The platform's service-manager daemon as a child process of a test, in the platform root the
// test has set up.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "win32/unix_socket.h"

namespace testsupport {

// Whether something accepts connections on the socket file at path.
inline bool SocketAnswers(const std::string& path) {
  int fd = win32::ConnectUnixSocket(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Starts program (the daemon) with the given "--stop-timeout-ms" and waits, bounded, until its
// socket in root answers, and with withBroker the socket of its COM activation broker as well.
// *pid gets the child (-1 when none could be started, so the caller can still stop what did
// start); true once the daemon answers.
inline bool StartManagerDaemon(const char* program, const std::string& root, const char* stopTimeoutMs, pid_t* pid,
                               bool withBroker = false) {
  *pid = fork();
  if (*pid == 0) {
    execl(program, program, "--stop-timeout-ms", stopTimeoutMs, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (*pid <= 0) return false;
  auto up = [&] {
    return SocketAnswers(root + "/scm.sock") && (!withBroker || SocketAnswers(root + "/com/activation.sock"));
  };
  for (int i = 0; i < 1000; ++i) {
    if (up()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Stops a daemon started above (SIGTERM) and waits for it; its wait status, or -1 when none was
// running. *pid is -1 afterwards.
inline int StopManagerDaemon(pid_t* pid) {
  if (*pid <= 0) return -1;
  kill(*pid, SIGTERM);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
  return status;
}

}  // namespace testsupport
