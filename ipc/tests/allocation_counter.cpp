// Under a sanitizer its allocator reports every request through a hook; otherwise malloc and its
// relatives are replaced by ones that count and then call the C library's own.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Adds up heap requests in process-wide atomics while an Allocation_Counter is open. Requests
// reach count either from the sanitizer's malloc hook or from the replaced malloc, calloc and
// realloc. All counters share the same totals, so only one may be open at a time: opening a second
// would zero the first one's figures.
#define QV_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<size_t> g_total{0};
std::atomic<size_t> g_largest{0};

void count(size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_total.fetch_add(size, std::memory_order_relaxed);
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace

#ifdef QV_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
namespace {
void on_malloc(const volatile void*, size_t size) { count(size); }
void on_free(const volatile void*) {}
const bool g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace
#else
extern "C" {
// The replacements must call these names, since calling malloc from within malloc would recurse
// without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}
// Counts the whole new size, not the growth: going from 100 to 150 bytes adds 150.
void* realloc(void* block, size_t size) {
  count(size);
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}
namespace {
const bool g_installed = true;
}  // namespace
#endif

Allocation_Counter::Allocation_Counter() {
  g_total = 0;
  g_largest = 0;
  g_counting = true;
}

Allocation_Counter::~Allocation_Counter() { g_counting = false; }

bool Allocation_Counter::working() const { return g_installed; }

size_t Allocation_Counter::total() const { return g_total.load(); }
size_t Allocation_Counter::largest() const { return g_largest.load(); }
