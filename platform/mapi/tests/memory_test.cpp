/*
 * Tests the MAPI buffer allocator, the process-wide initialisation count and the binary layout of
 * the MAPI structures. The allocation tests chain buffers onto a root and let one free of the root
 * release them. The initialisation tests share one count, so each has to bring it back to zero
 * before it ends, or the IsInitialized checks of the others fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "mapi/embedded_store.h"
#include "mapi/mapi.h"

TEST(MapiMemory, BuffersAllocatedMoreAreFreedWithTheirRoot) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(24, &root), S_OK);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(root) % 16, 0u);
  void* more = nullptr;
  ASSERT_EQ(MAPIAllocateMore(100, root, &more), S_OK);
  std::memset(more, 0xAB, 100);
  void* more_on_more = nullptr;
  // Chained onto a block that is itself chained; it belongs to the same root.
  ASSERT_EQ(MAPIAllocateMore(8, more, &more_on_more), S_OK);
  EXPECT_EQ(MAPIFreeBuffer(more), 0u);  // lives until the root goes
  std::memset(more, 0xCD, 100);
  EXPECT_EQ(MAPIFreeBuffer(root), 0u);  // ASan reports any leak of the chain
}

TEST(MapiMemory, AllocationIsZeroedAndNullIsRejected) {
  void* p = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(64, &p), S_OK);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
  // Starts non-null, so the null check below shows that the failing call cleared it.
  void* q = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPIAllocateMore(4, nullptr, &q), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(MAPIAllocateBuffer(4, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
  MAPIFreeBuffer(p);
}

// Four threads add 200 blocks each, so one root ends up with 800, and the joins must come before
// the free.
TEST(MapiMemory, ManyThreadsAllocateOntoOneRoot) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &root), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([root] {
      for (int i = 0; i < 200; ++i) {
        void* p = nullptr;
        ASSERT_EQ(MAPIAllocateMore(16, root, &p), S_OK);
      }
    });
  for (auto& t : threads) t.join();
  MAPIFreeBuffer(root);
}

TEST(MapiInit, CountedAcrossThreads) {
  EXPECT_FALSE(mapi::IsInitialized());
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NT_SERVICE};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&init] { EXPECT_EQ(MAPIInitialize(&init), S_OK); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 3; ++t) {
    MAPIUninitialize();
    EXPECT_TRUE(mapi::IsInitialized());
  }
  MAPIUninitialize();
  EXPECT_FALSE(mapi::IsInitialized());
  MAPIUninitialize();  // an extra call is harmless
  EXPECT_FALSE(mapi::IsInitialized());
}

TEST(MapiInit, WrongVersionIsRefused) {
  MAPIINIT_0 init{7, 0};
  EXPECT_EQ(MAPIInitialize(&init), MAPI_E_VERSION);
  EXPECT_FALSE(mapi::IsInitialized());
}

TEST(MapiTypes, LayoutFor64BitLinux) {
  // A ULONG tag, 4 bytes of padding and a 16-byte union make 24. Where an array that holds
  // pointers follows a ULONG count, as in SRowSet, it starts at 8; an array of ULONG tags starts
  // right after the count, at 4.
  EXPECT_EQ(sizeof(SPropValue), 24u);
  EXPECT_EQ(sizeof(SRow), 16u);
  EXPECT_EQ(offsetof(SRowSet, aRow), 8u);
  EXPECT_EQ(offsetof(SPropTagArray, aulPropTag), 4u);
  EXPECT_EQ(offsetof(ENTRYID, ab), 4u);
  EXPECT_EQ(sizeof(NOTIFICATION::info), sizeof(TABLE_NOTIFICATION));
  EXPECT_EQ(sizeof(NOTIFICATION), 88u);
  EXPECT_EQ(offsetof(NOTIFICATION, info), 8u);
  EXPECT_EQ(offsetof(OBJECT_NOTIFICATION, ulObjType), 16u);
  EXPECT_EQ(sizeof(FLATENTRY), 8u);
  EXPECT_EQ(offsetof(FLATENTRYLIST, abEntries), 8u);
  // The id fills the upper 16 bits and the type the lower: 0x6810 and 0x001F give 0x6810001F.
  EXPECT_EQ(PROP_TAG(PT_UNICODE, 0x6810), 0x6810001Fu);
  EXPECT_EQ(PROP_TYPE(0x68110003u), PT_LONG);
  EXPECT_EQ(PROP_ID(0x68110003u), 0x6811u);
  EXPECT_EQ(static_cast<DWORD>(MAPI_E_NOT_FOUND), 0x8004010Fu);
  EXPECT_EQ(static_cast<DWORD>(MAPI_W_ERRORS_RETURNED), 0x00040380u);
  EXPECT_EQ(static_cast<DWORD>(MAPI_E_AMBIGUOUS_RECIP), 0x80040700u);
}

TEST(MapiInit, InjectedFailureLeavesTheCountAlone) {
  // The fault hits one call: the first MAPIInitialize fails without counting, the second succeeds,
  // and a single MAPIUninitialize ends it.
  mapi::embedded::InjectFault({"MAPI::MAPIInitialize", MAPI_E_NOT_ENOUGH_MEMORY, 0, 0, 1});
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  EXPECT_EQ(MAPIInitialize(&init), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(mapi::IsInitialized());
  EXPECT_EQ(MAPIInitialize(&init), S_OK);
  EXPECT_TRUE(mapi::IsInitialized());
  MAPIUninitialize();
  EXPECT_FALSE(mapi::IsInitialized());
}
