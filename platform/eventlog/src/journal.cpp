// Entries for the system journal over its datagram socket.
#include "journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace eventlog {
namespace {

// A larger datagram would need the journal's file-descriptor form: values are cut to fit, and
// the fields that would take an entry past its limit are left out.
constexpr size_t kMaxValue = 48 * 1024;
constexpr size_t kMaxDatagram = 128 * 1024;

std::string SocketPath() {
  const char* env = std::getenv("VELTRANE_JOURNAL_SOCKET");
  if (env) return env;
  return "/run/systemd/journal/socket";
}

void Append(std::string& out, const std::string& name, std::string value) {
  if (value.size() > kMaxValue) value.resize(kMaxValue);
  if (value.find('\n') == std::string::npos) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  out += name;
  out += '\n';
  std::uint64_t n = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += value;
  out += '\n';
}

}  // namespace

bool SendToJournal(const JournalFields& fields) {
  std::string path = SocketPath();
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::string datagram;
  for (const auto& [name, value] : fields) {
    std::string field;
    Append(field, name, value);
    if (datagram.size() + field.size() > kMaxDatagram) break;
    datagram += field;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A journal that cannot keep up loses the entry rather than stalling the caller: the event
  // file keeps every event.
  ssize_t n;
  do {
    n = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
               sizeof(addr));
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(datagram.size());
}

bool JournalListening() {
  std::string path = SocketPath();
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string ProgramName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "veltrane";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(p.find_last_of('/') + 1);
}

}  // namespace eventlog
