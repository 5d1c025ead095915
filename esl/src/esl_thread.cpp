// ESL_Thread: creation suspended, the thread entry, stop and the holders of handles and events.
#include "esl/esl_thread.h"

#include "esl/esl_exception.h"
#include "esl/esl_string.h"
#include "esl/esl_tls.h"

void ESL_Win32_Kernel_Object::close() {
  if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  m_handle = nullptr;
}

ESL_Event::ESL_Event(bool manual_reset, const char* name)
    : ESL_Win32_Kernel_Object(CreateEventA(nullptr, manual_reset ? TRUE : FALSE, FALSE, name)) {}

bool ESL_Event::set() { return SetEvent(handle()) != FALSE; }

bool ESL_Event::reset() { return ResetEvent(handle()) != FALSE; }

ESL_Thread::ESL_Thread(const char* name, int priority, unsigned stack_size)
    : m_state(ESL_THREAD_CREATED), m_stop_event(true), m_auto_delete(false) {
  HANDLE thread = CreateThread(nullptr, stack_size, &ESL_Thread::thread_entry, this, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    SetLastError(error);  // the exception records it as its code
    throw ESL_Win32_Error("Failed to create ESL_Thread, name = '%s', stack_size = %u, errno = %d\n",
                          name != nullptr ? name : "", stack_size, static_cast<int>(error));
  }
  attach(thread);
  InitializeCriticalSection(&m_lock);
  esl_strlcpy(m_name, name != nullptr ? name : "", sizeof m_name);
  SetThreadPriority(thread, priority);
}

ESL_Thread::~ESL_Thread() {
  EnterCriticalSection(&m_lock);
  const LONG state = m_state;
  if (state == ESL_THREAD_CREATED) m_state = ESL_THREAD_FINISHED;  // the entry sees it and skips run
  LeaveCriticalSection(&m_lock);

  if (state == ESL_THREAD_CREATED) {
    // A suspended thread would otherwise stay parked for the life of the process.
    ResumeThread(handle());
    WaitForSingleObject(handle(), INFINITE);
  } else if (state != ESL_THREAD_FINISHED && GetThreadId(handle()) != GetCurrentThreadId()) {
    // The owner did not wait: the thread must not outlive the members it uses.
    stop();
    WaitForSingleObject(handle(), INFINITE);
  }
  m_stop_event.close();
  DeleteCriticalSection(&m_lock);
  close();
}

void ESL_Thread::start() {
  EnterCriticalSection(&m_lock);
  if (m_state == ESL_THREAD_CREATED) {
    ResumeThread(handle());
    m_state = ESL_THREAD_RUNNING;
  }
  LeaveCriticalSection(&m_lock);
}

void ESL_Thread::stop() {
  EnterCriticalSection(&m_lock);
  if (m_state == ESL_THREAD_CREATED) {
    ResumeThread(handle());
    m_state = ESL_THREAD_RUNNING;
  }
  if (m_state == ESL_THREAD_RUNNING) {
    m_state = ESL_THREAD_STOP_REQUESTED;
    m_stop_event.set();
    LeaveCriticalSection(&m_lock);
    on_stop();
    EnterCriticalSection(&m_lock);
  }
  LeaveCriticalSection(&m_lock);
}

bool ESL_Thread::stop_requested() {
  EnterCriticalSection(&m_lock);
  const bool requested = m_state == ESL_THREAD_STOP_REQUESTED;
  LeaveCriticalSection(&m_lock);
  return requested;
}

bool ESL_Thread::finished() {
  EnterCriticalSection(&m_lock);
  const bool done = m_state == ESL_THREAD_FINISHED;
  LeaveCriticalSection(&m_lock);
  return done;
}

void ESL_Thread::stop_and_wait() {
  stop();
  WaitForSingleObject(handle(), INFINITE);
}

void ESL_Thread::stop_and_delete() {
  // Once the thread may delete the object, nothing here touches it: the request is marked and
  // on_stop runs first, and auto-delete is set and the stop event signalled in one locked step.
  EnterCriticalSection(&m_lock);
  if (m_state == ESL_THREAD_CREATED) {
    ResumeThread(handle());
    m_state = ESL_THREAD_RUNNING;
  }
  const bool request = m_state == ESL_THREAD_RUNNING;
  if (request) m_state = ESL_THREAD_STOP_REQUESTED;
  LeaveCriticalSection(&m_lock);
  if (request) on_stop();

  EnterCriticalSection(&m_lock);
  if (m_state == ESL_THREAD_FINISHED) {
    // run returned on its own before the flag was set; the thread will not delete the object.
    LeaveCriticalSection(&m_lock);
    delete this;
    return;
  }
  m_auto_delete = true;
  m_stop_event.set();
  LeaveCriticalSection(&m_lock);
}

DWORD ESL_Thread::thread_entry(LPVOID argument) {
  auto* self = static_cast<ESL_Thread*>(argument);
  EnterCriticalSection(&self->m_lock);
  const bool abandoned = self->m_state == ESL_THREAD_FINISHED;
  LeaveCriticalSection(&self->m_lock);
  if (abandoned) return 0;

  DWORD exit_code = 0;
  try {
    ESL_Thread_Registry::register_thread(self);
    self->run();
  } catch (...) {
    exit_code = ESL_THREAD_EXIT_EXCEPTION;
  }

  // After the state is finished the object may be deleted by its owner at any moment: the
  // auto-delete flag is read in the same locked step and the object is not touched again.
  EnterCriticalSection(&self->m_lock);
  self->m_state = ESL_THREAD_FINISHED;
  const bool auto_delete = self->m_auto_delete;
  LeaveCriticalSection(&self->m_lock);

  try {
    ESL_Thread_Registry::unregister_thread();
  } catch (...) {
  }
  if (auto_delete) {
    delete self;
    if (exit_code == 0) exit_code = ESL_THREAD_EXIT_DELETED;
  }
  return exit_code;
}

ESL_Thread* esl_current_thread() { return ESL_Thread_Registry::current_thread(); }

ESL_Event* esl_current_cancel_event() {
  ESL_Thread* thread = esl_current_thread();
  return thread != nullptr ? &thread->stop_event() : nullptr;
}
