// A stand-in for the system journal's socket in a temporary folder: the tests point
// VELTRANE_JOURNAL_SOCKET at it and read back the entries sent to it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

class JournalListener {
 public:
  JournalListener() {
    dir_ = std::filesystem::temp_directory_path() / ("journal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "socket").string();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    timeval tv{10, 0};  // a lost entry fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setenv("VELTRANE_JOURNAL_SOCKET", path_.c_str(), 1);
  }
  ~JournalListener() {
    setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
    close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // The fields of the next entry, decoding both forms of the native protocol.
  std::optional<std::map<std::string, std::string>> Next() {
    std::string buf(256 * 1024, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < buf.size()) {
      size_t nl = buf.find('\n', pos);
      if (nl == std::string::npos) return std::nullopt;
      std::string line = buf.substr(pos, nl - pos);
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        fields[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl + 1;
        continue;
      }
      if (nl + 9 > buf.size()) return std::nullopt;
      std::uint64_t len = 0;
      for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(static_cast<unsigned char>(buf[nl + 1 + i])) << (8 * i);
      if (nl + 9 + len + 1 > buf.size()) return std::nullopt;
      fields[line] = buf.substr(nl + 9, len);
      pos = nl + 9 + len + 1;
    }
    return fields;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
};
