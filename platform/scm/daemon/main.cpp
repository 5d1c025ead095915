// veltraned: the platform daemon. It serves the service control manager (and with it the
// "RPCSS" service) on its socket under the platform root, and the COM activation broker,
// until it is told to end (SIGTERM, SIGINT) or its platform root goes away. One daemon runs
// per platform root.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "activation.h"
#include "component.h"
#include "manager.h"
#include "win32/root.h"

namespace {

// The parts the daemon serves, started in this order and stopped in the reverse one.
// A new part is one more line here.
const veltraned::ComponentFactory kComponents[] = {
    veltraned::MakeServiceManager,
    veltraned::MakeActivationBroker,
};

int Usage() {
  std::fprintf(stderr, "usage: veltraned [--stop-timeout-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  veltraned::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stop-timeout-ms" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*end || v == 0 || v > 3600000) return Usage();
      options.stop_timeout_ms = static_cast<unsigned>(v);
    } else {
      return Usage();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (chdir("/") != 0) return 1;  // hold no directory of the caller that started it
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // every thread started below inherits the mask

  const std::string& root = win32::PlatformRoot();
  struct stat root_stat {};
  if (stat(root.c_str(), &root_stat) != 0) {
    std::fprintf(stderr, "veltraned: no platform root %s\n", root.c_str());
    return 1;
  }
  // One daemon per root: the second one finds the lock taken and leaves.
  int lock = open(win32::PlatformPath("veltraned.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;

  std::vector<std::unique_ptr<veltraned::Component>> running;
  for (auto make : kComponents) {
    auto c = make(options);
    if (!c->Start()) {
      std::fprintf(stderr, "veltraned: the %s did not start\n", c->Name());
      c->Stop();
      break;
    }
    running.push_back(std::move(c));
  }
  if (running.size() == std::size(kComponents)) {
    for (;;) {
      timespec tick{1, 0};
      int sig = sigtimedwait(&ending, nullptr, &tick);
      if (sig > 0) break;
      struct stat now {};
      if (stat(root.c_str(), &now) != 0 || now.st_ino != root_stat.st_ino) break;  // the root went away
    }
  }
  for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
  return running.size() == std::size(kComponents) ? 0 : 1;
}
