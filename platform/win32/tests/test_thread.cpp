// Threads behind HANDLE: suspended start, exit codes, ExitThread, ids, priorities, stack size,
// the handle of the own thread, and thread-local storage.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "win32/process.h"
#include "win32/sync.h"
#include "handle_holder.h"

namespace {

// These tests start threads through CreateThread, _beginthreadex or std::thread, wait for them to
// end, and then compare exit codes, ids and side effects with what was asked for. Start routines
// report through their exit code, through a pointer parameter or through the atomics shared in
// this namespace. The results are read only after a wait or join, which is what makes plain locals
// usable as output. Tests that check g_ran reset it first, because other tests run the same
// routines.
std::atomic<int> g_ran{0};

// The pointer carries a plain integer, not an address, and comes back as the exit code: 42 passed
// in gives exit code 42.
DWORD MarkRan(LPVOID param) {
  g_ran.fetch_add(1);
  return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(param));
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  g_ran = 0;
  DWORD id = 0;
  Handle t(CreateThread(nullptr, 0, MarkRan, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  // The wait must run into its timeout: had the thread started, it would have ended almost at once
  // and signalled the handle.
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_EQ(g_ran.load(), 0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call, so 1 means that this call
  // released the thread.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_ran.load(), 1);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(t), 0u);  // not suspended any more
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
}

unsigned CountAndReturnParam(void* param) {
  g_ran.fetch_add(1);
  return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(param));
}

TEST(Thread, RuntimeThreadStartsSuspendedAndGivesAHandleThatWaitsAndCloses) {
  g_ran = 0;
  unsigned id = 0;
  // The handle comes back as an integer with 0 for failure, so it is checked before the cast hands
  // it to the holder.
  std::uintptr_t raw = _beginthreadex(nullptr, 0, CountAndReturnParam, reinterpret_cast<void*>(7), CREATE_SUSPENDED, &id);
  ASSERT_NE(raw, 0u);
  Handle t(reinterpret_cast<HANDLE>(raw));
  EXPECT_EQ(GetThreadId(t), id);
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_EQ(g_ran.load(), 0);
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(g_ran.load(), 1);

  // Refusals are reported through errno here, not through GetLastError. Clearing it keeps an older
  // EINVAL from satisfying the check.
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_beginthreadex(nullptr, 0, CountAndReturnParam, nullptr, 0x8000u, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  // Still 1 from the run above: the call with a valid routine but a refused flag started nothing.
  EXPECT_EQ(g_ran.load(), 1);
}

// Keeps only a pointer, so the flag must outlive the guard.
struct SetOnDestruction {
  std::atomic<bool>* flag;
  ~SetOnDestruction() { *flag = true; }
};
std::atomic<bool> g_unwound{false};

DWORD EndThroughExitThread(LPVOID) {
  SetOnDestruction guard{&g_unwound};
  // Does not return, hence no return statement. The guard can set its flag only if ending the
  // thread unwinds this frame. The code has its top bit set, so a narrowed value would show up.
  ExitThread(0xDEADBEEF);
}

TEST(Thread, ExitThreadSetsTheExitCodeAndUnwindsTheThread) {
  g_unwound = false;
  Handle t(CreateThread(nullptr, 0, EndThroughExitThread, nullptr, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 0xDEADBEEFu);
  // Read straight after the wait, so unwinding has to be finished before the handle becomes
  // signalled.
  EXPECT_TRUE(g_unwound.load());
}

// Reports the id by two routes: directly through the parameter, and by way of the own-thread
// handle as exit code. The caller's DWORD must live until the thread has ended.
DWORD ReportOwnId(LPVOID param) {
  *static_cast<DWORD*>(param) = GetCurrentThreadId();
  return GetThreadId(GetCurrentThread());
}

TEST(Thread, IdsAgreeInsideAndOutside) {
  DWORD inside = 0, id = 0;
  Handle t(CreateThread(nullptr, 0, ReportOwnId, &inside, 0, &id));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(inside, id);
  EXPECT_EQ(code, id);
  EXPECT_NE(id, GetCurrentThreadId());
}

TEST(Thread, PriorityIsRecordedAndCheckedForRange) {
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  Handle t(CreateThread(nullptr, 0, MarkRan, nullptr, CREATE_SUSPENDED, nullptr));
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(t, p));
    EXPECT_EQ(GetThreadPriority(t), p);
  }
  // The valid priorities are not one unbroken range: 3 lies between HIGHEST (2) and TIME_CRITICAL
  // (15) and is refused.
  EXPECT_FALSE(SetThreadPriority(t, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  // The thread was parked during the checks, so it must be released before the wait, which would
  // otherwise not end.
  ResumeThread(t);
  WaitForSingleObject(t, INFINITE);
}

// Asks pthreads for the attributes of the running thread, so the answer is the real stack and not
// the request. KiB keep the number small enough for an exit code: 8 MiB gives 8192.
DWORD ReportStackSize(LPVOID) {
  pthread_attr_t attr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return static_cast<DWORD>(size / 1024);
}

TEST(Thread, RequestedStackSizeIsGiven) {
  Handle t(CreateThread(nullptr, 8 * 1024 * 1024, ReportStackSize, nullptr, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD kib = 0;
  GetExitCodeThread(t, &kib);
  EXPECT_GE(kib, 8u * 1024);
}

TEST(Thread, DuplicatedOwnHandleIsSignalledWhenThatThreadEnds) {
  HANDLE own = nullptr;
  std::atomic<bool> go{false};
  std::thread worker([&] {
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Duplicating it
    // yields a real handle that the main thread can wait on.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // Set only after own is written; the atomic publishes the handle to the thread spinning on it.
    go = true;
    // Keeps the worker alive while the main thread looks for STILL_ACTIVE.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  while (!go) std::this_thread::yield();
  ASSERT_NE(own, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(own, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(own, INFINITE), WAIT_OBJECT_0);
  worker.join();
  EXPECT_TRUE(CloseHandle(own));
}

TEST(Thread, NullStartRoutineIsRefused) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Thread, ChildOfForkSeesItsOwnThreadId) {
  DWORD parent = GetCurrentThreadId();  // cached in the parent before the fork
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // On Linux the only thread of a forked child has the process id as its thread id, so an id
    // still cached from the parent would fail here.
    bool ok = GetCurrentThreadId() == static_cast<DWORD>(getpid()) && GetCurrentThreadId() != parent &&
              GetThreadId(GetCurrentThread()) == GetCurrentThreadId();
    // Leaves without running the parent's exit handlers or the remaining tests in the child; the
    // status carries the verdict.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Tls, ValuesArePerThreadAndANewSlotStartsEmpty) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  int mine = 1, theirs = 2;
  EXPECT_TRUE(TlsSetValue(slot, &mine));
  // Starts non-null, so the later null check proves that the worker really read an empty slot.
  LPVOID seen = &mine;
  std::thread([&] {
    seen = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
  }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  // A stored null is a legal value, so a successful TlsGetValue clears the last error to tell it
  // from a failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  EXPECT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(slot));
  DWORD again = TlsAlloc();
  ASSERT_EQ(again, slot);  // the lowest free slot is reused ...
  EXPECT_EQ(TlsGetValue(again), nullptr);  // ... without the old value
  TlsFree(again);

  EXPECT_EQ(TlsGetValue(100000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(TlsSetValue(100000, &mine));
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1, so reading 0 shows that a new thread begins without an error.
  DWORD other = 1;
  std::thread([&] {
    other = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Error 5 is placed in the low bits of 0x80070000, giving 0x80070005.
  EXPECT_EQ(HResultFromLastError(), static_cast<HRESULT>(0x80070005));
  SetLastError(0);
  // With no error recorded the result is still a failure code, not S_OK.
  EXPECT_EQ(HResultFromLastError(), E_FAIL);
}

}  // namespace
