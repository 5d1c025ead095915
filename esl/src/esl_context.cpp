// Library start and stop, the exit-handler list, the program path and the current time.
#include "esl/esl_context.h"

#include <new>

#include "esl/esl_debug.h"
#include "esl/esl_string_pool.h"
#include "esl/esl_tls.h"
#include "win32/module.h"
#include "win32/time.h"

namespace {
LONG volatile g_start_count = 0;
LONG volatile g_started = 0;
std::atomic<ESL_Library*> g_library{nullptr};
alignas(ESL_Library) unsigned char g_library_storage[sizeof(ESL_Library)];
}  // namespace

ESL_Library::ESL_Library() : m_exit_handlers(16) { InitializeCriticalSection(&m_exit_lock); }

ESL_Library::~ESL_Library() { DeleteCriticalSection(&m_exit_lock); }

void ESL_Library::add_exit_handler(ESL_Exit_Handler handler) {
  EnterCriticalSection(&m_exit_lock);
  try {
    m_exit_handlers.push_back(reinterpret_cast<void*>(handler));
  } catch (...) {
    LeaveCriticalSection(&m_exit_lock);
    throw;
  }
  LeaveCriticalSection(&m_exit_lock);
}

void ESL_Library::run_exit_handlers() {
  // Runs without the lock, last registered first; an exception leaving a handler is dropped.
  for (unsigned i = m_exit_handlers.count(); i-- > 0;) {
    auto handler = reinterpret_cast<ESL_Exit_Handler>(m_exit_handlers[i]);
    if (handler == nullptr) continue;
    try {
      handler();
    } catch (...) {
    }
  }
}

void esl_init() {
  if (InterlockedIncrement(&g_start_count) != 1) return;
  ESL_Library* library = new (g_library_storage) ESL_Library();
  esl_string_pool_init();
  ESL_Thread_Registry::create();
  Debug_Manager::create();  // reads the trace configuration once
  InterlockedExchange(&g_started, 1);
  g_library.store(library, std::memory_order_release);
}

void esl_fini() {
  // An unbalanced call leaves the count at zero, so that the next esl_init starts the library.
  for (;;) {
    const LONG count = InterlockedCompareExchange(&g_start_count, 0, 0);
    if (count <= 0) return;
    if (InterlockedCompareExchange(&g_start_count, count - 1, count) != count) continue;
    if (count != 1) return;
    break;
  }
  ESL_Library* library = g_library.load(std::memory_order_acquire);
  if (library == nullptr) return;
  Debug_Manager::shutdown_device();
  InterlockedExchange(&g_started, 0);
  library->run_exit_handlers();
  g_library.store(nullptr, std::memory_order_release);
  library->~ESL_Library();  // deletes the exit-handler lock, frees the list
  Debug_Manager::destroy();
  ESL_Thread_Registry::destroy();
  esl_string_pool_fini();
}

ESL_Library* esl_library() { return g_library.load(std::memory_order_acquire); }

bool esl_library_started() { return InterlockedCompareExchange(&g_started, 0, 0) == 1; }

ESL_String esl_executable_path() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  return ESL_String(path);
}

ESL_Time esl_time_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG units = FileTimeToU64(now) - 116444736000000000ull;
  return ESL_Time{static_cast<std::uint32_t>(units / 10000000ull),
                  static_cast<std::uint32_t>(units % 10000000ull) * 100u};
}
