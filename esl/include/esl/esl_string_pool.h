// The string pool: a process-wide allocator with 40 free lists that serves the small blocks of
// ESL_String (representations and character buffers). List i keeps free blocks of 8i .. 8i + 7
// bytes; blocks of 320 bytes and more go straight to esl_malloc and esl_free. A freed block stays
// on its list until the pool is flushed (heap exhaustion or library stop).
//
// Library start opens the pool and library stop closes it. While it is not open, strings still
// work: every block goes straight to the heap.
#pragma once

#include <cstddef>

void esl_string_pool_init();
// Flushes the pool and closes it.
void esl_string_pool_fini();
// A block of size bytes; throws ESL_Out_Of_Memory when the heap is exhausted.
void* esl_pool_alloc(std::size_t size);
// Gives a block back; size is the size it was asked for.
void esl_pool_free(void* block, std::size_t size);
// Frees every block on every free list to the heap. May be called with the pool lock held on the
// same thread (esl_malloc flushes under it before its retry).
void esl_pool_flush();
