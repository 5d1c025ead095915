// Heap blocks of the support library: esl_malloc never returns NULL; it throws ESL_Out_Of_Memory.
#pragma once

#include <cstddef>

// Largest single request esl_malloc serves. Lengths read from a peer reach the heap through the
// library, and Linux overcommit would let a huge request succeed and end the process on first
// touch; a request above this counts as a failed allocation instead.
constexpr std::size_t ESL_MALLOC_CEILING = std::size_t{256} << 20;

// A block of size bytes from the C runtime heap. When malloc fails, the string pool's free lists
// go back to the heap and malloc is tried once more; when that fails too, ESL_Out_Of_Memory.
void* esl_malloc(std::size_t size);
// Frees a block from esl_malloc; NULL is ignored.
void esl_free(void* block);

// Test seam: the function esl_malloc calls in place of malloc (NULL restores malloc).
using ESL_Heap_Alloc = void* (*)(std::size_t size);
void esl_set_heap_alloc_for_tests(ESL_Heap_Alloc alloc);
