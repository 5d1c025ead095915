// The control channel of a process that the manager started: a socket inherited at the number
// that VELTRANE_SCM_CHANNEL names, carrying the start arguments and controls in and the status
// reports out.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "inherited_channel.h"
#include "wire.h"
#include "win32/sync.h"

namespace scm::detail {

namespace {

class InheritedChannel final : public ControlChannel {
 public:
  explicit InheritedChannel(int fd) : fd_(fd) {}

  std::vector<std::u16string> StartArguments() override {
    std::lock_guard<std::mutex> g(read_mu_);
    std::string body;
    std::vector<std::u16string> args;
    // The arguments are the manager's first message.
    while (!gone_ && args.empty()) {
      if (!wire::RecvFrame(fd_, &body)) {
        gone_ = true;
        break;
      }
      wire::Reader r(body);
      std::uint32_t type = 0;
      if (r.U32(&type) && type == wire::kChanArgs) r.List(&args);
    }
    return args;
  }

  bool NextControl(DWORD* pdwControl, DWORD dwMilliseconds) override {
    std::lock_guard<std::mutex> g(read_mu_);
    if (gone_) {
      Sleep(dwMilliseconds);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int timeout = dwMilliseconds == INFINITE ? -1 : static_cast<int>(dwMilliseconds);
    if (poll(&p, 1, timeout) <= 0) return false;
    std::string body;
    if (!wire::RecvFrame(fd_, &body)) {
      gone_ = true;  // the manager went away; the service carries on until it ends
      return false;
    }
    wire::Reader r(body);
    std::uint32_t type = 0, control = 0;
    if (!r.U32(&type) || type != wire::kChanControl || !r.U32(&control)) return false;
    *pdwControl = control;
    return true;
  }

  void ReportStatus(const SERVICE_STATUS& st) override {
    wire::Writer w;
    w.U32(wire::kChanStatus)
        .U32(st.dwServiceType)
        .U32(st.dwCurrentState)
        .U32(st.dwControlsAccepted)
        .U32(st.dwWin32ExitCode)
        .U32(st.dwServiceSpecificExitCode)
        .U32(st.dwCheckPoint)
        .U32(st.dwWaitHint);
    std::lock_guard<std::mutex> g(write_mu_);
    wire::SendFrame(fd_, w.bytes());
  }

 private:
  int fd_;
  std::mutex read_mu_, write_mu_;
  bool gone_ = false;
};

}  // namespace

ControlChannel* InheritedControlChannel() {
  static ControlChannel* channel = []() -> ControlChannel* {
    const char* env = getenv(kChannelVariable);
    if (!env || !*env) return nullptr;
    char* end = nullptr;
    long fd = strtol(env, &end, 10);
    if (*end || fd < 0 || fcntl(static_cast<int>(fd), F_GETFD) < 0) return nullptr;
    // The channel is this process's alone: programs it starts neither inherit nor see it.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    unsetenv(kChannelVariable);
    return new InheritedChannel(static_cast<int>(fd));
  }();
  return channel;
}

}  // namespace scm::detail
