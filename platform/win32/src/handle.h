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
#include <mutex>
#include <utility>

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
// All signalled state of all waitable objects is guarded by one lock, so that a wait on several
// objects checks and consumes them atomically. Each object mirrors its state into an eventfd
// (readable while signalled), so waiters can block in poll() on objects and sockets together;
// every waiter re-checks the state under the lock after poll() returns, which is what makes
// acquisition exact when several threads wait on one object. The mirror is kept only while a
// waiter polls: BeginPoll brings the eventfd in step, and changes reach it until EndPoll, so
// a signal and its taking cost no system call while nobody is blocked.
std::mutex& WaitLock();

class Waitable : public KernelObject {
 public:
  explicit Waitable(ObjectKind kind);
  ~Waitable() override;
  Waitable* AsWaitable() override { return this; }

  // False when the eventfd could not be made (the creator fails with the last error set).
  bool Valid() const { return fd_ >= 0; }
  // Readable while the object is signalled, between BeginPoll and EndPoll.
  int Fd() const { return fd_; }
  // With WaitLock() held: a waiter is about to poll Fd(), or has done so.
  void BeginPoll();
  void EndPoll();

  // With WaitLock() held: whether the calling thread (id tid) could take the object now.
  virtual bool CanAcquire(DWORD tid) const = 0;
  // With WaitLock() held and CanAcquire true: takes the object (resets an auto-reset event,
  // decrements a semaphore, owns a mutex). Returns WAIT_OBJECT_0 or WAIT_ABANDONED_0.
  virtual DWORD Acquire(DWORD tid) = 0;

 protected:
  // With WaitLock() held: sets the signalled state and mirrors it into the eventfd.
  void SetSignalled(bool on);
  bool Signalled() const { return signalled_; }

 private:
  // With WaitLock() held: writes or drains the eventfd to match the state.
  void Mirror();

  int fd_ = -1;
  bool signalled_ = false;
  bool fdSignalled_ = false;  // what the eventfd shows
  int pollers_ = 0;           // waiters between BeginPoll and EndPoll
};

}  // namespace win32::detail
