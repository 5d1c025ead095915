// Threads of the support library and the holders they rest on: kernel-object and event holders,
// the scope guard for critical sections, and ESL_Thread, a thread created suspended with a stop
// event and a small state machine. The stop event of an ESL_Thread cancels the blocking socket
// calls made on that thread.
#pragma once

#include "win32/sync.h"

// Holds one Win32 handle; close() calls CloseHandle unless it is NULL or INVALID_HANDLE_VALUE.
class ESL_Win32_Kernel_Object {
 public:
  explicit ESL_Win32_Kernel_Object(HANDLE handle = nullptr) : m_handle(handle) {}
  ~ESL_Win32_Kernel_Object() { close(); }
  ESL_Win32_Kernel_Object(const ESL_Win32_Kernel_Object&) = delete;
  ESL_Win32_Kernel_Object& operator=(const ESL_Win32_Kernel_Object&) = delete;

  HANDLE handle() const { return m_handle; }
  void close();

 protected:
  void attach(HANDLE handle) {
    close();
    m_handle = handle;
  }

 private:
  HANDLE m_handle;
};

// An unnamed or named event, initially not signalled, manual or automatic reset.
class ESL_Event : public ESL_Win32_Kernel_Object {
 public:
  explicit ESL_Event(bool manual_reset, const char* name = nullptr);
  bool set();
  bool reset();
};

// Leaves a critical section that its owner has entered when the scope ends.
class ESL_Lock_Guard {
 public:
  explicit ESL_Lock_Guard(CRITICAL_SECTION* entered) : m_section(entered) {}
  ~ESL_Lock_Guard() { LeaveCriticalSection(m_section); }
  ESL_Lock_Guard(const ESL_Lock_Guard&) = delete;
  ESL_Lock_Guard& operator=(const ESL_Lock_Guard&) = delete;

 private:
  CRITICAL_SECTION* m_section;
};

enum ESL_Thread_State : LONG {
  ESL_THREAD_CREATED = 0,
  ESL_THREAD_RUNNING = 1,
  ESL_THREAD_STOP_REQUESTED = 2,
  ESL_THREAD_FINISHED = 3,
};

// Exit codes of a thread whose run threw, and of an auto-deleted thread whose run returned.
constexpr DWORD ESL_THREAD_EXIT_EXCEPTION = 0xDEADBEEF;
constexpr DWORD ESL_THREAD_EXIT_DELETED = 0xDEADFACE;

// A thread object. The thread is made suspended by the constructor; a derived class calls start
// at the end of its own constructor and stop_and_wait in its own destructor. run is expected to
// test stop_requested or wait on the stop event and to return soon after stop.
class ESL_Thread : public ESL_Win32_Kernel_Object {
 public:
  // Throws ESL_Win32_Error when the thread cannot be made. The name is cut to 19 characters.
  ESL_Thread(const char* name, int priority, unsigned stack_size);
  // Destroyed without having been started, the thread ends without running; destroyed while it
  // runs (a derived class that did not wait), it is stopped and waited for first.
  virtual ~ESL_Thread();

  // Lets a created thread run; a no-op in any other state.
  void start();
  // Requests the stop: a created thread is resumed and finds the request at once.
  void stop();
  bool stop_requested();
  bool finished();
  void stop_and_wait();
  // Requests the stop and lets the thread delete its own object when run returns; when run has
  // already returned, the object is deleted here. The caller must not touch the object after it.
  void stop_and_delete();

  const char* name() const { return m_name; }
  ESL_Event& stop_event() { return m_stop_event; }

 protected:
  virtual void run() = 0;
  virtual void on_stop() {}

 private:
  static DWORD thread_entry(LPVOID argument);

  CRITICAL_SECTION m_lock;
  char m_name[20];
  LONG m_state;
  ESL_Event m_stop_event;
  bool m_auto_delete;
};

// The stop event of the ESL_Thread that runs the caller, NULL on any other thread.
ESL_Event* esl_current_cancel_event();
// The ESL_Thread that runs the caller, NULL on any other thread.
ESL_Thread* esl_current_thread();
