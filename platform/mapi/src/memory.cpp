// MAPI buffers: each block carries a header; a root keeps a singly linked chain of the blocks
// allocated onto it, guarded by its own mutex, and frees them all with itself.
#include "mapi/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mapi/errors.h"

namespace {

constexpr std::uint32_t kRootMagic = 0x4D415052;  // "MAPR"
constexpr std::uint32_t kMoreMagic = 0x4D41504D;  // "MAPM"
constexpr std::uint32_t kFreedMagic = 0x4D415046;

struct alignas(16) BlockHeader {
  std::uint32_t magic;
  std::uint32_t size;
  BlockHeader* root;       // the root block (itself for a root)
  BlockHeader* next_more;  // chain of blocks allocated onto this root
  std::mutex lock;         // guards next_more of a root
};

BlockHeader* HeaderOf(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - sizeof(BlockHeader)); }
void* PayloadOf(BlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(BlockHeader); }

BlockHeader* NewBlock(ULONG cbSize, std::uint32_t magic) {
  void* raw = std::aligned_alloc(alignof(BlockHeader), (sizeof(BlockHeader) + cbSize + 15) & ~std::size_t{15});
  if (!raw) return nullptr;
  auto* h = new (raw) BlockHeader;
  h->magic = magic;
  h->size = cbSize;
  h->root = h;
  h->next_more = nullptr;
  std::memset(PayloadOf(h), 0, cbSize);
  return h;
}

void DeleteBlock(BlockHeader* h) {
  h->magic = kFreedMagic;
  h->~BlockHeader();
  std::free(h);
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  BlockHeader* h = NewBlock(cbSize, kRootMagic);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppBuffer = PayloadOf(h);
  return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* owner = HeaderOf(lpObject);
  if (owner->magic != kRootMagic && owner->magic != kMoreMagic) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = owner->root;
  BlockHeader* h = NewBlock(cbSize, kMoreMagic);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->root = root;
  {
    std::lock_guard<std::mutex> guard(root->lock);
    h->next_more = root->next_more;
    root->next_more = h;
  }
  *lppBuffer = PayloadOf(h);
  return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return 0;
  BlockHeader* h = HeaderOf(lpBuffer);
  // A block allocated onto a root lives as long as its root.
  if (h->magic != kRootMagic) return 0;
  BlockHeader* more = h->next_more;
  while (more) {
    BlockHeader* next = more->next_more;
    DeleteBlock(more);
    more = next;
  }
  DeleteBlock(h);
  return 0;
}
