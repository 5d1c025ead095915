// Events, semaphores and mutexes, waits on one or several objects (and a descriptor), handle
// closing and duplication, critical sections and interlocked operations.
//
// An object's signalled state lives under its own lock. A waiter checks and takes its objects
// under their locks; when it cannot, it sleeps on the object's futex word (one object) or polls
// the objects' eventfds (level-triggered: readable while signalled, kept in step while it polls),
// and checks again, so two threads that wake for one count cannot both take it.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "handle.h"
#include "internal.h"
#include "win32/sync.h"

namespace win32::detail {
namespace {

DWORD SelfId() { return GetCurrentThreadId(); }

class Event final : public Waitable {
 public:
  Event(bool manual, bool initial) : Waitable(ObjectKind::Event), manual_(manual) {
    if (Valid() && initial) SetSignalled(true);
  }
  bool CanAcquire(DWORD) const override { return Signalled(); }
  DWORD Acquire(DWORD) override {
    if (!manual_) SetSignalled(false);
    return WAIT_OBJECT_0;
  }
  void Set() { SetSignalled(true); }
  void Reset() { SetSignalled(false); }

 private:
  const bool manual_;
};

class Semaphore final : public Waitable {
 public:
  Semaphore(LONG initial, LONG maximum) : Waitable(ObjectKind::Semaphore), count_(initial), max_(maximum) {
    if (Valid()) SetSignalled(count_ > 0);
  }
  bool CanAcquire(DWORD) const override { return count_ > 0; }
  DWORD Acquire(DWORD) override {
    if (--count_ == 0) SetSignalled(false);
    return WAIT_OBJECT_0;
  }
  // Fails (count unchanged) when the count would pass the maximum.
  bool Post(LONG n, LONG* previous) {
    if (static_cast<std::int64_t>(count_) + n > max_) return false;
    if (previous) *previous = count_;
    count_ += n;
    SetSignalled(true);
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
};

// Owned by one thread, recursively. While owned the mutex keeps a reference to itself and sits in
// its owner's list, so the owner's end can abandon it.
class Mutex final : public Waitable {
 public:
  Mutex() : Waitable(ObjectKind::Mutex) {
    if (Valid()) SetSignalled(true);
  }
  bool CanAcquire(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  DWORD Acquire(DWORD tid) override;
  // With the object locked; false when the caller is not the owner.
  bool ReleaseBy(DWORD tid);
  // With the object locked, on the ending owner's thread.
  void Abandon();

 private:
  DWORD owner_ = 0;
  long recursion_ = 0;
  bool abandoned_ = false;
  Mutex* nextOwned_ = nullptr;  // the owner's list of owned mutexes
  Mutex* prevOwned_ = nullptr;
  friend void ::win32::detail::AbandonOwnedMutexes();
};

// Head of the calling thread's list of owned mutexes. A plain pointer, so it stays usable while
// other thread-local objects are destroyed at the thread's end.
thread_local Mutex* t_ownedMutexes = nullptr;

DWORD Mutex::Acquire(DWORD tid) {
  if (owner_ == tid) {
    ++recursion_;
    return WAIT_OBJECT_0;
  }
  owner_ = tid;
  recursion_ = 1;
  SetSignalled(false);
  AddRef();
  prevOwned_ = nullptr;
  nextOwned_ = t_ownedMutexes;
  if (nextOwned_) nextOwned_->prevOwned_ = this;
  t_ownedMutexes = this;
  DWORD result = abandoned_ ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  abandoned_ = false;
  return result;
}

bool Mutex::ReleaseBy(DWORD tid) {
  if (owner_ != tid || recursion_ == 0) return false;
  if (--recursion_ > 0) return true;
  owner_ = 0;
  if (prevOwned_)
    prevOwned_->nextOwned_ = nextOwned_;
  else
    t_ownedMutexes = nextOwned_;
  if (nextOwned_) nextOwned_->prevOwned_ = prevOwned_;
  nextOwned_ = prevOwned_ = nullptr;
  SetSignalled(true);
  Release();  // never the last reference: the releasing caller holds one
  return true;
}

void Mutex::Abandon() {
  owner_ = 0;
  recursion_ = 0;
  abandoned_ = true;
  SetSignalled(true);
}

}  // namespace

// The list of owned mutexes is the owner thread's own: only that thread takes, releases or
// abandons its mutexes, so the list needs no lock beyond each mutex's own.
void AbandonOwnedMutexes() {
  Mutex* m = t_ownedMutexes;
  t_ownedMutexes = nullptr;
  while (m) {
    Mutex* next = m->nextOwned_;
    {
      ObjectLock g(m);
      m->nextOwned_ = m->prevOwned_ = nullptr;
      m->Abandon();
    }
    m->Release();  // the reference the owner held
    m = next;
  }
}

namespace {

// The objects of one wait, held alive for its length.
struct WaitSet {
  Ref<KernelObject> refs[MAXIMUM_WAIT_OBJECTS];
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
};

bool Collect(DWORD n, const HANDLE* handles, bool all, WaitSet* set) {
  if (n > MAXIMUM_WAIT_OBJECTS || (n > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (DWORD i = 0; i < n; ++i) {
    Ref<KernelObject> o = ResolveHandle(handles[i]);
    if (!o) return false;
    Waitable* w = o->AsWaitable();
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (all) {  // one object twice cannot be taken atomically
      for (DWORD j = 0; j < i; ++j) {
        if (set->objects[j] == w) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
      }
    }
    set->objects[i] = w;
    set->refs[i] = std::move(o);
  }
  set->count = n;
  return true;
}

// Takes the lowest signalled object (wait-any) or all of them (wait-all), holding every object's
// lock at once, so that the objects are looked at as one state: a wait-any never takes a higher
// object while a lower one is signalled. The locks are taken in address order, so two waits on
// the same objects cannot deadlock; a wait-all's objects are distinct (Collect refuses one twice),
// a wait-any's may repeat and are locked once. Returns the wait result, or WAIT_TIMEOUT when
// nothing could be taken.
DWORD TryTake(const WaitSet& set, bool all, DWORD tid) {
  Waitable* order[MAXIMUM_WAIT_OBJECTS];
  std::copy(set.objects, set.objects + set.count, order);
  std::sort(order, order + set.count);
  const DWORD distinct = static_cast<DWORD>(std::unique(order, order + set.count) - order);
  std::optional<ObjectLock> locks[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < distinct; ++i) locks[i].emplace(order[i]);
  if (all) {
    for (DWORD i = 0; i < set.count; ++i)
      if (!set.objects[i]->CanAcquire(tid)) return WAIT_TIMEOUT;
    DWORD abandoned = WAIT_TIMEOUT;
    for (DWORD i = 0; i < set.count; ++i) {
      if (set.objects[i]->Acquire(tid) == WAIT_ABANDONED_0 && abandoned == WAIT_TIMEOUT)
        abandoned = WAIT_ABANDONED_0 + i;
    }
    return abandoned == WAIT_TIMEOUT ? WAIT_OBJECT_0 : abandoned;
  }
  for (DWORD i = 0; i < set.count; ++i) {
    if (set.objects[i]->CanAcquire(tid)) return set.objects[i]->Acquire(tid) + i;
  }
  return WAIT_TIMEOUT;
}

// A wait on one object and no descriptor: the waiter sleeps on the object's futex word, which a
// signal (while it is counted as a sleeper) and its time limit on the test clock advance. The
// timer (and with it the clock's lock) is set up only when the wait has to block.
DWORD WaitOne(Waitable* w, DWORD ms) {
  const DWORD tid = SelfId();
  TouchThreadRecord();  // a mutex taken here must be abandoned when this thread ends
  std::optional<WaitTimer> timer;
  bool asleep = false;  // counted as a sleeper (of round `round`) since the last look
  unsigned round = 0;
  bool expired = false;
  for (;;) {
    std::uint32_t seen;
    {
      ObjectLock g(w);
      if (asleep) {
        w->RemoveSleeper(round);
        asleep = false;
      }
      if (w->CanAcquire(tid)) return w->Acquire(tid);
      if (expired) return WAIT_TIMEOUT;
      seen = w->SleepWord()->load(std::memory_order_acquire);
    }
    if (!timer) timer.emplace(ms, w->SleepWord());
    const int timeout = timer->PollTimeout();
    if (timeout == 0) {  // one more look, then time out
      expired = true;
      continue;
    }
    {
      ObjectLock g(w);
      if (w->CanAcquire(tid)) return w->Acquire(tid);
      round = w->AddSleeper();
      asleep = true;
    }
    // A signal or a clock wake-up since `seen` was read has advanced the word: no sleep then.
    FutexWait(w->SleepWord(), seen, timeout);
  }
}

// The wait loop behind waits on several objects or a descriptor. fd < 0: objects only. The timer
// (and with it the clock's lock) is set up only when the wait has to block.
DWORD WaitLoop(const WaitSet& set, bool all, int fd, short events, DWORD ms, short* revents) {
  if (set.count == 1 && fd < 0) return WaitOne(set.objects[0], ms);
  const DWORD tid = SelfId();
  TouchThreadRecord();  // a mutex taken here must be abandoned when this thread ends
  std::optional<WaitTimer> timer;
  bool fdReady = false;
  short fdEvents = 0;
  bool expired = false;
  for (;;) {
    DWORD r = TryTake(set, all, tid);
    if (r != WAIT_TIMEOUT) return r;
    if (fdReady) {  // objects come first; the descriptor only when no object is signalled
      if (revents) *revents = fdEvents;
      return WAIT_OBJECT_0 + set.count;
    }
    if (expired) return WAIT_TIMEOUT;

    if (!timer) timer.emplace(ms);
    int timeout = timer->PollTimeout();
    if (timeout == 0) expired = true;  // one more look at everything, then time out

    pollfd fds[MAXIMUM_WAIT_OBJECTS + 2];
    Waitable* polled[MAXIMUM_WAIT_OBJECTS];
    nfds_t nfds = 0;
    for (DWORD i = 0; i < set.count; ++i) {
      ObjectLock g(set.objects[i]);
      // Wait-all blocks only on what is missing; an object that is there now but taken by
      // someone else before the rest come shows up as missing at the next check.
      if (all && set.objects[i]->CanAcquire(tid)) continue;
      set.objects[i]->BeginPoll();
      polled[nfds] = set.objects[i];
      fds[nfds++] = pollfd{set.objects[i]->Fd(), POLLIN, 0};
    }
    const nfds_t objectCount = nfds;
    const nfds_t fdIndex = nfds;
    if (fd >= 0) fds[nfds++] = pollfd{fd, events, 0};
    const nfds_t wakeIndex = nfds;
    if (timer->WakeFd() >= 0) fds[nfds++] = pollfd{timer->WakeFd(), POLLIN, 0};

    int n = poll(fds, nfds, timeout);
    const int pollErrno = errno;
    for (nfds_t i = 0; i < objectCount; ++i) {
      ObjectLock g(polled[i]);
      polled[i]->EndPoll();
    }
    if (n < 0) {
      if (pollErrno == EINTR) {  // a signal: go round again with the time that is left
        expired = false;
        continue;
      }
      SetLastError(pollErrno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (wakeIndex < nfds && fds[wakeIndex].revents) timer->ClearWake();
    if (fd >= 0 && fds[fdIndex].revents) {
      fdReady = true;
      fdEvents = fds[fdIndex].revents;
    }
  }
}

}  // namespace
}  // namespace win32::detail

using win32::detail::Event;
using win32::detail::KernelObject;
using win32::detail::Mutex;
using win32::detail::NewHandle;
using win32::detail::ObjectKind;
using win32::detail::Ref;
using win32::detail::ResolveHandleAs;
using win32::detail::Semaphore;
using win32::detail::ObjectLock;

namespace {

// Registers a new waitable object, or fails with the last error its eventfd left.
template <class T>
HANDLE Publish(T* object) {
  if (!object->Valid()) {
    DWORD e = GetLastError();
    object->Release();
    SetLastError(e);
    return nullptr;
  }
  return NewHandle(object);
}

}  // namespace

// ---- handles

BOOL CloseHandle(HANDLE hObject) {
  if (hObject == win32::detail::kCurrentProcessPseudoHandle || hObject == win32::detail::kCurrentThreadPseudoHandle)
    return TRUE;
  return win32::detail::CloseObjectHandle(hObject);
}

BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget,
                     DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, DWORD dwOptions) {
  constexpr DWORD kCloseSource = 0x00000001;
  if (hSourceProcess != win32::detail::kCurrentProcessPseudoHandle ||
      hTargetProcess != win32::detail::kCurrentProcessPseudoHandle || !lpTarget) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Ref<KernelObject> o = win32::detail::ResolveHandle(hSource);
  if (!o) return FALSE;
  *lpTarget = NewHandle(o.Detach());
  if (dwOptions & kCloseSource) CloseHandle(hSource);
  return TRUE;
}

// ---- events

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName && *lpName) {  // named objects are shared between processes; nothing here uses them
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return Publish(new Event(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return CreateEventW(lpAttributes, bManualReset, bInitialState, nullptr);
}

BOOL SetEvent(HANDLE hEvent) {
  Ref<Event> e = ResolveHandleAs<Event>(hEvent, ObjectKind::Event);
  if (!e) return FALSE;
  ObjectLock g(e.get());
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  Ref<Event> e = ResolveHandleAs<Event>(hEvent, ObjectKind::Event);
  if (!e) return FALSE;
  ObjectLock g(e.get());
  e->Reset();
  return TRUE;
}

// ---- semaphores

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpName && *lpName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return Publish(new Semaphore(lInitialCount, lMaximumCount));
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  Ref<Semaphore> s = ResolveHandleAs<Semaphore>(hSemaphore, ObjectKind::Semaphore);
  if (!s) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ObjectLock g(s.get());
  if (!s->Post(lReleaseCount, lpPreviousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

// ---- a semaphore resolved once

namespace win32 {

SemaphoreRef::SemaphoreRef(HANDLE hSemaphore) {
  object_ = ResolveHandleAs<Semaphore>(hSemaphore, ObjectKind::Semaphore).Detach();
}

SemaphoreRef::~SemaphoreRef() {
  if (object_) static_cast<Semaphore*>(object_)->Release();
}

SemaphoreRef& SemaphoreRef::operator=(SemaphoreRef&& o) noexcept {
  std::swap(object_, o.object_);
  return *this;
}

BOOL SemaphoreRef::Release(LONG lReleaseCount, LPLONG lpPreviousCount) const {
  auto* s = static_cast<Semaphore*>(object_);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ObjectLock g(s);
  if (!s->Post(lReleaseCount, lpPreviousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD SemaphoreRef::Wait(DWORD dwMilliseconds) const {
  if (!object_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return win32::detail::WaitOne(static_cast<Semaphore*>(object_), dwMilliseconds);
}

}  // namespace win32

// ---- mutexes

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* m = new Mutex();
  if (!m->Valid()) return Publish(m);
  if (bInitialOwner) {
    win32::detail::TouchThreadRecord();
    ObjectLock g(m);
    m->Acquire(win32::detail::SelfId());
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle(m);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  Ref<Mutex> m = ResolveHandleAs<Mutex>(hMutex, ObjectKind::Mutex);
  if (!m) return FALSE;
  ObjectLock g(m.get());
  if (!m->ReleaseBy(win32::detail::SelfId())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

// ---- waits

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  win32::detail::WaitSet set;
  if (!win32::detail::Collect(nCount, lpHandles, bWaitAll != FALSE, &set)) return WAIT_FAILED;
  return win32::detail::WaitLoop(set, bWaitAll != FALSE, -1, 0, dwMilliseconds, nullptr);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL /*bAlertable*/) {
  return WaitForSingleObject(hHandle, dwMilliseconds);
}

DWORD WaitForObjectsOrFd(DWORD nCount, const HANDLE* lpHandles, int fd, short events, DWORD dwMilliseconds,
                         short* revents) {
  if (nCount == 0 && fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  win32::detail::WaitSet set;
  if (!win32::detail::Collect(nCount, lpHandles, false, &set)) return WAIT_FAILED;
  if (revents) *revents = 0;
  return win32::detail::WaitLoop(set, false, fd, events, dwMilliseconds, revents);
}

// ---- critical sections
//
// Recursive: the owner's thread id and a depth beside a lock that spins briefly before it sleeps
// (the sections are short; a sleeping waiter costs far more than the holder's work). Only the
// owner writes owner_ to its own id and back to 0, so a thread that reads its own id there owns
// the section.

namespace {

// A line of its own: a section is taken by one thread after another, and a neighbour written
// meanwhile would move the line between them as well.
struct alignas(64) CriticalSectionImpl {
  win32::detail::SpinMutex lock;
  std::atomic<DWORD> owner{0};
  long depth = 0;
};

CriticalSectionImpl* Impl(LPCRITICAL_SECTION p) { return static_cast<CriticalSectionImpl*>(p->impl); }

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->impl = new CriticalSectionImpl;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD /*dwSpinCount*/) {
  InitializeCriticalSection(lpCriticalSection);
  return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete Impl(lpCriticalSection);
  lpCriticalSection->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD self = GetCurrentThreadId();
  if (cs->owner.load(std::memory_order_relaxed) == self) {
    ++cs->depth;
    return;
  }
  cs->lock.lock();
  cs->owner.store(self, std::memory_order_relaxed);
  cs->depth = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD self = GetCurrentThreadId();
  if (cs->owner.load(std::memory_order_relaxed) == self) {
    ++cs->depth;
    return TRUE;
  }
  if (!cs->lock.try_lock()) return FALSE;
  cs->owner.store(self, std::memory_order_relaxed);
  cs->depth = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  if (--cs->depth > 0) return;
  cs->owner.store(0, std::memory_order_relaxed);
  cs->lock.unlock();
}

// ---- interlocked operations

namespace {
std::atomic_ref<LONG> AtomicLong(LONG volatile* p) { return std::atomic_ref<LONG>(*const_cast<LONG*>(p)); }
std::atomic_ref<PVOID> AtomicPtr(PVOID volatile* p) { return std::atomic_ref<PVOID>(*const_cast<PVOID*>(p)); }
}  // namespace

// Results wrap as the 32-bit count does (computed unsigned, so without overflow).
LONG InterlockedIncrement(LONG volatile* p) {
  return static_cast<LONG>(static_cast<ULONG>(AtomicLong(p).fetch_add(1)) + 1u);
}
LONG InterlockedDecrement(LONG volatile* p) {
  return static_cast<LONG>(static_cast<ULONG>(AtomicLong(p).fetch_sub(1)) - 1u);
}
LONG InterlockedExchange(LONG volatile* p, LONG v) { return AtomicLong(p).exchange(v); }
LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return AtomicLong(p).fetch_add(v); }

LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  AtomicLong(p).compare_exchange_strong(comparand, exchange);
  return comparand;
}

PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return AtomicPtr(p).exchange(v); }

PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  AtomicPtr(p).compare_exchange_strong(comparand, exchange);
  return comparand;
}
