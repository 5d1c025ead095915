// Kernel objects behind HANDLE: the base every object derives from (events, semaphores, mutexes,
// threads, files), its reference count, and the handle table that turns a HANDLE back into a live
// object. Internal to the win32 library.
//
// A HANDLE is the address of its object. The table counts the open handles of each object
// (DuplicateHandle adds one, CloseHandle removes one); when the last handle closes, the object's
// Close() runs and the table's reference is dropped. Code that uses an object holds a Ref, so an
// object closed by another thread meanwhile stays alive until that use ends.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

#include "futex.h"
#include "win32/errors.h"
#include "win32/types.h"

namespace win32::detail {

enum class ObjectKind { Event, Semaphore, Mutex, Thread, File, Token };

class Waitable;

class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Runs once, when the last handle to the object is closed: releases what the handle stands for
  // (a file descriptor, ...). Returns FALSE with the last error set when that fails.
  virtual BOOL Close() { return TRUE; }

  // Objects that can be waited on return themselves.
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  const ObjectKind kind_;
  std::atomic<long> refs_{1};  // the creator's reference
};

// An owning reference to a kernel object.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without releasing.
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Opens one more handle to an object and takes over the caller's reference to it (the table keeps
// one reference for all handles of an object). Never fails.
HANDLE NewHandle(KernelObject* object);
// The live object behind an open handle, or null with ERROR_INVALID_HANDLE set. The pseudo handle
// of the current thread resolves to the calling thread's object.
Ref<KernelObject> ResolveHandle(HANDLE h);
// As ResolveHandle, and the object must be of the given kind (else ERROR_INVALID_HANDLE).
template <class T>
Ref<T> ResolveHandleAs(HANDLE h, ObjectKind kind) {
  Ref<KernelObject> o = ResolveHandle(h);
  if (!o) return {};
  if (o->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  return Ref<T>::Adopt(static_cast<T*>(o.Detach()));
}
// Closes one handle: the last one runs the object's Close() and drops the table's reference.
BOOL CloseObjectHandle(HANDLE h);

// ---- waitable objects
//
// Each waitable object guards its signalled state with a lock of its own (ObjectLock); a wait on
// several objects checks them one after another (wait-any, lowest index first) or takes all their
// locks in address order (wait-all), so it checks and consumes them atomically. A thread that waits
// on one object alone sleeps on the object's futex word, which every signal advances while
// sleepers are counted. Waiters on several objects or on a descriptor poll the objects' eventfds
// instead (readable while signalled); every waiter re-checks the state under the lock after it
// wakes, which is what makes acquisition exact when several threads wait on one object. The eventfd
// is kept in step only while a waiter polls: BeginPoll brings it in step, and changes reach it
// until EndPoll, so a signal and its taking cost no system call while nobody polls.
class ObjectLock;

// On lines of its own: its lock and state move between the threads that signal and take it, and
// a neighbour on the heap written meanwhile would move with them.
class alignas(64) Waitable : public KernelObject {
 public:
  explicit Waitable(ObjectKind kind);
  ~Waitable() override;
  Waitable* AsWaitable() override { return this; }

  // False when the eventfd could not be made (the creator fails with the last error set).
  bool Valid() const { return fd_ >= 0; }
  // Readable while the object is signalled, between BeginPoll and EndPoll.
  int Fd() const { return fd_; }
  // With the object locked: a waiter is about to poll Fd(), or has done so.
  void BeginPoll();
  void EndPoll();

  // The futex word of single-object waits: advanced by each signal while sleepers are counted,
  // and by the clock when a sleeper's time limit is to be looked at again.
  std::atomic<std::uint32_t>* SleepWord() { return &sleepWord_; }
  // With the object locked: a waiter goes to sleep on SleepWord(); the result names the round
  // of sleepers it belongs to. A signal wakes the whole round and stops counting it, so the
  // signals after it make no further system call until someone sleeps again.
  unsigned AddSleeper() {
    ++sleepers_;
    return sleepRound_;
  }
  // With the object locked: a waiter of that round is awake again.
  void RemoveSleeper(unsigned round) {
    if (round == sleepRound_) --sleepers_;
  }

  // With the object locked: whether the calling thread (id tid) could take the object now.
  virtual bool CanAcquire(DWORD tid) const = 0;
  // With the object locked and CanAcquire true: takes the object (resets an auto-reset event,
  // decrements a semaphore, owns a mutex). Returns WAIT_OBJECT_0 or WAIT_ABANDONED_0.
  virtual DWORD Acquire(DWORD tid) = 0;

 protected:
  // With the object locked: sets the signalled state and mirrors it into the eventfd; a signal
  // wakes the sleepers once the lock is left.
  void SetSignalled(bool on);
  bool Signalled() const { return signalled_; }

 private:
  friend class ObjectLock;
  // With the object locked: writes or drains the eventfd to match the state.
  void Mirror();

  SpinMutex lock_;
  int fd_ = -1;
  bool signalled_ = false;
  bool fdSignalled_ = false;  // what the eventfd shows
  bool wakeSleepers_ = false;  // a signal came while sleepers were counted
  int pollers_ = 0;            // waiters between BeginPoll and EndPoll
  int sleepers_ = 0;           // waiters of the current round asleep on sleepWord_
  unsigned sleepRound_ = 0;    // advanced by each signal that wakes sleepers
  std::atomic<std::uint32_t> sleepWord_{0};
};

// Holds one object's lock; on leaving it wakes the sleepers that a signal under it concerns.
class ObjectLock {
 public:
  explicit ObjectLock(Waitable* w) : w_(w) { w_->lock_.lock(); }
  ~ObjectLock() {
    const bool wake = w_->wakeSleepers_;
    w_->wakeSleepers_ = false;
    w_->lock_.unlock();
    if (wake) FutexWake(&w_->sleepWord_, INT_MAX);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  Waitable* w_;
};

}  // namespace win32::detail
