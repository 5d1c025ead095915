// esl_malloc: the retry after a failed allocation, the failure and the request ceiling.
#include <gtest/gtest.h>

#include <cstdlib>

#include "esl/esl_context.h"
#include "esl/esl_exception.h"
#include "esl/esl_memory.h"

namespace {

int g_calls = 0;
int g_failures = 0;  // how many of the next calls fail

// Failures are used up before any real allocation, and failed calls are counted too: with
// g_failures at 1, one esl_malloc makes two calls, the first giving null and the second a real
// block.
void* failing_heap(std::size_t size) {
  ++g_calls;
  if (g_failures > 0) {
    --g_failures;
    return nullptr;
  }
  return std::malloc(size);
}

class HeapSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    esl_init();
    // Installed after esl_init, so allocations made there are not counted. g_failures is not
    // reset, so a test has to use up what it sets.
    esl_set_heap_alloc_for_tests(&failing_heap);
  }
  void TearDown() override {
    esl_set_heap_alloc_for_tests(nullptr);
    esl_fini();
  }
};

}  // namespace

TEST_F(HeapSeam, FirstFailureIsRetriedOnceAndSecondBlockReturned) {
  g_failures = 1;
  void* block = nullptr;
  EXPECT_NO_THROW(block = esl_malloc(64));
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(g_calls, 2);
  esl_free(block);
}

TEST_F(HeapSeam, SecondFailureThrowsOutOfMemoryWithEmptyMessage) {
  g_failures = 2;
  try {
    esl_malloc(64);
    FAIL() << "no exception";
  } catch (const ESL_Out_Of_Memory& e) {
    EXPECT_EQ(e.message.length(), 0u);
  }
  EXPECT_EQ(g_calls, 2);
}

TEST_F(HeapSeam, OutOfMemoryIsCaughtAsLibraryException) {
  g_failures = 2;
  EXPECT_THROW(esl_malloc(16), ESL_Exception);
}

TEST_F(HeapSeam, RequestAboveCeilingFailsWithoutTouchingTheHeap) {
  EXPECT_THROW(esl_malloc(ESL_MALLOC_CEILING + 1), ESL_Out_Of_Memory);
  // With a 64-bit size_t the product is 17179869180, a size that no longer fits in 32 bits.
  EXPECT_THROW(esl_malloc(static_cast<std::size_t>(0xFFFFFFFFu) * 4), ESL_Out_Of_Memory);
  EXPECT_EQ(g_calls, 0);
  void* block = esl_malloc(ESL_MALLOC_CEILING / 1024);
  EXPECT_NE(block, nullptr);
  esl_free(block);
}

TEST(Memory, FreeIgnoresNull) { esl_free(nullptr); }
