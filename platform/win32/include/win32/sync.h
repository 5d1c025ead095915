// Kernel objects behind HANDLE and waits on them: events, semaphores, mutexes, threads.
// Every waitable object has an eventfd underneath, so a socket and objects can be waited on together.
#pragma once

#include <cstdint>

#include "win32/errors.h"
#include "win32/types.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define STATUS_WAIT_0 0x00000000u
#define STILL_ACTIVE 259u

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

// ---- handles
BOOL CloseHandle(HANDLE hObject);
BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget,
                     DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
#define DUPLICATE_SAME_ACCESS 0x00000002u

// ---- events (manual- or auto-reset)
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// ---- semaphores (lMaximumCount up to 0x7FFFFFFF)
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

namespace win32 {
// The semaphore behind a handle, resolved once: Release and Wait act on the object straight away,
// as ReleaseSemaphore and WaitForSingleObject on the handle do, without looking the handle up each
// time. The object lives as long as the holder, also when its handle is closed meanwhile. Empty
// (every call fails with ERROR_INVALID_HANDLE) when the handle was not an open semaphore.
class SemaphoreRef {
 public:
  SemaphoreRef() = default;
  explicit SemaphoreRef(HANDLE hSemaphore);
  ~SemaphoreRef();
  SemaphoreRef(const SemaphoreRef&) = delete;
  SemaphoreRef& operator=(const SemaphoreRef&) = delete;
  SemaphoreRef& operator=(SemaphoreRef&& o) noexcept;
  explicit operator bool() const { return object_ != nullptr; }

  BOOL Release(LONG lReleaseCount, LPLONG lpPreviousCount) const;
  DWORD Wait(DWORD dwMilliseconds) const;

 private:
  void* object_ = nullptr;
};
}  // namespace win32

// ---- mutexes (owned by a thread, recursive; abandoned when the owner ends)
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bInitialOwner, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);

// ---- waits. Wait-any returns the lowest signalled index.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);

// Waits until one of the objects is signalled (consumed as a wait would) or the descriptor is ready
// for `events` (POLLIN, POLLOUT, ...). Returns WAIT_OBJECT_0 + i for object i, WAIT_OBJECT_0 + nCount
// when the descriptor is ready (its poll revents in *revents), WAIT_TIMEOUT or WAIT_FAILED.
// Objects are checked before the descriptor. Restarts after EINTR with the remaining time.
DWORD WaitForObjectsOrFd(DWORD nCount, const HANDLE* lpHandles, int fd, short events, DWORD dwMilliseconds,
                         short* revents);

// ---- threads
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpParameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD ResumeThread(HANDLE hThread);  // starts a thread created suspended; previous suspend count
// The C runtime's form of CreateThread (initflag CREATE_SUSPENDED or 0): the thread handle as a
// number, or 0 with errno (EAGAIN, EINVAL) and the last error set. The handle closes with CloseHandle.
std::uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
[[noreturn]] void ExitThread(DWORD dwExitCode);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
HANDLE GetCurrentThread();  // pseudo handle of the calling thread
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE hThread);
void Sleep(DWORD dwMilliseconds);  // driven by the test clock when it is enabled
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---- thread-local storage
DWORD TlsAlloc();
BOOL TlsFree(DWORD dwTlsIndex);
LPVOID TlsGetValue(DWORD dwTlsIndex);
BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// ---- critical sections (recursive)
struct CRITICAL_SECTION {
  void* impl;  // owned by InitializeCriticalSection / DeleteCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- interlocked operations (sequentially consistent)
LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG v);
LONG InterlockedExchangeAdd(LONG volatile* p, LONG v);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v);
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);
