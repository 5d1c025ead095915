// The crash dump in place of MiniDumpWriteDump: a readable text file with a backtrace of every
// thread, then /proc/self/status and /proc/self/maps.
//
// Each other thread is asked with a signal to take its own backtrace into one shared slot,
// one thread at a time; a thread that does not answer in time (it blocks the signal, or has
// ended) is listed without frames. Frames are named with backtrace_symbols_fd, which gives the
// module and offset of each frame, so addresses can be resolved later against the binaries.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win32/file.h"
#include "win32/process.h"

namespace win32::detail {
namespace {

constexpr int kMaxFrames = 64;
constexpr long kAnswerTimeoutMs = 500;  // per thread
constexpr long kTotalTimeoutMs = 5000;  // for all threads together

enum CaptureState : int { kIdle, kRequested, kCapturing, kDone };

struct CaptureSlot {
  std::atomic<int> state{kIdle};
  std::atomic<long> target{0};
  std::atomic<int> count{0};
  void* frames[kMaxFrames];
};

CaptureSlot g_slot;
std::mutex g_dumpLock;

int DumpSignal() { return SIGRTMIN + 3; }

void OnDumpSignal(int, siginfo_t*, void*) {
  int savedErrno = errno;
  if (syscall(SYS_gettid) == g_slot.target.load()) {
    int expected = kRequested;
    if (g_slot.state.compare_exchange_strong(expected, kCapturing)) {
      g_slot.count.store(backtrace(g_slot.frames, kMaxFrames));
      g_slot.state.store(kDone);
    }
  }
  errno = savedErrno;
}

// The handler stays installed once set: a late answer must never meet the default action of a
// real-time signal, which ends the process.
void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnDumpSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(DumpSignal(), &sa, nullptr);
  });
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Writes everything or remembers the failure.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void Write(const char* p, size_t n) {
    while (n > 0 && error_ == 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void Text(const char* s) { Write(s, std::strlen(s)); }
  template <class... A>
  void Format(const char* fmt, A... args) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n > 0) Write(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  void CopyFile(const char* path) {
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      Format("(cannot read %s: %s)\n", path, std::strerror(errno));
      return;
    }
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      Write(buf, static_cast<size_t>(r));
    }
    ::close(in);
  }
  void Frames(void* const* frames, int n) {
    if (error_ != 0) return;
    if (n <= 0) {
      Text("  (no frames)\n");
      return;
    }
    backtrace_symbols_fd(frames, n, fd_);
  }
  int Error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// A short file of /proc read whole into buf (at most size-1 bytes); "" when it cannot be read.
void ReadSmall(const char* path, char* buf, size_t size) {
  buf[0] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t r = ::read(fd, buf, size - 1);
  ::close(fd);
  buf[r > 0 ? r : 0] = '\0';
}

void ThreadHeader(Output& out, long tid, const char* note) {
  char path[64];
  char comm[64];
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
  ReadSmall(path, comm, sizeof comm);
  comm[std::strcspn(comm, "\n")] = '\0';
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  ReadSmall(path, stat, sizeof stat);
  // The state letter follows the name, which is in parentheses and may itself hold ")".
  const char* close = std::strrchr(stat, ')');
  char state = close && close[1] == ' ' ? close[2] : '?';
  out.Format("\nThread %ld \"%s\" state %c%s\n", tid, comm, state, note);
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') ids.push_back(id);
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Asks thread tid for its backtrace; returns the number of frames in g_slot, -1 when it did not
// answer, -2 when it is stuck inside its answer (the slot cannot be used again).
int CaptureOther(long tid, long* budgetMs) {
  g_slot.count.store(0);
  g_slot.target.store(tid);
  g_slot.state.store(kRequested);
  if (syscall(SYS_tgkill, static_cast<long>(getpid()), tid, DumpSignal()) != 0) {
    g_slot.state.store(kIdle);
    return -1;
  }
  long waited = 0;
  while (g_slot.state.load() != kDone && waited < kAnswerTimeoutMs && *budgetMs > 0) {
    SleepMs(1);
    ++waited;
    --*budgetMs;
  }
  int expected = kRequested;
  if (g_slot.state.compare_exchange_strong(expected, kIdle)) return -1;  // no answer
  for (long w = 0; g_slot.state.load() == kCapturing; ++w) {  // answering right now
    if (w >= kAnswerTimeoutMs) return -2;
    SleepMs(1);
  }
  g_slot.state.store(kIdle);
  return g_slot.count.load();
}

}  // namespace

bool WriteProcessDump(int fd) {
  std::lock_guard<std::mutex> g(g_dumpLock);
  InstallHandler();
  Output out(fd);

  char exe[512];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  std::vector<long> ids = ThreadIds();
  out.Format("Process dump of %s, process %ld\n", exe, static_cast<long>(getpid()));
  out.Format("Written %04d-%02d-%02d %02d:%02d:%02d.%03ld UTC\n", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  out.Format("Threads: %zu\n", ids.size());

  const long self = syscall(SYS_gettid);
  {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    ThreadHeader(out, self, " (writing this dump)");
    out.Frames(frames, count);
  }
  long budget = kTotalTimeoutMs;
  bool slotUsable = true;
  for (long tid : ids) {
    if (tid == self) continue;
    int count = slotUsable ? CaptureOther(tid, &budget) : -1;
    if (count == -2) slotUsable = false;
    ThreadHeader(out, tid, count < 0 ? " (did not answer)" : "");
    if (count >= 0) out.Frames(g_slot.frames, count);
  }

  out.Text("\n--- /proc/self/status ---\n");
  out.CopyFile("/proc/self/status");
  out.Text("\n--- /proc/self/maps ---\n");
  out.CopyFile("/proc/self/maps");

  if (out.Error() != 0) {
    SetLastError(out.Error() == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

}  // namespace win32::detail

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE /*DumpType*/,
                       void* /*ExceptionParam*/, void* /*UserStreamParam*/, void* /*CallbackParam*/) {
  if (hProcess != GetCurrentProcess() || ProcessId != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the own process can be dumped
    return FALSE;
  }
  int fd = win32::FileDescriptor(hFile);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return win32::detail::WriteProcessDump(fd) ? TRUE : FALSE;
}
