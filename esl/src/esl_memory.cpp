// esl_malloc and esl_free over the C runtime heap, with one retry after the string pool is flushed.
#include "esl/esl_memory.h"

#include <atomic>
#include <cstdlib>

#include "esl/esl_exception.h"
#include "esl/esl_string_pool.h"

namespace {
std::atomic<ESL_Heap_Alloc> g_heap_alloc{nullptr};

void* heap_alloc(std::size_t size) {
  ESL_Heap_Alloc alloc = g_heap_alloc.load(std::memory_order_acquire);
  return alloc != nullptr ? alloc(size) : std::malloc(size);
}
}  // namespace

void* esl_malloc(std::size_t size) {
  if (size > ESL_MALLOC_CEILING) throw ESL_Out_Of_Memory();
  void* block = heap_alloc(size);
  if (block != nullptr) return block;
  esl_pool_flush();
  block = heap_alloc(size);
  if (block == nullptr) throw ESL_Out_Of_Memory();
  return block;
}

void esl_free(void* block) {
  if (block != nullptr) std::free(block);
}

void esl_set_heap_alloc_for_tests(ESL_Heap_Alloc alloc) { g_heap_alloc.store(alloc, std::memory_order_release); }
