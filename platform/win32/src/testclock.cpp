// The test clock and the time limit of waits and sleeps (WaitTimer), which follows whichever
// clock is in force. A waiter on the test clock is registered as a sleeper and is woken through
// its thread's wake eventfd when Advance passes its deadline or the clock is switched off.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "futex.h"
#include "internal.h"
#include "win32/sync.h"
#include "win32/testclock.h"

namespace win32::detail {

struct TestClockAccess {
  static std::uint64_t& End(WaitTimer& t) { return t.end_; }
  static bool& Registered(WaitTimer& t) { return t.registered_; }
  static bool& RealListed(WaitTimer& t) { return t.realListed_; }
  static WaitTimer*& Prev(WaitTimer& t) { return t.prev_; }
  static WaitTimer*& Next(WaitTimer& t) { return t.next_; }
  static void Wake(WaitTimer& t);
};

namespace {

// A list of timers linked through the timers themselves, so that a wait that blocks allocates
// nothing to be found by the clock.
struct TimerList {
  WaitTimer* head = nullptr;
  int size = 0;
  void Insert(WaitTimer* t) {
    TestClockAccess::Prev(*t) = nullptr;
    TestClockAccess::Next(*t) = head;
    if (head) TestClockAccess::Prev(*head) = t;
    head = t;
    ++size;
  }
  void Erase(WaitTimer* t) {
    WaitTimer* prev = TestClockAccess::Prev(*t);
    WaitTimer* next = TestClockAccess::Next(*t);
    if (prev)
      TestClockAccess::Next(*prev) = next;
    else
      head = next;
    if (next) TestClockAccess::Prev(*next) = prev;
    TestClockAccess::Prev(*t) = TestClockAccess::Next(*t) = nullptr;
    --size;
  }
};

struct TestClock {
  // Written under the lock; read without it by every tick count and timed wait, so on a line of
  // its own: the lock's line moves between the threads that block and wake.
  alignas(64) std::atomic<bool> enabled{false};
  alignas(64) std::mutex lock;
  std::condition_variable sleepersChanged;
  std::uint64_t nowMs = 0;
  std::uint64_t startMs = 0;
  std::uint64_t startFileTime = 0;
  TimerList sleepers;
  TimerList realWaiters;  // timed waits on the real clock
};

TestClock& Clock() {
  static TestClock* clock = new TestClock;  // used by waits during static destruction too
  return *clock;
}

// Readable when the test clock has woken this thread; one per thread, made on first use.
struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
thread_local WakeFd t_wake;

int ThreadWakeFd() {
  if (t_wake.fd < 0) t_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return t_wake.fd;
}

// With the clock lock held: stops counting t as a sleeper.
void Unregister(TestClock& c, WaitTimer& t) {
  if (!TestClockAccess::Registered(t)) return;
  c.sleepers.Erase(&t);
  TestClockAccess::Registered(t) = false;
  c.sleepersChanged.notify_all();
}

// With the clock lock held: files t as a waiter on the real clock, or takes it off that list.
void ListReal(TestClock& c, WaitTimer& t, bool on) {
  if (TestClockAccess::RealListed(t) == on) return;
  if (on)
    c.realWaiters.Insert(&t);
  else
    c.realWaiters.Erase(&t);
  TestClockAccess::RealListed(t) = on;
}

// With the clock lock held: wakes and forgets every sleeper whose deadline has passed (all of
// them when `all`).
void WakeSleepers(TestClock& c, bool all) {
  for (WaitTimer* t = c.sleepers.head; t;) {
    WaitTimer* next = TestClockAccess::Next(*t);
    if (all || TestClockAccess::End(*t) <= c.nowMs) {
      c.sleepers.Erase(t);
      TestClockAccess::Registered(*t) = false;
      TestClockAccess::Wake(*t);
    }
    t = next;
  }
  c.sleepersChanged.notify_all();
}

constexpr std::uint64_t kNsPerMs = 1000000;

}  // namespace

// With the clock lock held (the timer cannot end meanwhile): makes its thread look again.
void TestClockAccess::Wake(WaitTimer& t) {
  if (t.wakeWord_) {
    t.wakeWord_->fetch_add(1, std::memory_order_release);
    FutexWake(t.wakeWord_, INT_MAX);
    return;
  }
  if (t.wakeFd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(t.wakeFd_, &one, sizeof one);
  (void)n;  // a counter that is already raised is as good
}

bool TestClockNow(std::uint64_t* tickMs, std::uint64_t* fileTime) {
  TestClock& c = Clock();
  if (!c.enabled.load(std::memory_order_acquire)) return false;  // the real clock: no lock
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.enabled.load(std::memory_order_relaxed)) return false;
  if (tickMs) *tickMs = c.nowMs;
  if (fileTime) *fileTime = c.startFileTime + (c.nowMs - c.startMs) * 10000;
  return true;
}

WaitTimer::WaitTimer(DWORD ms, std::atomic<std::uint32_t>* wakeWord) : finite_(ms != INFINITE), wakeWord_(wakeWord) {
  if (!finite_) return;
  if (!wakeWord_) wakeFd_ = ThreadWakeFd();
  TestClock& c = Clock();
  // On the real clock no lock: a test clock that comes on from here is seen by PollTimeout,
  // which carries the time left over to it.
  if (!c.enabled.load(std::memory_order_acquire)) {
    end_ = RealMonotonicNs() + ms * kNsPerMs;
    return;
  }
  std::lock_guard<std::mutex> g(c.lock);
  if (c.enabled.load(std::memory_order_relaxed)) {
    onTest_ = true;
    end_ = c.nowMs + ms;
  } else {
    end_ = RealMonotonicNs() + ms * kNsPerMs;
  }
}

WaitTimer::~WaitTimer() {
  // Only PollTimeout puts a timer on a list, and only on this thread; a sleeper is always a
  // timer on the test clock.
  if (!finite_ || (!onTest_ && !realListed_)) return;
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  Unregister(c, *this);
  ListReal(c, *this, false);
}

int WaitTimer::PollTimeout() {
  if (!finite_) return -1;
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.enabled.load(std::memory_order_relaxed)) {
    ListReal(c, *this, false);
    if (!onTest_) {  // the test clock came on during the wait: keep the time that was left
      std::uint64_t now = RealMonotonicNs();
      std::uint64_t leftNs = end_ > now ? end_ - now : 0;
      end_ = c.nowMs + (leftNs + kNsPerMs - 1) / kNsPerMs;
      onTest_ = true;
    }
    if (c.nowMs >= end_) {
      Unregister(c, *this);
      return 0;
    }
    if (!registered_) {
      c.sleepers.Insert(this);
      registered_ = true;
      c.sleepersChanged.notify_all();
    }
    return wakeWord_ || wakeFd_ >= 0 ? -1 : 10;  // without a way to be woken, look at the clock often
  }
  Unregister(c, *this);
  ListReal(c, *this, true);
  std::uint64_t now = RealMonotonicNs();
  if (onTest_) {  // the test clock went off during the wait: what was left runs in real time
    std::uint64_t leftMs = end_ > c.nowMs ? end_ - c.nowMs : 0;
    end_ = now + leftMs * kNsPerMs;
    onTest_ = false;
  }
  if (now >= end_) return 0;
  std::uint64_t leftMs = (end_ - now + kNsPerMs - 1) / kNsPerMs;
  return static_cast<int>(std::min<std::uint64_t>(leftMs, INT_MAX));
}

void WaitTimer::ClearWake() {
  if (wakeFd_ < 0) return;
  std::uint64_t v;
  ssize_t n = ::read(wakeFd_, &v, sizeof v);
  (void)n;  // nothing to clear is fine
}

}  // namespace win32::detail

namespace win32::testclock {

using detail::Clock;
using detail::TestClock;

void Enable(DWORD startTick, ULONGLONG startFileTime) {
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  c.nowMs = startTick;
  c.startMs = startTick;
  c.startFileTime = startFileTime;
  c.enabled.store(true, std::memory_order_release);
  detail::WakeSleepers(c, true);  // sleepers of an earlier test clock look again
  for (detail::WaitTimer* t = c.realWaiters.head; t; t = detail::TestClockAccess::Next(*t))
    detail::TestClockAccess::Wake(*t);  // and so do real ones
}

void Disable() {
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  c.enabled.store(false, std::memory_order_release);
  detail::WakeSleepers(c, true);
}

bool IsEnabled() {
  TestClock& c = Clock();
  return c.enabled.load(std::memory_order_acquire);
}

void Advance(DWORD ms) {
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.enabled.load(std::memory_order_relaxed)) return;
  c.nowMs += ms;
  detail::WakeSleepers(c, false);
}

int Sleepers() {
  TestClock& c = Clock();
  std::lock_guard<std::mutex> g(c.lock);
  return c.sleepers.size;
}

bool WaitForSleepers(int n, DWORD realTimeoutMs) {
  TestClock& c = Clock();
  std::unique_lock<std::mutex> g(c.lock);
  return c.sleepersChanged.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                                    [&] { return c.sleepers.size >= n; });
}

}  // namespace win32::testclock
