// Futex calls and the small lock built on them that guards each kernel object and each critical
// section. The sections these locks guard are a few instructions long: a thread that meets a
// held lock spins a little before it sleeps, since sleeping and waking costs microseconds where
// the holder needs nanoseconds. Internal to the win32 library.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QV_TSAN_MUTEX 1
#endif

namespace win32::detail {

// Sleeps while *word holds `expected`, at most ms milliseconds (ms < 0: no limit). Returns on a
// wake, a change of the word, a signal or the time-out alike: the caller looks again.
inline void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, int ms) {
  timespec ts;
  timespec* limit = nullptr;
  if (ms >= 0) {
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    limit = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

inline void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A non-recursive lock: 0 free, 1 held, 2 held with sleepers. Usable with std::lock_guard.
class SpinMutex {
 public:
  SpinMutex() {
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_create(this, 0);
#endif
  }
  ~SpinMutex() {
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_destroy(this, 0);
#endif
  }
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_pre_lock(this, 0);
#endif
    std::uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow();
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }
  bool try_lock() {
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
    std::uint32_t c = 0;
    bool ok = state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_post_lock(this, ok ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return ok;
  }
  void unlock() {
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (state_.exchange(0, std::memory_order_release) == 2) FutexWake(&state_, 1);
#ifdef QV_TSAN_MUTEX
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

 private:
  static constexpr int kSpins = 100;
  void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      CpuRelax();
      std::uint32_t c = state_.load(std::memory_order_relaxed);
      if (c == 0 && state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      if (c == 2) break;  // others sleep already: join them
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2, -1);
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace win32::detail
