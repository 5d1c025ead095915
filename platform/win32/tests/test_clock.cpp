// The tick count, the wall clock and sleeps, on the real clock and on the test clock: wrap of the
// 32-bit tick count, sleeps and timed waits woken by Advance, the sleeper count, and the return
// to real time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "win32/sync.h"
#include "win32/testclock.h"
#include "win32/time.h"
#include "handle_holder.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace tc = win32::testclock;

class TestClock : public ::testing::Test {
 protected:
  void TearDown() override { tc::Disable(); }
};

// Real-time check that a flag stays clear for a while (the worker still sleeps).
bool StaysClear(const std::atomic<bool>& flag) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !flag.load();
}

TEST(RealClock, TickCountMovesForwardAndSleepLastsAtLeastItsTime) {
  ULONGLONG before = GetTickCount64();
  auto start = Steady::now();
  Sleep(30);
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(30));
  EXPECT_GE(GetTickCount64(), before + 29);
  // The 32-bit count is the low half of the 64-bit one; read the 64-bit count on both sides so a
  // millisecond boundary between the reads cannot fail the check.
  ULONGLONG low = GetTickCount64();
  DWORD tick = GetTickCount();
  ULONGLONG high = GetTickCount64();
  ASSERT_LE(low, high);
  EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(low)), static_cast<DWORD>(high - low))
      << "GetTickCount " << tick << " outside [" << low << ", " << high << "]";
}

// The coarse tick count is the same clock read at its last timer tick: never ahead of the tick
// count read after it, and it keeps up (a tick count read now is reached soon after).
TEST(RealClock, CoarseTickCountIsNeverAheadOfTheTickCountAndFollowsIt) {
  for (int i = 0; i < 1000; ++i) {
    DWORD coarse = GetTickCountCoarse();
    DWORD after = GetTickCount();
    ASSERT_LT(static_cast<DWORD>(after - coarse), 0x80000000u) << coarse << " is ahead of " << after;
  }
  const DWORD target = GetTickCount() + 20;
  const auto end = Steady::now() + std::chrono::seconds(20);
  while (static_cast<LONG>(GetTickCountCoarse() - target) < 0) {
    ASSERT_LT(Steady::now(), end) << "the coarse tick count stands still";
    Sleep(1);
  }
}

TEST(RealClock, SystemTimeAgreesWithTheSystemClock) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  EXPECT_EQ(st.wYear, utc.tm_year + 1900);
  EXPECT_EQ(st.wMonth, utc.tm_mon + 1);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  long long unixSeconds = static_cast<long long>((FileTimeToU64(ft) - 116444736000000000ull) / 10000000);
  EXPECT_LE(std::llabs(unixSeconds - static_cast<long long>(now)), 2);
}

TEST_F(TestClock, TickCountWrapsAtThirtyTwoBits) {
  tc::Enable(0xFFFFFF00u);
  EXPECT_TRUE(tc::IsEnabled());
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  EXPECT_EQ(GetTickCountCoarse(), 0xFFFFFF00u);
  DWORD before = GetTickCount();
  tc::Advance(0x200);
  EXPECT_EQ(GetTickCount(), 0x100u);
  EXPECT_EQ(GetTickCountCoarse(), 0x100u);
  EXPECT_EQ(GetTickCount64(), 0x100000100ull);
  EXPECT_EQ(static_cast<DWORD>(GetTickCount() - before), 0x200u);  // unsigned difference survives the wrap
}

TEST_F(TestClock, SleepEndsWhenAdvancePassesItsDeadline) {
  tc::Enable(1000);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(60000);
    woke = true;
  });
  ASSERT_TRUE(tc::WaitForSleepers(1));
  EXPECT_EQ(tc::Sleepers(), 1);
  tc::Advance(59999);
  EXPECT_TRUE(StaysClear(woke));
  EXPECT_EQ(tc::Sleepers(), 1);
  tc::Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(tc::Sleepers(), 0);
}

TEST_F(TestClock, TimedWaitTimesOutOnAdvanceAndEndsEarlyWhenSignalled) {
  tc::Enable();
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = WaitForSingleObject(e, 10000);
    done = true;
  });
  ASSERT_TRUE(tc::WaitForSleepers(1));
  tc::Advance(9999);
  EXPECT_TRUE(StaysClear(done));
  tc::Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);

  std::thread signalled([&] { result = WaitForSingleObject(e, 10000); });
  ASSERT_TRUE(tc::WaitForSleepers(1));
  SetEvent(e);
  signalled.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(tc::Sleepers(), 0);
}

TEST_F(TestClock, SocketWaitTimeOutFollowsTheTestClock) {
  tc::Enable();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> result{0};
  std::thread waiter([&] {
    HANDLE hs[] = {stop};
    result = WaitForObjectsOrFd(1, hs, fds[0], POLLIN, 120000, nullptr);
  });
  ASSERT_TRUE(tc::WaitForSleepers(1));
  tc::Advance(120000);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TestClock, EveryWaiterIsWokenByOneAdvance) {
  tc::Enable();
  std::atomic<int> woke{0};
  std::thread a([&] {
    Sleep(5000);
    woke++;
  });
  std::thread b([&] {
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    WaitForSingleObject(e, 60000);
    woke++;
  });
  ASSERT_TRUE(tc::WaitForSleepers(2));
  tc::Advance(10000);  // a's deadline only
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(tc::Sleepers(), 1);
  tc::Advance(50000);
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST_F(TestClock, WallClockFollowsTheTestClock) {
  // 2014-03-05 09:07:02.045 UTC
  const ULONGLONG start = 116444736000000000ull + 1394010422ull * 10000000ull + 45ull * 10000ull;
  tc::Enable(0, start);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2014);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 5);
  EXPECT_EQ(st.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(st.wHour, 9);
  EXPECT_EQ(st.wMinute, 7);
  EXPECT_EQ(st.wSecond, 2);
  EXPECT_EQ(st.wMilliseconds, 45);
  tc::Advance(1000);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(FileTimeToU64(ft), start + 1000 * 10000);

  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  GetLocalTime(&st);
  EXPECT_EQ(st.wHour, 10);
  EXPECT_EQ(st.wSecond, 3);
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(TestClock, DisableLetsTheRestOfASleepRunInRealTime) {
  tc::Enable();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(100100);
    woke = true;
  });
  ASSERT_TRUE(tc::WaitForSleepers(1));
  tc::Advance(100000);
  EXPECT_TRUE(StaysClear(woke));
  auto start = Steady::now();
  tc::Disable();  // 100 ms are left, now in real time
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(90));
}

TEST_F(TestClock, WaitBegunOnTheRealClockMovesToTheTestClockWhenItComesOn) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> result{0};
  std::thread waiter([&] { result = WaitForSingleObject(e, 600000); });  // ten minutes
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tc::Enable();
  ASSERT_TRUE(tc::WaitForSleepers(1));
  tc::Advance(600000);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST_F(TestClock, ZeroAndInfiniteWaitsAreNotSleepers) {
  tc::Enable();
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  std::thread waiter([&] { WaitForSingleObject(e, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(tc::Sleepers(), 0);
  EXPECT_FALSE(tc::WaitForSleepers(1, 10));
  SetEvent(e);
  waiter.join();
}

}  // namespace
