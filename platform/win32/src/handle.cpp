// The handle table and the eventfd behind waitable objects.
#include "handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace win32::detail {
namespace {

// Maps open handles to reference-counted objects, and matches a waitable object's eventfd to its
// signalled state while someone polls. Lookups take their reference under the table lock, so a
// concurrent last close cannot free the object in between. Signal changes and polling calls expect
// the object's own lock to be held.
struct HandleTable {
  SpinMutex lock;
  std::unordered_map<KernelObject*, long> open;  // object -> number of open handles
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

}  // namespace

HANDLE NewHandle(KernelObject* object) {
  HandleTable& t = Table();
  std::lock_guard<SpinMutex> g(t.lock);
  // A new entry starts at 0, so the first handle makes it 1 and the caller's reference stays with
  // the table.
  if (++t.open[object] > 1) object->Release();  // the table already holds its reference
  return reinterpret_cast<HANDLE>(object);
}

Ref<KernelObject> ResolveHandle(HANDLE h) {
  if (h == kCurrentThreadPseudoHandle) return CurrentThreadObject();
  HandleTable& t = Table();
  std::lock_guard<SpinMutex> g(t.lock);
  auto it = t.open.find(reinterpret_cast<KernelObject*>(h));
  if (it == t.open.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  return Ref<KernelObject>::Share(it->first);
}

BOOL CloseObjectHandle(HANDLE h) {
  KernelObject* last = nullptr;
  {
    HandleTable& t = Table();
    std::lock_guard<SpinMutex> g(t.lock);
    auto it = t.open.find(reinterpret_cast<KernelObject*>(h));
    if (it == t.open.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) {
      last = it->first;
      t.open.erase(it);
    }
  }
  if (!last) return TRUE;
  // Runs outside the table lock, which is not recursive: a Close() or destructor that used the
  // table would otherwise deadlock.
  BOOL ok = last->Close();
  last->Release();
  return ok;
}

Waitable::Waitable(ObjectKind kind) : KernelObject(kind) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
}

Waitable::~Waitable() {
  if (fd_ >= 0) ::close(fd_);
}

void Waitable::SetSignalled(bool on) {
  // Comes before the equality test, so signalling an already signalled object still wakes
  // sleepers. Advancing the word stops a waiter that has not slept yet; the new round keeps
  // RemoveSleeper from decrementing the zeroed count.
  if (on && sleepers_ > 0) {
    sleepWord_.fetch_add(1, std::memory_order_release);
    sleepers_ = 0;
    ++sleepRound_;
    wakeSleepers_ = true;
  }
  if (on == signalled_) return;
  signalled_ = on;
  if (pollers_ > 0) Mirror();
}

void Waitable::BeginPoll() {
  ++pollers_;
  Mirror();
}

void Waitable::EndPoll() { --pollers_; }

void Waitable::Mirror() {
  // Keeps the eventfd counter at 0 or 1.
  if (fdSignalled_ == signalled_) return;
  fdSignalled_ = signalled_;
  if (signalled_) {
    std::uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;  // cannot fail: the counter is 0 before this write
  } else {
    std::uint64_t v;
    ssize_t n = ::read(fd_, &v, sizeof v);
    (void)n;  // drains the counter back to 0
  }
}

}  // namespace win32::detail
