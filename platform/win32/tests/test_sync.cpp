// Kernel objects and waits: events, semaphores, mutexes, wait-any / wait-all, time-outs,
// waits on objects and a socket together, handle lifetime, critical sections, interlocked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win32/process.h"
#include "win32/sync.h"
#include "handle_holder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exercises waits and the objects behind them, from plain results on one thread to races between
// many. Helper threads wait or signal, atomics carry their results back, and events or flags tell
// the main thread how far a helper has come. The racing tests add up what the waiters took and
// compare it with what was released, so a lost or doubled wake-up shows as a wrong total. Waiters
// are told to stop only after that total is reached, since an earlier stop could leave counts
// untaken.
HANDLE NewEvent(bool manual, bool initial) { return CreateEventW(nullptr, manual, initial, nullptr); }

// Waits in real time until pred holds (at most 20 s).
template <class P>
bool Eventually(P pred) {
  // The steady clock does not jump when the system time is set. The condition is tested before the
  // deadline, so one that already holds returns true at once.
  auto end = Clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Row by row one more object from the front is left unsignalled, so the expected index moves from
// 0 to 3 and then to a time-out.
TEST(Wait, WaitAnyReturnsLowestSignalledIndexOverMixedObjects) {
  struct Case {
    bool manualSet, semCount, mutexFree, autoSet;
    DWORD expected;
  };
  const Case cases[] = {
      {true, true, true, true, WAIT_OBJECT_0 + 0},  {false, true, true, true, WAIT_OBJECT_0 + 1},
      {false, false, true, true, WAIT_OBJECT_0 + 2}, {false, false, false, true, WAIT_OBJECT_0 + 3},
      {false, false, false, false, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    Handle manual(NewEvent(true, c.manualSet));
    Handle sem(CreateSemaphoreW(nullptr, c.semCount ? 1 : 0, 0x7FFFFFFF, nullptr));
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    Handle autoEvent(NewEvent(false, c.autoSet));
    if (!c.mutexFree) {  // owned by another thread, which stays alive meanwhile
      Handle owned(NewEvent(true, false)), done(NewEvent(true, false));
      std::thread t([&] {
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(owned);
        // The helper has to live until the check is over: if it ended as owner, the mutex would
        // count as abandoned and satisfy the wait at index 2.
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
      });
      // Without this wait the main thread could look before the helper owns the mutex, and take it
      // itself.
      WaitForSingleObject(owned, INFINITE);
      HANDLE all[] = {manual, sem, mutex, autoEvent};
      EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), c.expected);
      SetEvent(done);
      t.join();
      continue;
    }
    HANDLE all[] = {manual, sem, mutex, autoEvent};
    EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), c.expected);
  }
}

TEST(Wait, TimedWaitOnUnsignalledObjectTimesOutNoEarlierThanAsked) {
  Handle e(NewEvent(true, false));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  auto start = Clock::now();
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
  // The same handle may appear twice in a wait-any; a wait-all refuses it, as
  // BadArgumentsFailTheWait shows.
  HANDLE two[] = {e, e};
  start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

// A successful wait clears an auto-reset event but leaves a manual one set, so the second look
// without waiting tells the two kinds apart.
TEST(Wait, ManualEventStaysSignalledAutoEventIsConsumedOnce) {
  Handle manual(NewEvent(true, true));
  Handle autoEvent(NewEvent(false, true));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
}

TEST(Wait, SignalFromAnotherThreadEndsAnInfiniteWait) {
  Handle e(NewEvent(false, false));
  std::thread t([&] {
    // The delay makes it likely that the main thread blocks first. If the signal does come
    // earlier, the event stays set until the wait takes it, so either order ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  t.join();
}

// Signals given and taken while nobody blocks leave no trace for a waiter that blocks later: it
// sleeps through what was taken, and wakes for what comes while it waits.
TEST(Wait, StateChangedWhileNobodyBlocksIsRightForALaterBlockedWait) {
  Handle s(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  Handle e(NewEvent(true, false));
  // Each round leaves the semaphore at 0 and the event clear, so the timed wait after the loop has
  // nothing to find.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    ASSERT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
  }
  HANDLE both[2] = {s, e};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
  std::atomic<DWORD> result{0xFFFFFFFF};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely blocked in poll by now
  ASSERT_TRUE(SetEvent(e));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  // Taken while nobody polls: a blocked wait does not see the old signal.
  ASSERT_TRUE(ResetEvent(e));
  ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
}

TEST(Wait, WaitAllTakesNothingUntilEveryObjectIsThere) {
  Handle sem(CreateSemaphoreW(nullptr, 1, 10, nullptr));
  Handle e(NewEvent(false, false));
  HANDLE both[] = {sem, e};
  // The semaphore has a count but the event is clear, so the whole wait fails.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 1);  // the failed wait-all took no count

  // A waiter blocked in wait-all does not hold on to the part that is there.
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] { result = WaitForMultipleObjects(2, both, TRUE, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);  // count 2 -> 1
  // This completes the set: with the count at 1, the waiter takes the count and the event in one
  // step.
  SetEvent(e);
  t.join();
  // A successful wait-all reports WAIT_OBJECT_0, as no single index ended it.
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // wait-all took the last count
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);    // and the auto-reset event
}

// Covers a repeated handle in a wait-all, no objects at all, one more than the limit, and a handle
// value that belongs to no object. Exactly MAXIMUM_WAIT_OBJECTS is still accepted, even with one
// handle repeated, because that call is a wait-any.
TEST(Wait, BadArgumentsFailTheWait) {
  Handle e(NewEvent(true, true));
  HANDLE twice[] = {e, e};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& h : many) h = e;
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Semaphore, CountsAndLimitsAreKept) {
  Handle sem(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  ASSERT_NE(sem.h, nullptr);
  LONG previous = -1;
  // Leaves the count one below its maximum, so the next release just fits and the one after it
  // fails. The previous value is the count before the release: 0 here, then 0x7FFFFFFE.
  EXPECT_TRUE(ReleaseSemaphore(sem, 0x7FFFFFFE, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 0x7FFFFFFE);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
  // A start count above the maximum and a maximum of 0 are both refused with a null handle.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  Handle small(CreateSemaphoreW(nullptr, 2, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(small, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(small, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(small, 0), WAIT_TIMEOUT);
}

// 16 consumers wait on the semaphore and a stop event together, as a queue's worker does; every
// count released is taken exactly once.
TEST(Semaphore, SixteenWaitersTakeEveryReleaseExactlyOnce) {
  constexpr int kThreads = 16;
  constexpr LONG kTotal = 16 * 500;
  Handle sem(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  Handle stop(NewEvent(true, false));
  std::atomic<LONG> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kThreads; ++i) {
    consumers.emplace_back([&] {
      // The stop event stands first, so once it is set a consumer leaves even if counts remain.
      // The test therefore sets it only after the total has been reached.
      HANDLE hs[] = {stop, sem};
      for (;;) {
        DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) return;
        ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
        taken.fetch_add(1);
      }
    });
  }
  LONG released = 0;
  // The amounts run 1, 2, 3 and start again, so one release may wake several consumers. The
  // minimum trims the last step: after 7999 of 8000 counts, a step of 2 becomes 1.
  for (LONG n = 1; released < kTotal; n = n % 3 + 1) {
    LONG k = std::min<LONG>(n, kTotal - released);
    ASSERT_TRUE(ReleaseSemaphore(sem, k, nullptr));
    released += k;
  }
  EXPECT_TRUE(Eventually([&] { return taken.load() == kTotal; })) << taken.load();
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // nothing left over
  SetEvent(stop);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kTotal);  // and nothing taken twice
}

// Waiters on the semaphore alone (they sleep on its futex word) and waiters on it and a stop
// event (they poll) at once: every count released reaches exactly one of them.
TEST(Semaphore, SleepersAndPollersTogetherTakeEveryReleaseOnce) {
  constexpr int kEach = 6;
  constexpr LONG kTotal = 6000;
  Handle sem(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  Handle stop(NewEvent(true, false));
  // A waiter on the semaphore alone cannot see the stop event. It learns of the end from this
  // flag, and needs one more count to wake up and read it.
  std::atomic<bool> stopping{false};
  std::atomic<LONG> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kEach; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        ASSERT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
        if (stopping.load()) return;  // the counts released to end the test
        taken.fetch_add(1);
      }
    });
    waiters.emplace_back([&] {
      HANDLE hs[] = {stop, sem};
      for (;;) {
        DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) return;
        ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
        taken.fetch_add(1);
      }
    });
  }
  LONG released = 0;
  // The amounts 1 to 4 add up to 10, so 600 rounds release the 6000 counts.
  for (LONG n = 1; released < kTotal; n = n % 4 + 1) {
    LONG k = std::min<LONG>(n, kTotal - released);
    ASSERT_TRUE(ReleaseSemaphore(sem, k, nullptr));
    released += k;
    if (n == 4) std::this_thread::yield();  // let some of them go to sleep again
  }
  EXPECT_TRUE(Eventually([&] { return taken.load() == kTotal; })) << taken.load();
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  // The flag has to be set before the extra counts go out. Otherwise a sleeper could book one of
  // them as taken and wait again with no count left for it.
  stopping = true;
  SetEvent(stop);
  // One count for each sleeper. The pollers already see the stop event at the lower index and take
  // none; if one did, a sleeper would block and the join would not return.
  ASSERT_TRUE(ReleaseSemaphore(sem, kEach, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), kTotal);
}

// Wait-all on two semaphores beside waits on each one alone: a wait-all takes both counts or
// neither, and no count is lost or taken twice.
TEST(Wait, WaitAllAndSingleWaitsOnTheSameObjectsKeepEveryCount) {
  constexpr LONG kTotal = 3000;
  Handle a(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  Handle b(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<LONG> both{0}, onlyA{0}, onlyB{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      HANDLE hs[] = {a, b};
      // The 20 ms limit on the waits lets these loops see the stop flag without a last signal to
      // wake them.
      while (!stop.load())
        if (WaitForMultipleObjects(2, hs, TRUE, 20) == WAIT_OBJECT_0) both.fetch_add(1);
    });
    waiters.emplace_back([&] {
      while (!stop.load())
        if (WaitForSingleObject(a, 20) == WAIT_OBJECT_0) onlyA.fetch_add(1);
    });
    waiters.emplace_back([&] {
      while (!stop.load())
        if (WaitForSingleObject(b, 20) == WAIT_OBJECT_0) onlyB.fetch_add(1);
    });
  }
  for (LONG released = 0; released < kTotal;) {
    // Gives steps of 1 and 2 in turn: 0 released gives 1, 1 gives 2, 3 gives 1 again. Both
    // semaphores receive the same amount.
    LONG k = std::min<LONG>(1 + released % 3, kTotal - released);
    ASSERT_TRUE(ReleaseSemaphore(a, k, nullptr));
    ASSERT_TRUE(ReleaseSemaphore(b, k, nullptr));
    released += k;
  }
  // A wait-all takes one count from each semaphore, so its number is added to both sums. How the
  // counts divide between joint and single waits depends on the race, so only the sums are
  // checked.
  EXPECT_TRUE(Eventually([&] { return both + onlyA == kTotal && both + onlyB == kTotal; }))
      << both.load() << " " << onlyA.load() << " " << onlyB.load();
  stop = true;
  for (auto& t : waiters) t.join();
  // Checked again after the threads have ended, when no late take can change the numbers.
  EXPECT_EQ(both + onlyA, kTotal);
  EXPECT_EQ(both + onlyB, kTotal);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

// A wait-any looks at its objects as one state: once the stop event (index 0) is set, no waiter
// takes a count of the semaphore (index 1) released after it. The waiters look without blocking,
// over and over, so that they are in the middle of a look when the two are signalled.
TEST(Wait, WaitAnyTakesNoHigherObjectOnceALowerOneIsSignalled) {
  constexpr int kWaiters = 4;
  constexpr LONG kBefore = 50;
  for (int round = 0; round < 50; ++round) {
    Handle stop(NewEvent(true, false));
    Handle sem(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
    std::atomic<LONG> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        HANDLE hs[] = {stop, sem};
        for (;;) {
          DWORD r = WaitForMultipleObjects(2, hs, FALSE, 0);
          if (r == WAIT_OBJECT_0) return;
          if (r == WAIT_OBJECT_0 + 1) taken.fetch_add(1);
        }
      });
    }
    for (LONG i = 0; i < kBefore; ++i) ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    // The first 50 counts have to be gone before the stop event is set; one left over would be
    // mistaken for a count released after it.
    ASSERT_TRUE(Eventually([&] { return taken.load() == kBefore; }));
    SetEvent(stop);
    // These counts come after the stop signal, so all four should remain. A waiter that saw the
    // event clear and then looked at the semaphore separately could still take one.
    ASSERT_TRUE(ReleaseSemaphore(sem, kWaiters, nullptr));
    for (auto& t : waiters) t.join();
    // Counts what is left by draining it: each wait without blocking takes one until none remains.
    LONG left = 0;
    while (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) ++left;
    ASSERT_EQ(left, kWaiters) << "round " << round;
  }
}

// The holder acts on the semaphore as the handle calls do, and keeps it after its handle closed.
TEST(SemaphoreRef, ActsAsTheHandleCallsAndOutlivesTheHandle) {
  // The count starts at 1 with a maximum of 3. One release through the holder and one through the
  // handle fill it, so the third fails; three waits, shared between the two ways, then empty it.
  HANDLE h = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  win32::SemaphoreRef ref(h);
  ASSERT_TRUE(ref);
  LONG previous = -1;
  EXPECT_TRUE(ref.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(ReleaseSemaphore(h, 1, &previous));  // one object behind both
  EXPECT_EQ(previous, 2);
  EXPECT_FALSE(ref.Release(1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ref.Release(0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ref.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ref.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ref.Wait(0), WAIT_TIMEOUT);

  std::atomic<DWORD> result{0};
  std::thread waiter([&] { result = ref.Wait(INFINITE); });
  // The waiter may already be blocked or not yet have started. Both are fine, because it waits
  // through the holder and not through this handle.
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_TRUE(ref.Release(1, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);

  Handle e(NewEvent(true, true));
  // An event, a closed handle and no handle at all each give an empty holder, whose calls fail
  // with an error.
  for (win32::SemaphoreRef* empty : {new win32::SemaphoreRef(e.h), new win32::SemaphoreRef(h), new win32::SemaphoreRef()}) {
    EXPECT_FALSE(*empty);
    EXPECT_FALSE(empty->Release(1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(empty->Wait(0), WAIT_FAILED);
    delete empty;
  }
}

TEST(Event, AutoResetEventWakesOneOfManyWaitersPerSet) {
  constexpr int kThreads = 8;
  constexpr int kSets = 1000;
  Handle e(NewEvent(false, false));
  Handle stop(NewEvent(true, false));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kThreads; ++i) {
    waiters.emplace_back([&] {
      HANDLE hs[] = {stop, e};
      while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) woken.fetch_add(1);
    });
  }
  for (int i = 1; i <= kSets; ++i) {
    SetEvent(e);
    // The next set has to wait for this wake-up: an auto-reset event holds a single signal, so two
    // sets in a row could merge into one and the total would stay below 1000.
    ASSERT_TRUE(Eventually([&] { return woken.load() >= i; }));
  }
  SetEvent(stop);
  for (auto& t : waiters) t.join();
  // The loop above accepts more wake-ups than sets; this exact compare catches a set that woke two
  // waiters.
  EXPECT_EQ(woken.load(), kSets);
}

TEST(Mutex, OwnershipIsRecursiveAndOnlyTheOwnerReleases) {
  // The creating thread owns the mutex from the start, so the wait on the next line makes two
  // levels and two releases are needed.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
  std::atomic<DWORD> other{0}, release{TRUE}, lastError{0};
  // Tries the mutex from a new thread, because a wait by the owner itself would succeed. The last
  // error belongs to a thread, so it is read there, right after the release.
  auto probe = [&] {
    std::thread t([&] {
      other = WaitForSingleObject(m, 0);
      release = ReleaseMutex(m);
      lastError = GetLastError();
    });
    t.join();
  };
  probe();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_EQ(release.load(), static_cast<DWORD>(FALSE));
  EXPECT_EQ(lastError.load(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m));
  probe();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  probe();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);  // free: the other thread took and released it
  EXPECT_EQ(release.load(), static_cast<DWORD>(TRUE));
}

TEST(Mutex, OwnerThreadEndingAbandonsTheMutex) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle other(NewEvent(false, false));
  // The thread ends while it owns the mutex, and the join makes sure of that before the wait
  // below.
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  HANDLE hs[] = {other, m};
  // An abandoned mutex is reported with its index, here 1, added to WAIT_ABANDONED_0. The wait
  // still grants ownership, so a release is due.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));  // the new owner holds it normally
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment is reported once
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutex, AbandonmentEndsAWaitThatBlocksOnTheOwner) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle owned(NewEvent(true, false)), finish(NewEvent(true, false));
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(m, INFINITE);  // recursion does not change abandonment
    SetEvent(owned);
    WaitForSingleObject(finish, INFINITE);
  });
  WaitForSingleObject(owned, INFINITE);
  std::atomic<DWORD> result{0};
  std::thread waiter([&] {
    result = WaitForSingleObject(m, INFINITE);
    // An abandoned result means this thread is now the owner. Releasing keeps its own end from
    // abandoning the mutex again.
    if (result == WAIT_ABANDONED) ReleaseMutex(m);
  });
  // The waiter may not have reached its wait yet; it gets the same result whether the owner ends
  // before or during it.
  SetEvent(finish);
  owner.join();
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
}

// Two handles share one event: after the first is closed, the other can still set it and wait on
// it. Once the second is closed too, its value is refused.
TEST(Handles, DuplicateKeepsTheObjectUntilTheLastClose) {
  HANDLE e = NewEvent(true, false);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_FALSE(CloseHandle(dup));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(dup));
  EXPECT_FALSE(CloseHandle(nullptr));
}

// A wait holds its object: closing the waited handle does not end the wait, and a signal
// through another handle of the object does.
TEST(Handles, ClosingTheWaitedHandleLeavesTheWaitOnItsObject) {
  for (bool several : {false, true}) {
    HANDLE e = NewEvent(false, false);
    // No thread sets this event. It only makes the second round a wait on two objects.
    Handle never(NewEvent(true, false));
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      HANDLE hs[] = {e, never};
      result = several ? WaitForMultipleObjects(2, hs, FALSE, INFINITE) : WaitForSingleObject(e, INFINITE);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely blocked by now
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(SetEvent(dup));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0) << several;
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_TIMEOUT);  // the auto-reset event was consumed
    CloseHandle(dup);
  }
}

// The last wait shows that the refused SetEvent left the semaphore unchanged: its count is still
// 0.
TEST(Handles, ObjectOfTheWrongKindIsRefused) {
  Handle sem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  Handle e(NewEvent(true, false));
  EXPECT_FALSE(SetEvent(sem));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
  EXPECT_FALSE(ReleaseMutex(e));
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
}

// ---- objects and a socket together

struct SocketPair {
  // Data written to one end can be read from the other. The destructor closes both, so threads
  // that use them have to be joined before the pair goes out of scope.
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(WaitForObjectsOrFd, ReportsTheSocketTheStopEventOrTheTimeOut) {
  SocketPair sp;
  Handle stop(NewEvent(true, false));
  HANDLE hs[] = {stop};
  short revents = -1;
  EXPECT_EQ(WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, 20, &revents), WAIT_TIMEOUT);

  ASSERT_EQ(write(sp.fds[1], "x", 1), 1);
  // The descriptor is reported with the index after the last object: 1 with one object, and 0 in
  // the call without objects below.
  EXPECT_EQ(WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, 1000, &revents), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(revents & POLLIN);

  // The byte has not been read, so the socket is still ready and the result shows which of the two
  // wins.
  SetEvent(stop);  // objects are checked before the descriptor
  EXPECT_EQ(WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, 1000, &revents), WAIT_OBJECT_0);

  // Writable at once, with no objects at all.
  EXPECT_EQ(WaitForObjectsOrFd(0, nullptr, sp.fds[0], POLLOUT, 1000, &revents), WAIT_OBJECT_0);
  EXPECT_TRUE(revents & POLLOUT);
}

TEST(WaitForObjectsOrFd, StopEventFromAnotherThreadBreaksABlockedReceive) {
  SocketPair sp;
  Handle stop(NewEvent(true, false));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(stop);
  });
  HANDLE hs[] = {stop};
  // Nothing is written to the socket, so only the event can end this wait. The pointer for the
  // returned poll flags may be null.
  EXPECT_EQ(WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, INFINITE, nullptr), WAIT_OBJECT_0);
  t.join();
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt poll().
void NoteSignal(int) {}

TEST(WaitForObjectsOrFd, SignalsDuringTheWaitDoNotEndIt) {
  struct sigaction sa {};
  sa.sa_handler = NoteSignal;  // no SA_RESTART: poll() sees EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  SocketPair sp;
  Handle stop(NewEvent(true, false));
  std::atomic<DWORD> result{0xDEAD};
  std::atomic<bool> started{false};
  std::thread t([&] {
    HANDLE hs[] = {stop};
    started = true;
    result = WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, INFINITE, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // The flag is set just before the wait, so the first signals may arrive too early. Twenty of
  // them, 2 ms apart, make it likely that several hit the blocked call.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Still the start value, so the wait has not returned after any of the signals.
  EXPECT_EQ(result.load(), 0xDEADu);
  ASSERT_EQ(write(sp.fds[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(WaitForObjectsOrFd, TimedWaitInterruptedBySignalsStillEndsOnTime) {
  struct sigaction sa {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  SocketPair sp;
  Handle stop(NewEvent(true, false));
  std::atomic<bool> done{false};
  std::thread killer;
  std::atomic<DWORD> result{0};
  std::thread t([&] {
    HANDLE hs[] = {stop};
    // An interrupted wait has to go on with the time that is left. If it began a new 200 ms after
    // each signal, signals about 5 ms apart would keep it from ending.
    result = WaitForObjectsOrFd(1, hs, sp.fds[0], POLLIN, 200, nullptr);
    done = true;
  });
  killer = std::thread([&] {
    while (!done) {
      pthread_kill(t.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  t.join();
  killer.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  sigaction(SIGUSR1, &old, nullptr);
}

// ---- critical sections and interlocked operations

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  // The attempt needs another thread, because the owner may enter again.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other.load());
  // Two leaves match the enter and the successful try above.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    // The thread that entered also has to leave, or the section would still be held when it is
    // deleted.
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other.load());
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, CountsFromManyThreadsAreExact) {
  LONG volatile counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      // Each turn adds 1, then 2, and takes 1 away, a net gain of 2. With 16 threads of 10000
      // turns the counter has to reach 320000; a lost update would change it.
      for (int k = 0; k < 10000; ++k) {
        InterlockedIncrement(&counter);
        InterlockedExchangeAdd(&counter, 2);
        InterlockedDecrement(&counter);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 16 * 10000 * 2);

  LONG volatile v = 5;
  // The arguments are target, new value and expected value, and the old value comes back either
  // way. Here 5 is not the expected 4, so nothing is stored; the next call matches and stores 9.
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedExchange(&v, 1), 9);
  LONG volatile top = 0x7FFFFFFF;
  // The increment returns the new value and wraps from the largest LONG to the smallest.
  EXPECT_EQ(InterlockedIncrement(&top), static_cast<LONG>(0x80000000u));
  int a = 0, b = 0;
  PVOID volatile p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
}

}  // namespace
