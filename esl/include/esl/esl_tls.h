// Thread-specific storage and the thread registry. An adaptor holds one value per thread, made on
// the thread's first get and deleted when the thread's ESL_Thread ends (or, for other threads,
// when the adaptor is destroyed). The registry, created at library start, tells every adaptor when
// an ESL_Thread starts and ends, and records which ESL_Thread the calling thread is.
#pragma once

#include <memory>
#include <new>

#include "esl/esl_exception.h"
#include "esl/esl_ptr_array.h"
#include "win32/sync.h"

class ESL_Thread;

// Which ESL_Thread the calling thread is; NULL on threads not started by one.
struct __esl_tss_data {
  ESL_Thread* thread = nullptr;
};

class ESL_TSS_Adaptor_Base {
 public:
  // Allocates the key (ESL_Exception "Cannot allocate TSS key" when none is left) and puts the
  // adaptor at the head of the process-wide adaptor list.
  ESL_TSS_Adaptor_Base();
  virtual ~ESL_TSS_Adaptor_Base();
  ESL_TSS_Adaptor_Base(const ESL_TSS_Adaptor_Base&) = delete;
  ESL_TSS_Adaptor_Base& operator=(const ESL_TSS_Adaptor_Base&) = delete;

  virtual void thread_start() {}
  virtual void thread_end() {}

 protected:
  // Takes the adaptor out of the list, so that no thread start or end reaches it any more;
  // a derived destructor calls it before it deletes its values.
  void unlink();

  DWORD m_key;

 private:
  friend class ESL_Thread_Registry;
  ESL_TSS_Adaptor_Base* m_prev = nullptr;
  ESL_TSS_Adaptor_Base* m_next = nullptr;
  bool m_linked = false;
};

template <class T>
class ESL_TSS_Adaptor : public ESL_TSS_Adaptor_Base {
 public:
  ESL_TSS_Adaptor() : m_values(16), m_owns_values(true) { InitializeCriticalSection(&m_lock); }

  ~ESL_TSS_Adaptor() override {
    unlink();
    EnterCriticalSection(&m_lock);
    if (m_owns_values) {
      for (unsigned i = 0; i < m_values.count(); ++i) delete static_cast<T*>(m_values[i]);
    }
    LeaveCriticalSection(&m_lock);
    DeleteCriticalSection(&m_lock);
  }

  // The calling thread's value, made with its initial value on first use.
  T* get() {
    T* value = static_cast<T*>(TlsGetValue(m_key));
    if (value != nullptr) return value;
    auto made = std::make_unique<T>();
    EnterCriticalSection(&m_lock);
    try {
      m_values.add(made.get());
    } catch (...) {
      LeaveCriticalSection(&m_lock);
      throw;
    }
    LeaveCriticalSection(&m_lock);
    TlsSetValue(m_key, made.get());
    return made.release();
  }

  // The calling thread's value, NULL when it has none yet (nothing is made).
  T* find() const { return static_cast<T*>(TlsGetValue(m_key)); }

  // Deletes the calling thread's value, if it has one.
  void thread_end() override {
    T* value = static_cast<T*>(TlsGetValue(m_key));
    if (value == nullptr) return;
    TlsSetValue(m_key, nullptr);
    EnterCriticalSection(&m_lock);
    m_values.clear_item(value);
    LeaveCriticalSection(&m_lock);
    if (m_owns_values) delete value;
  }

 private:
  CRITICAL_SECTION m_lock;
  ESL_Ptr_Array m_values;
  bool m_owns_values;
};

// One process-wide object from library start to library stop.
class ESL_Thread_Registry {
 public:
  static void create();
  static void destroy();
  static ESL_Thread_Registry* instance();

  // Thread entry: every adaptor's thread_start, then the thread is recorded as the caller's.
  static void register_thread(ESL_Thread* thread);
  // Thread end: every adaptor's thread_end, which deletes all of the thread's values.
  static void unregister_thread();
  // The ESL_Thread recorded for the calling thread, NULL when none.
  static ESL_Thread* current_thread();

 private:
  friend class ESL_TSS_Adaptor_Base;
  ESL_Thread_Registry();
  ~ESL_Thread_Registry();

  std::unique_ptr<ESL_TSS_Adaptor<__esl_tss_data>> m_thread_data;
};
