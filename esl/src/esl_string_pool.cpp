// Free lists of small blocks under one re-entrant lock. esl_malloc may be called with the lock
// held and may flush the pool under the same lock when the heap is exhausted.
#include "esl/esl_string_pool.h"

#include <atomic>

#include "esl/esl_memory.h"
#include "win32/sync.h"

namespace {

constexpr std::size_t kLists = 40;
constexpr std::size_t kPoolLimit = kLists * 8;  // 320: larger blocks bypass the lists

struct Free_Block {
  Free_Block* next;
};

CRITICAL_SECTION g_pool_lock;
Free_Block* g_free_lists[kLists];
std::atomic<bool> g_pool_open{false};

class Pool_Guard {
 public:
  Pool_Guard() { EnterCriticalSection(&g_pool_lock); }
  ~Pool_Guard() { LeaveCriticalSection(&g_pool_lock); }
  Pool_Guard(const Pool_Guard&) = delete;
  Pool_Guard& operator=(const Pool_Guard&) = delete;
};

void flush_locked() {
  for (Free_Block*& head : g_free_lists) {
    while (head != nullptr) {
      Free_Block* block = head;
      head = block->next;
      esl_free(block);
    }
  }
}

}  // namespace

void esl_string_pool_init() {
  if (g_pool_open.load(std::memory_order_acquire)) return;
  InitializeCriticalSection(&g_pool_lock);
  g_pool_open.store(true, std::memory_order_release);
}

void esl_string_pool_fini() {
  if (!g_pool_open.load(std::memory_order_acquire)) return;
  {
    Pool_Guard guard;
    flush_locked();
    g_pool_open.store(false, std::memory_order_release);
  }
  DeleteCriticalSection(&g_pool_lock);
}

// Sizes are rounded up to whole 8-byte units, so every block on list i has exactly 8i bytes.
static std::size_t pool_size(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

void* esl_pool_alloc(std::size_t size) {
  size = pool_size(size);
  if (size >= kPoolLimit || !g_pool_open.load(std::memory_order_acquire)) return esl_malloc(size);
  Pool_Guard guard;
  Free_Block*& head = g_free_lists[size / 8];
  if (head == nullptr) return esl_malloc(size);
  Free_Block* block = head;
  head = block->next;
  return block;
}

void esl_pool_free(void* block, std::size_t size) {
  if (block == nullptr) return;
  size = pool_size(size);
  // Blocks below the size of a list link cannot be kept; the library never asks for one.
  if (size >= kPoolLimit || size < sizeof(Free_Block) || !g_pool_open.load(std::memory_order_acquire)) {
    esl_free(block);
    return;
  }
  Pool_Guard guard;
  Free_Block* free_block = static_cast<Free_Block*>(block);
  free_block->next = g_free_lists[size / 8];
  g_free_lists[size / 8] = free_block;
}

void esl_pool_flush() {
  if (!g_pool_open.load(std::memory_order_acquire)) return;
  Pool_Guard guard;
  flush_locked();
}
