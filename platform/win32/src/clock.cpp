// Tick count, wall clock and sleeps, on the real clock or on the test clock when it is enabled.
#include <poll.h>
#include <sched.h>

#include <ctime>

#include "internal.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace win32::detail {

// The monotonic clock is not moved when the wall clock is set, so intervals measured with it stay
// valid.
std::uint64_t RealMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Scales seconds to 100 ns units and adds the distance from 1601 to the Unix epoch.
std::uint64_t RealFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace win32::detail

namespace {

// TestClockNow returns false when the real clock applies; the null argument is the tick count,
// which is not needed here.
std::uint64_t NowFileTime() {
  std::uint64_t ft;
  if (win32::detail::TestClockNow(nullptr, &ft)) return ft;
  return win32::detail::RealFileTime();
}

// Splits a FILETIME into calendar fields, in UTC or in the process's time zone.
void ToSystemTime(std::uint64_t ft, bool local, SYSTEMTIME* st) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  // A time before 1970 wraps in the unsigned subtraction, and the cast turns it into the right
  // negative distance.
  std::int64_t since = static_cast<std::int64_t>(ft - kUnixEpoch);
  std::int64_t secs = since / 10000000;
  std::int64_t rest = since % 10000000;
  // Division rounds toward zero, but the calendar needs the second below. One unit before the
  // epoch gives secs 0 and rest -1, which becomes secs -1 and rest 9999999: 23:59:59.999 on
  // 1969-12-31.
  if (rest < 0) {
    rest += 10000000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  if (local)
    localtime_r(&t, &parts);
  else
    gmtime_r(&t, &parts);
  st->wYear = static_cast<WORD>(parts.tm_year + 1900);
  st->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  st->wDay = static_cast<WORD>(parts.tm_mday);
  st->wHour = static_cast<WORD>(parts.tm_hour);
  st->wMinute = static_cast<WORD>(parts.tm_min);
  st->wSecond = static_cast<WORD>(parts.tm_sec);
  st->wMilliseconds = static_cast<WORD>(rest / 10000);
}

}  // namespace

ULONGLONG GetTickCount64() {
  std::uint64_t tick;
  if (win32::detail::TestClockNow(&tick, nullptr)) return tick;
  return win32::detail::RealMonotonicNs() / 1000000;
}

// Cutting to 32 bits causes the wrap; a DWORD difference of two ticks stays right across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

DWORD GetTickCountCoarse() {
  std::uint64_t tick;
  if (win32::detail::TestClockNow(&tick, nullptr)) return static_cast<DWORD>(tick);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // the same clock at its last timer tick
  return static_cast<DWORD>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                            static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void GetSystemTimeAsFileTime(LPFILETIME lpFileTime) { *lpFileTime = U64ToFileTime(NowFileTime()); }

void GetSystemTime(LPSYSTEMTIME lpSystemTime) { ToSystemTime(NowFileTime(), false, lpSystemTime); }

void GetLocalTime(LPSYSTEMTIME lpSystemTime) { ToSystemTime(NowFileTime(), true, lpSystemTime); }

void Sleep(DWORD dwMilliseconds) {
  // Zero only gives up the processor and never touches the timer, so it returns at once on the
  // test clock too.
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  win32::detail::WaitTimer timer(dwMilliseconds);
  // The remaining time is asked for again on each pass, so a signal or an early wake does not
  // shorten the sleep.
  for (;;) {
    int timeout = timer.PollTimeout();
    if (timeout == 0) return;
    pollfd p{timer.WakeFd(), POLLIN, 0};
    // Without a wake descriptor, poll gets no entries and serves as a plain time-out.
    int n = poll(&p, p.fd >= 0 ? 1 : 0, timeout);
    // A wake left pending would make the next poll return at once and the loop spin.
    if (n > 0 && p.revents) timer.ClearWake();
  }
}

// The alertable flag is ignored, so the result is 0 in all cases.
DWORD SleepEx(DWORD dwMilliseconds, BOOL /*bAlertable*/) {
  Sleep(dwMilliseconds);
  return 0;
}
