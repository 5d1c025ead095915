// Messages between the manager's clients, the manager and its service processes: frames of a
// 32-bit length and a body of 32-bit numbers and UTF-16 strings, over a Unix stream socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scm::wire {

// Requests of a client to the manager; the reply starts with a Win32 error (0: done).
enum Op : std::uint32_t {
  kOpenManager = 1,  // access, identity -> handle
  kOpenService,      // manager handle, name, access, identity -> handle, canonical name
  kCreateService,    // manager handle, config, password, access, identity -> handle
  kClose,            // handle
  kDelete,           // service handle
  kQueryStatus,      // service handle -> status process
  kQueryConfig,      // service handle -> config
  kChangeConfig,     // service handle, changes
  kChangeConfig2,    // service handle, level, data
  kStart,            // service handle, arguments
  kControl,          // service handle, control -> status
  kEnum,             // manager handle, type, state -> list
  kLock,             // manager handle -> lock id
  kUnlock,           // lock id
  kQueryConfig2,     // service handle, level -> description or failure actions
};

// Messages on a service's control channel.
enum Channel : std::uint32_t {
  kChanArgs = 1,    // manager -> service: the arguments of the main function
  kChanControl,     // manager -> service: one control
  kChanStatus,      // service -> manager: a status report
};

class Writer {
 public:
  Writer& U32(std::uint32_t v);
  Writer& Str(const std::u16string& s);
  Writer& OptStr(const char16_t* s);  // null stays apart from empty
  Writer& List(const std::vector<std::u16string>& v);
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string bytes) : buf_(std::move(bytes)) {}
  bool U32(std::uint32_t* v);
  bool Str(std::u16string* s);
  bool OptStr(bool* present, std::u16string* s);
  bool List(std::vector<std::u16string>* v);
  bool ok() const { return ok_; }

 private:
  bool Take(void* out, size_t n);
  std::string buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// One frame each way; false when the peer is gone or the frame is malformed. Frames are at most
// 1 MiB. Writes never raise SIGPIPE.
bool SendFrame(int fd, const std::string& body);
bool RecvFrame(int fd, std::string* body);

}  // namespace scm::wire
