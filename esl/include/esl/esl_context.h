// The support library's frame: reference-counted start and stop (esl_init, esl_fini), the library
// context that owns the exit handlers, the create-on-first-use pattern for process-wide objects,
// the running program's path and the current time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "esl/esl_ptr_array.h"
#include "esl/esl_string.h"
#include "win32/sync.h"

using ESL_Exit_Handler = void (*)();

// The library context; exists while the library is started.
class ESL_Library {
 public:
  ESL_Library();
  ~ESL_Library();
  ESL_Library(const ESL_Library&) = delete;
  ESL_Library& operator=(const ESL_Library&) = delete;

  // Appends a handler; handlers run at library stop, the last registered first.
  void add_exit_handler(ESL_Exit_Handler handler);

 private:
  friend void esl_fini();
  // Library stop: runs every handler, the last registered first, dropping exceptions.
  void run_exit_handlers();


  CRITICAL_SECTION m_exit_lock;
  ESL_Ptr_Array m_exit_handlers;
};

// Starts the library (the first call builds the context); calls must balance esl_fini.
void esl_init();
// Stops the library (the call that brings the count to 0 runs the exit handlers).
void esl_fini();
// The context, NULL while the library is not started.
ESL_Library* esl_library();
// True from the end of the context's construction until the start of its destruction.
bool esl_library_started();

// The full path of the running program's file.
ESL_String esl_executable_path();

// Seconds since 1970-01-01 00:00:00 UTC and nanoseconds within that second.
struct ESL_Time {
  std::uint32_t seconds;
  std::uint32_t nanoseconds;
};
ESL_Time esl_time_now();

// A process-wide object created on first use. The first use while the library is started
// registers the destroyer as an exit handler, so library stop deletes the object and the next use
// creates it again; an object created while the library is not started is left in place.
// Instances live in static storage; the destroyer is a plain function that calls destroy().
template <class T>
class ESL_Global_Object {
 public:
  constexpr ESL_Global_Object() = default;
  ESL_Global_Object(const ESL_Global_Object&) = delete;
  ESL_Global_Object& operator=(const ESL_Global_Object&) = delete;

  T* get(ESL_Exit_Handler destroyer) {
    T* object = m_object.load(std::memory_order_acquire);
    if (object != nullptr) return object;
    std::lock_guard<std::mutex> guard(m_lock);
    object = m_object.load(std::memory_order_relaxed);
    if (object == nullptr) {
      object = new T();
      m_object.store(object, std::memory_order_release);
      ESL_Library* library = esl_library();
      if (esl_library_started() && library != nullptr) library->add_exit_handler(destroyer);
    }
    return object;
  }

  // Deletes the object and clears the pointer (the exit handler's work).
  void destroy() {
    std::lock_guard<std::mutex> guard(m_lock);
    delete m_object.exchange(nullptr, std::memory_order_acq_rel);
  }

  T* peek() const { return m_object.load(std::memory_order_acquire); }

 private:
  std::mutex m_lock;
  std::atomic<T*> m_object{nullptr};
};
