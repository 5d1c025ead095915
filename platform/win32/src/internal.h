// Internal links between the parts of the win32 library: the calling thread's own object and
// record, mutex ownership, the time limit of waits and sleeps, and the message queues.
#pragma once

#include <atomic>
#include <cstdint>

#include "handle.h"
#include "win32/types.h"

namespace win32::detail {

inline HANDLE const kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
inline HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// ---- threads (thread.cpp)
// The calling thread's kernel object; made on first use for threads not started by CreateThread.
Ref<KernelObject> CurrentThreadObject();
// Makes sure the calling thread's record exists, so its end is noticed (mutexes abandoned,
// message queue dropped).
void TouchThreadRecord();

// ---- mutex ownership (sync.cpp)
// Abandons every mutex the calling thread still owns; runs when a thread ends.
void AbandonOwnedMutexes();

// ---- message queues (message.cpp)
// Drops the queue of an ending thread, so a later thread with the same id starts empty.
void DropMessageQueue(DWORD threadId);
// The calling thread ends: its queue goes, and its id counts as ended until a new thread with
// that id begins (the system may still list an ended thread for a moment after it was joined).
void EndThreadMessages(DWORD threadId);
// A thread begins with this id: it no longer counts as ended.
void BeginThreadMessages(DWORD threadId);

// ---- clocks (clock.cpp, testclock.cpp)
std::uint64_t RealMonotonicNs();
// 100-ns intervals since 1601 on the real wall clock.
std::uint64_t RealFileTime();
// The test clock's tick count and wall time; false when the test clock is off.
bool TestClockNow(std::uint64_t* tickMs, std::uint64_t* fileTime);

// The time limit of one wait or sleep, on whichever clock is in force. On the test clock the
// waiting thread is counted as a sleeper and is woken when the clock passes its deadline or the
// clock is switched off; a waiter on the real clock is woken when the test clock comes on, so it
// carries on with the time it has left on that clock. The wake-up reaches a thread that polls
// through WakeFd(), and one that sleeps on a futex word (given to the constructor) through that
// word, which the clock advances.
class WaitTimer {
 public:
  explicit WaitTimer(DWORD ms, std::atomic<std::uint32_t>* wakeWord = nullptr);
  ~WaitTimer();
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  // Time-out for the next round: -1 to block (no limit, or woken by the clock), 0 once the
  // deadline has passed, else milliseconds on the real clock.
  int PollTimeout();
  // Descriptor to poll beside the objects: readable when the test clock wants this thread to
  // look at the time again; -1 when the wait has no limit or is woken through its word.
  int WakeFd() const { return wakeFd_; }
  // Clears a wake-up that poll() reported.
  void ClearWake();

 private:
  friend struct TestClockAccess;
  bool finite_;
  bool onTest_ = false;      // end_ is on the test clock (ms) rather than the real clock (ns)
  bool registered_ = false;  // counted as a sleeper of the test clock
  bool realListed_ = false;  // known as a real-clock waiter, to be woken when the test clock comes on
  std::uint64_t end_ = 0;
  int wakeFd_ = -1;
  std::atomic<std::uint32_t>* wakeWord_;
  WaitTimer* prev_ = nullptr;  // in the clock's list of sleepers or of real-clock waiters
  WaitTimer* next_ = nullptr;
};

}  // namespace win32::detail

namespace win32::detail {
// ---- crash dumps (crashdump.cpp)
// Writes the readable dump of this process to fd; false with the last error set when a write fails.
bool WriteProcessDump(int fd);
}  // namespace win32::detail
