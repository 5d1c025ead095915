// The platform root directory: VELTRANE_ROOT, else /var/lib/veltrane; made on first use.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

#include "win32/root.h"

namespace {

struct RootCache {
  std::mutex lock;
  // Every root handed out stays alive (references to it may be kept); the last one is current.
  std::list<std::string> roots;
  bool valid = false;
};

RootCache& Cache() {
  static RootCache* c = new RootCache;
  return *c;
}

// mkdir -p with mode 0755; an existing directory is fine. The mode is set whatever the umask, so
// services that run under other accounts can reach the registry beneath.
void MakeDirectories(const std::string& path) {
  for (std::string::size_type pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) == 0) {
        chmod(part.c_str(), 0755);
      } else if (errno != EEXIST) {
        return;
      }
    }
  }
}

}  // namespace

namespace win32 {

const std::string& PlatformRoot() {
  RootCache& c = Cache();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.valid) {
    const char* env = std::getenv("VELTRANE_ROOT");
    std::string root = env && *env ? env : "/var/lib/veltrane";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MakeDirectories(root);
    c.roots.push_back(root);
    c.valid = true;
  }
  return c.roots.back();
}

std::string PlatformPath(const std::string& relative) {
  const std::string& root = PlatformRoot();
  if (relative.empty()) return root;
  if (root == "/") return "/" + relative;
  return root + "/" + relative;
}

void ResetPlatformRootForTests() {
  RootCache& c = Cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.valid = false;
}

}  // namespace win32
