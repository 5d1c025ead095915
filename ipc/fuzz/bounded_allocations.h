// Decoded blocks grow with the bytes received: no single allocation may be far larger than the
// whole input, whatever counts and lengths it announces. A larger one ends the run (a finding).
#pragma once

#include <cstddef>
#include <cstdlib>

#include "esl/esl_memory.h"

namespace {

size_t g_allocation_limit = 0;

void* bounded_alloc(size_t size) {
  if (size > g_allocation_limit) std::abort();
  return std::malloc(size);
}

void limit_allocations(size_t input_size) {
  g_allocation_limit = 8192 + 16 * input_size;
  esl_set_heap_alloc_for_tests(bounded_alloc);
}

}  // namespace
