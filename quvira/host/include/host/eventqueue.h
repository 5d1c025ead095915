// The service's one threading model: a FIFO of events served by a worker thread of its own,
// handed one at a time to the derived class, with a freeze watch that ends the process (after
// writing a crash dump) when one queued event stays the oldest for about ten minutes.
// A derived class must Stop its queue in its own destructor (or its owner before the last
// release): the base refuses to be destroyed while its threads still call the derived class.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "host/event.h"
#include "win32/sync.h"
#include "win32/types.h"

class CEventQueue {
 public:
  // Periods of the freeze watch; the test clock drives them in tests.
  static constexpr DWORD kFreezeCheckPeriod = 5000;
  static constexpr DWORD kFreezePeriod = 60000;
  static constexpr DWORD kFreezeThreshold = 10;
  static constexpr DWORD kDefaultWait = 10000;

  CEventQueue();
  ~CEventQueue();
  CEventQueue(const CEventQueue&) = delete;
  CEventQueue& operator=(const CEventQueue&) = delete;

  // True only when this call started the worker and the freeze watch.
  bool Start();
  // Ends both threads and returns when they have ended; never on the queue's own worker.
  void Stop();
  // Queues an event; with bAddRef the queue takes its own reference, otherwise the caller's.
  void Put(CEvent* pEvent, bool bAddRef, bool bAtFront);
  // The calling thread is this queue's worker (where Stop must not be called).
  bool IsWorkerThread() const;

  virtual DWORD OnWait(HANDLE hSemaphore);
  virtual void OnStart() = 0;
  virtual void OnStop();
  virtual void OnEvent(CEvent* pEvent) = 0;
  virtual std::u16string GetName() = 0;
  virtual bool IsFreezeCheckEnabled();

 protected:
  HANDLE m_hFreezeThread;
  HANDLE m_hWorkThread;
  HANDLE m_hSemaphore;
  HANDLE m_hMutex;
  bool m_bStopped;
  DWORD m_nFreezeThreshold;
  DWORD m_dwFreezePeriod;
  const CEvent* m_pLastOldest;  // identity only, never dereferenced
  DWORD m_nFreezeCount;
  CRITICAL_SECTION m_cs;

 private:
  static DWORD WINAPI WorkThreadProc(LPVOID pv);
  static DWORD WINAPI FreezeThreadProc(LPVOID pv);
  void WorkLoop();
  bool FreezeLoop();
  bool isQueueFrozen();
  // Drops every queued event unhandled; a waitable one is answered E_ABORT. Under m_cs.
  void DropQueued();
  // Removes the slot of the event the worker handled last (m_nPutAhead places from the front).
  // Under m_cs.
  void RemoveHandled();
  // An event leaves the list: the freeze watch stops remembering it. Under m_cs.
  void Forget(const CEvent* pEvent);

  std::deque<CEvent*> m_lstEvents;  // no allocation per event, unlike a list
  // While the worker handles the front event, the events put at the front since then: the
  // handled one is that many places further in.
  bool m_bHandling = false;
  size_t m_nPutAhead = 0;
  // Set once the worker has handled that event and released the queue's reference to it: its
  // slot stays listed until the worker's next look at the queue, which removes it, so the worker
  // takes the queue lock once per event. The freeze watch passes over the slot. Set under
  // m_doneLock (which the freeze watch holds while it reads the records), cleared under m_cs.
  bool m_bHandledDone = false;
  std::mutex m_doneLock;
  std::atomic<DWORD> m_dwWorkThreadId{0};  // the worker's thread id while it runs
  // The object behind m_hSemaphore, so a put and the default wait go to it without a look-up.
  win32::SemaphoreRef m_semaphore;
  HANDLE m_hFreezeWake;  // set by Stop so the watch does not sleep out its period
  bool m_bRunOnce;       // a worker has run: events put from now on while stopped are answered
};

// Writes a crash dump of the process to "dumps" beside the program file.
void WriteMiniDump();
