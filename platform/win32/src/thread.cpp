// Threads behind HANDLE (created running or suspended, exit codes, priorities), the record each
// thread keeps of itself, and thread-local storage.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "handle.h"
#include "internal.h"
#include "win32/sync.h"

namespace win32::detail {
namespace {

// Signalled when its thread has ended; the exit code is STILL_ACTIVE until then.
class ThreadObject final : public Waitable {
 public:
  ThreadObject() : Waitable(ObjectKind::Thread) {}
  bool CanAcquire(DWORD) const override { return Signalled(); }
  DWORD Acquire(DWORD) override { return WAIT_OBJECT_0; }

  DWORD Id() const { return id_.load(std::memory_order_acquire); }
  int Priority() const { return priority_.load(std::memory_order_relaxed); }
  void SetPriority(int p) { priority_.store(p, std::memory_order_relaxed); }

  DWORD ExitCode() {
    ObjectLock g(this);
    return exitCode_;
  }
  void Finish(DWORD code) {
    ObjectLock g(this);
    exitCode_ = code;
    SetSignalled(true);
  }

  // The start handshake: the new thread tells its id, then waits while it is suspended.
  void SetSuspended(bool on) { suspendCount_ = on ? 1 : 0; }
  void AnnounceAndWaitForStart(DWORD id) {
    std::unique_lock<std::mutex> g(gate_);
    id_.store(id, std::memory_order_release);
    gateChanged_.notify_all();
    gateChanged_.wait(g, [&] { return suspendCount_ == 0; });
  }
  void WaitForId() {
    std::unique_lock<std::mutex> g(gate_);
    gateChanged_.wait(g, [&] { return id_.load(std::memory_order_relaxed) != 0; });
  }
  void AdoptCurrent(DWORD id) { id_.store(id, std::memory_order_release); }
  DWORD Resume() {
    std::lock_guard<std::mutex> g(gate_);
    DWORD previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0) gateChanged_.notify_all();
    return previous;
  }

 private:
  std::atomic<DWORD> id_{0};
  std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};
  DWORD exitCode_ = STILL_ACTIVE;  // under the object's lock
  std::mutex gate_;
  std::condition_variable gateChanged_;
  DWORD suspendCount_ = 0;
};

// What every thread knows of itself. Its end abandons the thread's mutexes, drops its message
// queue and signals its thread object.
struct ThreadRecord {
  Ref<ThreadObject> self;
  DWORD exitCode = 0;  // given to ExitThread, or returned by the start routine
  bool ended = false;
  ~ThreadRecord();
};

thread_local ThreadRecord t_record;
thread_local DWORD t_threadId = 0;  // cached gettid()
// Whether this thread told the message queues it began (never inside a fork handler: that
// takes locks another thread may have held when the process forked).
thread_local bool t_messagesBegun = false;

// A child made by fork() runs on a thread with a new id.
void AfterForkInChild() {
  t_threadId = 0;
  t_messagesBegun = false;
  if (t_record.self) t_record.self->AdoptCurrent(static_cast<DWORD>(syscall(SYS_gettid)));
}
[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, AfterForkInChild);

void EndCurrentThread(ThreadRecord& r) {
  if (r.ended) return;
  r.ended = true;
  AbandonOwnedMutexes();
  EndThreadMessages(GetCurrentThreadId());
  if (r.self) {
    r.self->Finish(r.exitCode);
    r.self = {};
  }
}

ThreadRecord::~ThreadRecord() { EndCurrentThread(*this); }

struct StartBlock {
  ThreadObject* thread;  // the new thread's own reference
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

void* ThreadEntry(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  ThreadRecord& record = t_record;
  record.self = Ref<ThreadObject>::Adopt(start->thread);
  const DWORD id = GetCurrentThreadId();
  BeginThreadMessages(id);
  t_messagesBegun = true;
  record.self->AnnounceAndWaitForStart(id);

  // Runs also when ExitThread unwinds the thread.
  struct EndGuard {
    ~EndGuard() { EndCurrentThread(t_record); }
  } guard;
  record.exitCode = start->routine(start->parameter);
  return nullptr;
}

Ref<ThreadObject> ResolveThread(HANDLE h) { return ResolveHandleAs<ThreadObject>(h, ObjectKind::Thread); }

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

// Small stacks are raised to this, so instrumented builds and library calls have room.
constexpr SIZE_T kMinStack = 512 * 1024;

}  // namespace

void TouchThreadRecord() {
  (void)t_record.ended;
  if (!t_messagesBegun) {
    t_messagesBegun = true;
    BeginThreadMessages(GetCurrentThreadId());
  }
}

Ref<KernelObject> CurrentThreadObject() {
  ThreadRecord& r = t_record;
  if (!r.self && !r.ended) {
    auto* t = new ThreadObject();
    if (!t->Valid()) {
      DWORD e = GetLastError();
      t->Release();
      SetLastError(e);
      return {};
    }
    t->AdoptCurrent(GetCurrentThreadId());
    r.self = Ref<ThreadObject>::Adopt(t);
  }
  return Ref<KernelObject>::Share(r.self.get());
}

}  // namespace win32::detail

using win32::detail::Ref;
using win32::detail::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new ThreadObject();
  if (!thread->Valid()) {
    DWORD e = GetLastError();
    thread->Release();
    SetLastError(e);
    return nullptr;
  }
  thread->SetSuspended((dwCreationFlags & CREATE_SUSPENDED) != 0);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (dwStackSize > 0) {
    SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T size = std::max(dwStackSize, win32::detail::kMinStack);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  thread->AddRef();  // the new thread's own reference
  auto* start = new win32::detail::StartBlock{thread, lpStartAddress, lpParameter};
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, win32::detail::ThreadEntry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    thread->Release();
    thread->Release();
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  thread->WaitForId();
  if (lpThreadId) *lpThreadId = thread->Id();
  return win32::detail::NewHandle(thread);
}

DWORD ResumeThread(HANDLE hThread) {
  Ref<ThreadObject> t = win32::detail::ResolveThread(hThread);
  if (!t) return static_cast<DWORD>(-1);
  return t->Resume();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  Ref<ThreadObject> t = win32::detail::ResolveThread(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = t->ExitCode();
  return TRUE;
}

void ExitThread(DWORD dwExitCode) {
  win32::detail::t_record.exitCode = dwExitCode;
  pthread_exit(nullptr);  // unwinds the thread; its record signals the thread object
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  Ref<ThreadObject> t = win32::detail::ResolveThread(hThread);
  if (!t) return FALSE;
  if (!win32::detail::ValidPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Recorded only: lowering a Linux thread's nice value cannot be undone without privileges.
  t->SetPriority(nPriority);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  Ref<ThreadObject> t = win32::detail::ResolveThread(hThread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  return t->Priority();
}

HANDLE GetCurrentThread() { return win32::detail::kCurrentThreadPseudoHandle; }

DWORD GetCurrentThreadId() {
  DWORD& id = win32::detail::t_threadId;
  if (id == 0) id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

DWORD GetThreadId(HANDLE hThread) {
  Ref<ThreadObject> t = win32::detail::ResolveThread(hThread);
  if (!t) return 0;
  return t->Id();
}

// ---- thread-local storage
//
// Each slot has a generation that TlsAlloc and TlsFree move on; a thread's value counts only
// while it was stored under the slot's current generation, so a slot allocated again reads as
// null on every thread, as a new slot should.
namespace {

constexpr DWORD kTlsSlots = 1088;

struct TlsDirectory {
  std::mutex lock;
  bool used[kTlsSlots] = {};
  std::atomic<std::uint64_t> generation[kTlsSlots] = {};
};

TlsDirectory& Directory() {
  static TlsDirectory* d = new TlsDirectory;
  return *d;
}

struct TlsValue {
  std::uint64_t generation = 0;
  LPVOID value = nullptr;
};
thread_local std::vector<TlsValue> t_tlsValues;

}  // namespace

DWORD TlsAlloc() {
  TlsDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (!d.used[i]) {
      d.used[i] = true;
      d.generation[i].fetch_add(1, std::memory_order_release);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD dwTlsIndex) {
  TlsDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  if (dwTlsIndex >= kTlsSlots || !d.used[dwTlsIndex]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  d.used[dwTlsIndex] = false;
  d.generation[dwTlsIndex].fetch_add(1, std::memory_order_release);
  return TRUE;
}

LPVOID TlsGetValue(DWORD dwTlsIndex) {
  if (dwTlsIndex >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  if (dwTlsIndex >= t_tlsValues.size()) return nullptr;
  const TlsValue& v = t_tlsValues[dwTlsIndex];
  return v.generation == Directory().generation[dwTlsIndex].load(std::memory_order_acquire) ? v.value : nullptr;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  if (dwTlsIndex >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwTlsIndex >= t_tlsValues.size()) t_tlsValues.resize(dwTlsIndex + 1);
  t_tlsValues[dwTlsIndex] = TlsValue{Directory().generation[dwTlsIndex].load(std::memory_order_acquire), lpTlsValue};
  return TRUE;
}
