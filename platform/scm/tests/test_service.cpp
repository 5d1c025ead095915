// A service program for the manager's tests. Its own command line is "MODE LOG [FILE]"; each
// start appends a line to LOG with its pid, uid and the arguments its main function received.
// MODE: run (stops on STOP), late (START_PENDING until LOG.go exists), crash (aborts once
// running), exit0 (ends with code 0 without reporting STOPPED), hangstop (ignores STOP),
// exitonstop (ends without STOPPED on STOP), read (also logs the errno of opening FILE, 0 when
// it opened).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scm/winsvc.h"
#include "win32/codepage.h"

namespace {

std::string g_mode, g_log, g_file;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::atomic<bool> g_stop{false};

void Report(DWORD state, DWORD accepted = SERVICE_ACCEPT_STOP, DWORD checkpoint = 0) {
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, checkpoint, 1000};
  SetServiceStatus(g_handle, &st);
}

void Handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  if (g_mode == "hangstop") return;
  if (g_mode == "exitonstop") _exit(0);
  Report(SERVICE_STOP_PENDING, 0, 1);
  g_stop = true;
}

void Main(DWORD argc, LPWSTR* argv) {
  std::string line = "start pid=" + std::to_string(getpid()) + " uid=" + std::to_string(geteuid()) + " args=";
  for (DWORD i = 0; i < argc; ++i) line += (i ? "," : "") + win32::ToUtf8(argv[i]);
  if (g_mode == "read") {
    int fd = open(g_file.c_str(), O_RDONLY);
    line += " read=" + std::to_string(fd >= 0 ? 0 : errno);
    if (fd >= 0) close(fd);
  }
  line += "\n";
  int log = open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (log >= 0) {
    (void)!write(log, line.data(), line.size());
    close(log);
  }
  g_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (g_mode == "late") {
    Report(SERVICE_START_PENDING, 0, 1);
    while (access((g_log + ".go").c_str(), F_OK) != 0) usleep(10000);
  }
  Report(SERVICE_RUNNING);
  if (g_mode == "crash") abort();
  if (g_mode == "exit0") _exit(0);
  while (!g_stop) usleep(10000);
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[1];
  g_log = argv[2];
  if (argc > 3) g_file = argv[3];
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u""), Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
