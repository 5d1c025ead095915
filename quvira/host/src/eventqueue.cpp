// The event queue: Start's hand-over to the worker, the worker loop, Put, Stop and the freeze
// watch. The worker keeps the event it handles in the queue (the freeze watch sees it there) and
// afterwards removes exactly that entry, whatever was put at the front meanwhile.
#include "host/eventqueue.h"

#include <cstdlib>

#include "host/tracelog.h"
#include "win32/process.h"
#include "win32/time.h"

CEventQueue::CEventQueue()
    : m_hFreezeThread(nullptr),
      m_hWorkThread(nullptr),
      m_hSemaphore(nullptr),
      m_hMutex(nullptr),
      m_bStopped(true),
      m_nFreezeThreshold(kFreezeThreshold),
      m_dwFreezePeriod(kFreezePeriod),
      m_pLastOldest(nullptr),
      m_nFreezeCount(0),
      m_hFreezeWake(nullptr),
      m_bRunOnce(false) {
  InitializeCriticalSection(&m_cs);
  g_TraceLog.Write(2, u"CEventQueue::CEventQueue");
}

CEventQueue::~CEventQueue() {
  if (m_hWorkThread || m_hFreezeThread) {
    // The derived class is already destroyed: a running worker would call a pure virtual next.
    // Owners stop their queues before destruction; ending here is the only sound reaction.
    g_TraceLog.Write(0, u"CEventQueue destroyed while its threads run, Terminate");
    std::abort();
  }
  Stop();
  EnterCriticalSection(&m_cs);
  DropQueued();
  LeaveCriticalSection(&m_cs);
  m_semaphore = win32::SemaphoreRef();
  if (m_hSemaphore) CloseHandle(m_hSemaphore);
  if (m_hMutex) CloseHandle(m_hMutex);
  if (m_hFreezeWake) CloseHandle(m_hFreezeWake);
  DeleteCriticalSection(&m_cs);
}

bool CEventQueue::Start() {
  EnterCriticalSection(&m_cs);
  if (!m_hSemaphore) {
    m_hSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!m_hSemaphore) {
      LeaveCriticalSection(&m_cs);
      return false;
    }
    m_semaphore = win32::SemaphoreRef(m_hSemaphore);
  }
  if (!m_hMutex) {
    m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (!m_hMutex) {
      LeaveCriticalSection(&m_cs);
      return false;
    }
  }
  if (!m_hFreezeWake) {
    m_hFreezeWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hFreezeWake) {
      LeaveCriticalSection(&m_cs);
      return false;
    }
  }
  if (!m_bStopped || m_hWorkThread || m_hFreezeThread) {
    LeaveCriticalSection(&m_cs);
    return false;
  }
  ResetEvent(m_hFreezeWake);
  m_bStopped = false;
  m_bRunOnce = true;
  WaitForSingleObject(m_hMutex, INFINITE);
  m_hFreezeThread = CreateThread(nullptr, 0, FreezeThreadProc, this, 0, nullptr);
  if (m_hFreezeThread) m_hWorkThread = CreateThread(nullptr, 0, WorkThreadProc, this, 0, nullptr);
  if (!m_hFreezeThread || !m_hWorkThread) {
    m_bStopped = true;
    SetEvent(m_hFreezeWake);
    ReleaseMutex(m_hMutex);
    LeaveCriticalSection(&m_cs);
    // The watch that did start ends at once; waiting for it here leaves no thread behind for
    // a caller that gives up without Stop.
    if (m_hFreezeThread) {
      WaitForSingleObject(m_hFreezeThread, INFINITE);
      CloseHandle(m_hFreezeThread);
      m_hFreezeThread = nullptr;
    }
    return false;
  }
  WaitForSingleObject(m_hSemaphore, INFINITE);  // the worker's start signal
  ReleaseMutex(m_hMutex);
  LeaveCriticalSection(&m_cs);
  return true;
}

void CEventQueue::Stop() {
  EnterCriticalSection(&m_cs);
  if (!m_bStopped) {
    m_bStopped = true;
    if (m_hSemaphore) m_semaphore.Release(1, nullptr);
    if (m_hFreezeWake) SetEvent(m_hFreezeWake);
  }
  LeaveCriticalSection(&m_cs);
  g_TraceLog.Write(2, u"Before wait keep alive thread");
  if (m_hFreezeThread) {
    WaitForSingleObject(m_hFreezeThread, INFINITE);
    CloseHandle(m_hFreezeThread);
    m_hFreezeThread = nullptr;
  }
  g_TraceLog.Write(2, u"Before wait work thread");
  if (m_hWorkThread) {
    WaitForSingleObject(m_hWorkThread, INFINITE);
    CloseHandle(m_hWorkThread);
    m_hWorkThread = nullptr;
  }
  g_TraceLog.Write(2, u"After wait work thread");
  if (m_hMutex) {
    WaitForSingleObject(m_hMutex, INFINITE);
    ReleaseMutex(m_hMutex);
  }
}

void CEventQueue::Put(CEvent* pEvent, bool bAddRef, bool bAtFront) {
  if (!pEvent) return;
  // The tick is read before the lock is taken (and stored under it), so that the clock's read
  // does not lengthen the section the worker may be waiting for; at the timer's resolution,
  // which is ample for the freeze watch's minutes.
  const DWORD dwTick = GetTickCountCoarse();
  EnterCriticalSection(&m_cs);
  // The name is built only when the line is written.
  if (g_TraceLog.IsLevelEnabled(2))
    g_TraceLog.Write(2, u"CEventQueue::Put for type=%s, Type=%d, StrType=%s, notification size=%d\n", GetName(),
                     pEvent->m_nType, GetEventTypeName(pEvent->m_nType), pEvent->m_nNotifications);
  pEvent->m_dwPutTick.store(dwTick, std::memory_order_relaxed);
  if (bAtFront) {
    m_lstEvents.push_front(pEvent);
    if (m_bHandling) ++m_nPutAhead;
  } else {
    m_lstEvents.push_back(pEvent);
  }
  if (bAddRef) pEvent->AddRef();
  // A queue whose worker has ended will never handle it: its requester gets an answer now.
  if (m_bStopped && m_bRunOnce) pEvent->Signal(E_ABORT);
  const bool bCount = m_hSemaphore != nullptr;
  LeaveCriticalSection(&m_cs);
  // Set once, before the first Start returned: read without the lock from here.
  if (bCount) m_semaphore.Release(1, nullptr);
  g_TraceLog.WriteA(2, "after release semaphore");
}

DWORD CEventQueue::OnWait(HANDLE hSemaphore) {
  if (hSemaphore == m_hSemaphore && m_semaphore) return m_semaphore.Wait(kDefaultWait);
  return WaitForSingleObject(hSemaphore, kDefaultWait);
}

void CEventQueue::OnStop() {}

bool CEventQueue::IsFreezeCheckEnabled() { return true; }

void CEventQueue::Forget(const CEvent* pEvent) {
  // The freeze watch knows its event by address only; once the record has left the list, a
  // new event at the same address (or the same record put again) must not inherit its count.
  if (pEvent == m_pLastOldest) m_pLastOldest = nullptr;
}

void CEventQueue::DropQueued() {
  if (m_bHandledDone) RemoveHandled();
  for (CEvent* pEvent : m_lstEvents) {
    Forget(pEvent);
    pEvent->Signal(E_ABORT);
    pEvent->Release();
  }
  m_lstEvents.clear();
}

void CEventQueue::RemoveHandled() {
  // The record may be gone: only its address is compared.
  if (m_nPutAhead == 0) {
    Forget(m_lstEvents.front());
    m_lstEvents.pop_front();
  } else {
    const auto itHandled = m_lstEvents.begin() + static_cast<std::ptrdiff_t>(m_nPutAhead);
    Forget(*itHandled);
    m_lstEvents.erase(itHandled);
  }
  m_bHandling = false;
  m_bHandledDone = false;
}

namespace {

void Prefetch(const CEvent* pEvent) {
  const char* p = reinterpret_cast<const char*>(pEvent);
  __builtin_prefetch(p, 1);  // the reference count is written when the event is released
  for (size_t off = 64; off < sizeof(CEvent); off += 64) __builtin_prefetch(p + off, 0);
}

}  // namespace

DWORD WINAPI CEventQueue::WorkThreadProc(LPVOID pv) {
  static_cast<CEventQueue*>(pv)->WorkLoop();
  return 0;
}

bool CEventQueue::IsWorkerThread() const {
  const DWORD dwId = m_dwWorkThreadId.load();
  return dwId != 0 && dwId == GetCurrentThreadId();
}

void CEventQueue::WorkLoop() {
  m_dwWorkThreadId = GetCurrentThreadId();
  m_semaphore.Release(1, nullptr);
  WaitForSingleObject(m_hMutex, INFINITE);
  try {
    OnStart();
  } catch (...) {
    g_TraceLog.Write(0, u"Exception in OnStart of %s\n", GetName());
  }
  g_TraceLog.Write(2, u"Event work thread of type=%s\n", GetName());
  for (;;) {
    try {
      OnWait(m_hSemaphore);
    } catch (...) {
      g_TraceLog.Write(0, u"Exception in OnWait of %s\n", GetName());
    }
    EnterCriticalSection(&m_cs);
    // The slot of the event handled last leaves the list in the same section as the next look.
    if (m_bHandledDone) RemoveHandled();
    if (m_bStopped) break;
    if (m_lstEvents.empty()) {
      LeaveCriticalSection(&m_cs);
      continue;
    }
    // The entry stays listed while it is handled; the worker speaks for the queue's reference.
    m_bHandling = true;
    m_nPutAhead = 0;
    CEvent* pEvent = m_lstEvents.front();
    // The records were written on the putting thread: fetch this one's lines (its release reads
    // them all) and the next one's while this one is handled.
    Prefetch(pEvent);
    if (m_lstEvents.size() > 1) Prefetch(m_lstEvents[1]);
    g_TraceLog.Write(2, u"Before event processing");
    LeaveCriticalSection(&m_cs);
    {
      CEventPtr spEvent(pEvent);
      try {
        OnEvent(pEvent);
      } catch (...) {
        // A requester still waiting learns that its request failed.
        g_TraceLog.Write(0, u"Exception in event processing of %s, event=%d\n", GetName(), pEvent->m_nType);
        pEvent->Signal(E_UNEXPECTED);
      }
      g_TraceLog.Write(2, u"AFter event processing");
      // From here the entry counts as removed: the freeze watch passes over it, so the record is
      // released now, and its slot is removed at the next look.
      std::lock_guard<std::mutex> g(m_doneLock);
      m_bHandledDone = true;
    }
  }
  g_TraceLog.Write(2, u"Event work exit\n");
  DropQueued();
  LeaveCriticalSection(&m_cs);
  try {
    OnStop();
  } catch (...) {
    g_TraceLog.Write(0, u"Exception in OnStop of %s\n", GetName());
  }
  m_dwWorkThreadId = 0;
  ReleaseMutex(m_hMutex);
}

DWORD WINAPI CEventQueue::FreezeThreadProc(LPVOID pv) {
  CEventQueue* pQueue = static_cast<CEventQueue*>(pv);
  g_TraceLog.Write(2, u"Start freeze checker thread");
  bool bFrozen = pQueue->FreezeLoop();
  g_TraceLog.Write(2, u"Finished freeze checker thread with result =%d", bFrozen ? 1 : 0);
  if (bFrozen) {
    g_TraceLog.Write(0, u"Freeze detected, Terminate");
    WriteMiniDump();
    TerminateProcess(GetCurrentProcess(), 0);
  }
  return 0;
}

bool CEventQueue::FreezeLoop() {
  for (;;) {
    // Stop sets the wake event, so a stopping queue does not sleep out the period.
    WaitForSingleObject(m_hFreezeWake, kFreezeCheckPeriod);
    EnterCriticalSection(&m_cs);
    bool bResult = false;
    bool bLeave = false;
    // Held while the records are read, so the worker releases none of them meanwhile.
    std::unique_lock<std::mutex> done(m_doneLock);
    if (IsFreezeCheckEnabled() && isQueueFrozen()) {
      bResult = true;
      bLeave = true;
    } else if (m_bStopped) {
      bLeave = true;
    }
    done.unlock();
    LeaveCriticalSection(&m_cs);
    if (bLeave) return bResult;
  }
}

bool CEventQueue::isQueueFrozen() {
  // A handled event whose slot is still listed is no longer queued (and may be gone).
  const size_t nSkip = m_bHandledDone ? m_nPutAhead : m_lstEvents.size();
  if (m_lstEvents.size() == (m_bHandledDone ? 1u : 0u)) return false;
  DWORD dwNow = GetTickCount();
  // The oldest is the one put longest ago; ages are unsigned differences, so a wrap of the
  // tick counter between two puts does not make the newer event look older.
  CEvent* pOldest = nullptr;
  DWORD dwOldestAge = 0;
  for (size_t i = 0; i < m_lstEvents.size(); ++i) {
    if (i == nSkip) continue;
    CEvent* pEvent = m_lstEvents[i];
    DWORD dwAge = dwNow - pEvent->m_dwPutTick.load(std::memory_order_relaxed);
    if (!pOldest || dwAge > dwOldestAge) {
      pOldest = pEvent;
      dwOldestAge = dwAge;
    }
  }
  DWORD dwTick = pOldest->m_dwPutTick.load(std::memory_order_relaxed);
  if (g_TraceLog.IsLevelEnabled(2))
    g_TraceLog.Write(2, u"isQueueFrozen for type=%s, oldestEvent type=%d, date=%d", GetName(), pOldest->m_nType,
                     static_cast<LONG>(dwTick));
  if (pOldest == m_pLastOldest) {
    if (dwNow - dwTick > m_dwFreezePeriod) {
      ++m_nFreezeCount;
      pOldest->m_dwPutTick.store(dwNow, std::memory_order_relaxed);
      g_TraceLog.Write(0, u"Potential freeze for type=%s, event=%d, freezeCount=%d", GetName(), pOldest->m_nType,
                       m_nFreezeCount);
    }
    return m_nFreezeCount >= m_nFreezeThreshold;
  }
  g_TraceLog.Write(0, u"Freeze reset for type=%s, event=%d, freezeCount=%d", GetName(), pOldest->m_nType,
                   m_nFreezeCount);
  m_nFreezeCount = 0;
  m_pLastOldest = pOldest;
  return false;
}
