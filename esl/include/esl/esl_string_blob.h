// ESL_Blob_Ref: a reference-counted holder of one block. One static shared holder {NULL} stands
// for "no block"; it is never destroyed.
#pragma once

#include "win32/types.h"

struct ESL_Blob_Ref {
  void* block;
  LONG refs;

  // For a block, a new holder {block, 1} (NULL when the allocation fails); for NULL, the shared
  // holder with one more reference.
  static ESL_Blob_Ref* create(void* block);
  static void add_ref(ESL_Blob_Ref* ref);
  // Drops one reference; the last one deletes the holder (not the block), except the shared one.
  static void destroy(ESL_Blob_Ref* ref);
  static ESL_Blob_Ref* shared_empty();
};
