// Blob holders: plain heap records, counted with interlocked operations.
#include "esl/esl_string_blob.h"

#include <new>

#include "win32/sync.h"

namespace {
// Counts the holders of a block in small heap records, while null blocks share one static record
// that destroy() never deletes.
ESL_Blob_Ref g_no_block = {nullptr, 1};
}

ESL_Blob_Ref* ESL_Blob_Ref::shared_empty() { return &g_no_block; }

ESL_Blob_Ref* ESL_Blob_Ref::create(void* block) {
  if (block == nullptr) {
    InterlockedIncrement(&g_no_block.refs);
    return &g_no_block;
  }
  ESL_Blob_Ref* ref = new (std::nothrow) ESL_Blob_Ref;
  // Failure comes back as nullptr instead of an exception, and no record then refers to the block.
  if (ref == nullptr) return nullptr;
  ref->block = block;
  ref->refs = 1;
  return ref;
}

void ESL_Blob_Ref::add_ref(ESL_Blob_Ref* ref) { InterlockedIncrement(&ref->refs); }

void ESL_Blob_Ref::destroy(ESL_Blob_Ref* ref) {
  if (ref == nullptr) return;
  if (InterlockedDecrement(&ref->refs) == 0 && ref != &g_no_block) delete ref;
}
