// Copy-on-write strings, the string pool, pointer arrays and string lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_exception.h"
#include "esl/esl_memory.h"
#include "esl/esl_string_blob.h"
#include "esl/esl_ptr_array.h"
#include "esl/esl_string.h"
#include "esl/esl_string_list.h"
#include "esl/esl_string_pool.h"

namespace {

// Exercises reference-sharing strings, the small-block pool beneath them, pointer arrays, string
// lists and a few text helpers. Tests on this fixture run between esl_string_pool_init and
// esl_string_pool_fini, and their strings are locals, so they are gone before the pool closes.
// Sharing is observed through rep() and ref_count(): strings with the same rep() use one buffer,
// and a change to one of them must first move it to a buffer of its own. A derived fixture also
// swaps in a heap function that counts requests and fails on demand, steered by two global
// counters. The groups from BlobRef onwards use plain TEST and open no pool.
class StringPool : public ::testing::Test {
 protected:
  void SetUp() override { esl_string_pool_init(); }
  void TearDown() override { esl_string_pool_fini(); }
};

TEST_F(StringPool, CopyThenAppendLeavesOriginalAndDropsSharedCount) {
  ESL_String a("hello");
  ESL_String b(a);
  EXPECT_EQ(a.rep(), b.rep());
  EXPECT_EQ(a.ref_count(), 2);
  // The buffer has two holders here, so the append must build a new one for b and give up b's
  // share of the old one, which brings a back to a count of 1.
  b.append(" world");
  EXPECT_STREQ(a.chars(), "hello");
  EXPECT_STREQ(b.chars(), "hello world");
  EXPECT_NE(a.rep(), b.rep());
  EXPECT_EQ(a.ref_count(), 1);
  EXPECT_EQ(b.ref_count(), 1);
}

TEST_F(StringPool, AssignReusesUniqueBufferAndGrowsWithCapacityRule) {
  // Capacity is the requested length with its low three bits set: 7 | 7 stays 7, and the nine
  // characters assigned below give 9 | 7 = 15.
  ESL_String s("abcdefg");  // 7 characters: capacity 7
  ASSERT_EQ(s.capacity(), 7u);
  const ESL_String_Rep* before = s.rep();
  // The string is the sole holder and three characters fit into 7, so the buffer is kept.
  s.assign("abc");
  EXPECT_EQ(s.rep(), before);
  EXPECT_STREQ(s.chars(), "abc");
  s.assign("123456789");
  EXPECT_EQ(s.capacity(), 15u);
  EXPECT_EQ(s.length(), 9u);
  EXPECT_STREQ(s.chars(), "123456789");
}

TEST_F(StringPool, CapacitiesAreAlwaysEightKPlusSeven) {
  for (std::uint32_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 100u, 311u, 312u, 1000u}) {
    ESL_String s = ESL_String::with_capacity(n);
    EXPECT_EQ(s.capacity() % 8, 7u) << n;
    EXPECT_GE(s.capacity(), n);
    // The second argument is a minimum capacity, and the text's own length wins when it is larger:
    // n = 0 still needs room for "x", so 1 | 7 = 7, while n = 100 gives 103.
    ESL_String t("x", n);
    EXPECT_EQ(t.capacity(), (n > 1 ? n : 1) | 7u) << n;
  }
}

TEST_F(StringPool, EmptyAndNullShareTheStaticEmptyRepresentation) {
  ESL_String a;
  ESL_String b(nullptr);
  ESL_String c("");
  EXPECT_TRUE(a.is_shared_empty());
  EXPECT_TRUE(b.is_shared_empty());
  EXPECT_TRUE(c.is_shared_empty());
  // Appending nothing, in any of these three forms, must not allocate or detach from the static
  // representation.
  a.append("");
  a.append(nullptr);
  a.append("x", 0);
  EXPECT_TRUE(a.is_shared_empty());
  ESL_String d("abc");
  // Assigning empty text gives up the buffer that held "abc" and returns to the static
  // representation, instead of keeping an empty private buffer.
  d.assign("");
  EXPECT_TRUE(d.is_shared_empty());
  EXPECT_STREQ(d.chars(), "");
}

// Trimming works on both ends and leaves inner spaces alone, so "  a b \t\r\n" becomes "a b".
// Bytes such as 0xA0 and 0xE9 go as well, which means an accented letter at either end of a text
// is lost.
TEST_F(StringPool, TrimRemovesControlSpaceAndHighBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\r\n", "a b"}, {"   ", ""}, {"\xA0x", "x"}, {"\xE9x\xE9", "x"}, {"x", "x"}, {"", ""}, {"a\x01", "a"},
  };
  for (const Case& c : cases) {
    ESL_String s(c.in);
    s.trim();
    EXPECT_STREQ(s.chars(), c.out) << c.in;
    EXPECT_EQ(s.length(), std::strlen(c.out));
  }
  ESL_String shared(" q ");
  ESL_String copy(shared);
  // Trimming edits the text, so a shared string has to detach first; otherwise the other holder
  // would lose its spaces too.
  copy.trim();
  EXPECT_STREQ(copy.chars(), "q");
  EXPECT_STREQ(shared.chars(), " q ");
}

TEST_F(StringPool, PrintfGrowsByDoublingFromSixtyThree) {
  ESL_String s;
  const std::string hundred(100, 'x');
  // A new string formats into a capacity of 63; 100 characters do not fit, so it grows to (63 * 2)
  // | 7 = 127 and formats again.
  EXPECT_EQ(s.printf("%s", hundred.c_str()), 100);
  EXPECT_EQ(s.length(), 100u);
  EXPECT_EQ(s.capacity(), 127u);
  EXPECT_EQ(hundred, s.chars());
  ESL_String t;
  t.printf("%d", 5);
  EXPECT_EQ(t.capacity(), 63u);
  EXPECT_STREQ(t.chars(), "5");
}

TEST_F(StringPool, PrintfKeepsTheCapacityAndLeavesSharedCopiesAlone) {
  ESL_String s("abc", 200);  // capacity 207
  ESL_String copy(s);
  // The buffer is shared, so the copy gets a new one, but of the same capacity: 200 | 7 = 207.
  // That leaves s as sole holder of the old buffer.
  copy.printf("%d", 5);
  EXPECT_STREQ(copy.chars(), "5");
  EXPECT_EQ(copy.capacity(), 207u);
  EXPECT_STREQ(s.chars(), "abc");
  EXPECT_EQ(s.ref_count(), 1);
  s.printf("%s-%s", "x", "y");
  EXPECT_STREQ(s.chars(), "x-y");
  EXPECT_EQ(s.capacity(), 207u);
  const std::string long_text(300, 'w');
  s.printf("%s", long_text.c_str());
  EXPECT_EQ(s.capacity(), 415u);  // (207 * 2) | 7
  EXPECT_EQ(s.length(), 300u);
}

TEST_F(StringPool, OperationsWhoseInputIsTheirOwnBufferAreCorrect) {
  ESL_String s("abcdefg");  // full buffer: appending itself must reallocate
  // The source lies in the buffer being replaced, so the old buffer must stay alive until its
  // characters are copied.
  s.append(s.chars(), s.length());
  EXPECT_STREQ(s.chars(), "abcdefgabcdefg");
  s.append(s.chars());
  EXPECT_STREQ(s.chars(), "abcdefgabcdefgabcdefgabcdefg");

  ESL_String t("0123456789");
  // Source and target overlap within one buffer, three characters apart, so a plain forward-only
  // assumption about separate memory does not hold here.
  t.assign(t.chars() + 3);
  EXPECT_STREQ(t.chars(), "3456789");
  t.assign(t.chars());
  EXPECT_STREQ(t.chars(), "3456789");

  ESL_String u("value");
  // The arguments point into the string's own text. Formatting straight over it would destroy
  // "value" before the second %s reads it.
  u.printf("[%s|%s|%d]", u.chars(), u.chars(), 7);
  EXPECT_STREQ(u.chars(), "[value|value|7]");
  const std::string long_text(200, 'z');
  ESL_String v(long_text.c_str());
  // The result has 201 characters and the capacity is 200 | 7 = 207, so it would fit in place;
  // lack of room is not what protects the arguments.
  v.printf("%s%s", v.chars(), "!");
  EXPECT_EQ(std::string(v.chars()), long_text + "!");
}

TEST_F(StringPool, CompareConcatenateAndEquality) {
  ESL_String a("abc");
  EXPECT_EQ(a.compare("abc"), 0);
  EXPECT_LT(a.compare("abd"), 0);
  // A null argument is accepted and orders before "abc".
  EXPECT_GT(a.compare(nullptr), 0);
  ESL_String b = a + ".ini";
  EXPECT_STREQ(b.chars(), "abc.ini");
  EXPECT_STREQ(a.chars(), "abc");
  EXPECT_TRUE(ESL_String("x") == ESL_String("x"));
  EXPECT_TRUE(ESL_String("x") != ESL_String("y"));
}

TEST_F(StringPool, SmallHelpersTruncateKeepRightAndCase) {
  ESL_String s("Hello World");
  ESL_String shared(s);
  s.truncate(5);
  EXPECT_STREQ(s.chars(), "Hello");
  EXPECT_STREQ(shared.chars(), "Hello World");
  // Keeps the last three characters: "Hello" becomes "llo".
  s.keep_right(3);
  EXPECT_STREQ(s.chars(), "llo");
  s.to_upper();
  EXPECT_STREQ(s.chars(), "LLO");
  s.to_lower();
  EXPECT_STREQ(s.chars(), "llo");
  ESL_String oem("caf\xe9");
  ESL_String before(oem);
  // The round trip must restore byte 0xE9. The text ends up equal, yet rep() differs from the
  // untouched copy because the conversions had to detach.
  oem.to_oem();
  oem.from_oem();
  EXPECT_STREQ(oem.chars(), "caf\xe9");
  EXPECT_NE(oem.rep(), before.rep());
  // Each step multiplies the hash by 5 and adds the next character, so "ab" gives 97 * 5 + 98 =
  // 583. Characters count as signed: 0xFF adds -1, which wraps to 0xFFFFFFFF.
  EXPECT_EQ(ESL_String::hash("ab"), 97u * 5 + 98u);
  EXPECT_EQ(ESL_String::hash("\xff"), 0xFFFFFFFFu);
}

TEST_F(StringPool, LoadFileReadsUpToFirstNul) {
  const auto path = std::filesystem::temp_directory_path() / ("esl_load_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    // The explicit count writes all five bytes, including the inner NUL at which loading has to
    // stop.
    out.write("ab\0cd", 5);
  }
  ESL_String s;
  EXPECT_TRUE(s.load_file(path.c_str()));
  EXPECT_STREQ(s.chars(), "ab");
  EXPECT_EQ(s.length(), 2u);
  std::filesystem::remove(path);
  // A failed load also clears the string, which still held "ab" from the load before.
  EXPECT_FALSE(s.load_file(path.c_str()));
  EXPECT_TRUE(s.empty());
}

// Four threads make 8000 copies of one string in total while allocating and freeing their own. A
// lost update of the reference count would show in the final count, which is read after the joins
// and must be back at 1.
TEST_F(StringPool, CopiesLiveAndDieOnSeveralThreads) {
  ESL_String shared("shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        ESL_String copy(shared);
        ESL_String own("thread");
        own.append(copy.chars());
        ASSERT_STREQ(own.chars(), "threadshared text");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.ref_count(), 1);
}

// A heap that counts requests and fails the next n of them.
std::atomic<int> g_heap_calls{0};
// Drops by one with each refused request: 1 refuses a single request and lets a retry through,
// while 1000 is meant to outlast what a test asks for.
std::atomic<int> g_heap_failures{0};

// Refused requests are counted too, so a failure followed by a successful retry adds two to
// g_heap_calls.
void* counting_heap(std::size_t size) {
  ++g_heap_calls;
  if (g_heap_failures > 0) {
    --g_heap_failures;
    return nullptr;
  }
  return std::malloc(size);
}

class FailingHeap : public StringPool {
 protected:
  // The pool opens before the counting function is installed, so requests made while opening it
  // are not counted. Teardown runs in the reverse order.
  void SetUp() override {
    StringPool::SetUp();
    g_heap_calls = 0;
    g_heap_failures = 0;
    esl_set_heap_alloc_for_tests(counting_heap);
  }
  void TearDown() override {
    esl_set_heap_alloc_for_tests(nullptr);
    StringPool::TearDown();
  }
};

TEST_F(FailingHeap, FreedSmallBlocksAreReusedUntilTheFlush) {
  void* a = esl_pool_alloc(24);
  esl_pool_free(a, 24);
  const int calls = g_heap_calls;
  // The freed block comes back from a free list: same address and no new heap request.
  void* b = esl_pool_alloc(24);
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_heap_calls, calls);
  esl_pool_free(b, 24);
  esl_pool_flush();
  void* c = esl_pool_alloc(24);
  EXPECT_EQ(g_heap_calls, calls + 1);
  esl_pool_free(c, 24);
  void* big = esl_pool_alloc(320);  // 320 and more bypass the lists
  esl_pool_free(big, 320);
  void* big2 = esl_pool_alloc(320);
  // Three requests since the count was noted: one for the 24-byte block after the flush and one
  // for each of the two 320-byte blocks, since freeing the first did not keep it for reuse.
  EXPECT_EQ(g_heap_calls, calls + 3);
  esl_pool_free(big2, 320);
}

TEST_F(FailingHeap, HeapExhaustionUnderThePoolLockFlushesOnTheSameThread) {
  void* kept = esl_pool_alloc(64);
  esl_pool_free(kept, 64);  // a block on a free list
  g_heap_failures = 1;      // the next request fails; the retry after the flush succeeds
  // The refused request makes the allocator flush its free lists and ask again. This happens while
  // the same thread is inside the allocation, so the pool's lock must let that thread in a second
  // time.
  void* block = esl_pool_alloc(32);
  ASSERT_NE(block, nullptr);
  esl_pool_free(block, 32);
  const int calls = g_heap_calls;
  void* again = esl_pool_alloc(64);  // the flush gave the kept block back to the heap
  EXPECT_EQ(g_heap_calls, calls + 1);
  esl_pool_free(again, 64);
}

TEST_F(FailingHeap, FailedGrowthLeavesTheStringAndArrayValid) {
  ESL_String s("abc");
  ESL_String shared(s);
  // Empties the free lists, so that growth has to ask the heap and cannot be served by a kept
  // block.
  esl_pool_flush();
  g_heap_failures = 1000;
  const std::string text(500, 'x');
  EXPECT_THROW(s.append(text.c_str()), ESL_Out_Of_Memory);
  EXPECT_STREQ(s.chars(), "abc");
  // The string still shares its buffer with the copy: the new buffer must be obtained before the
  // old one is given up.
  EXPECT_EQ(s.rep(), shared.rep());
  EXPECT_THROW(s.printf("%s", text.c_str()), ESL_Out_Of_Memory);
  EXPECT_STREQ(s.chars(), "abc");
  // The heap is still refusing requests here, so constructing the array must not need memory; its
  // slots are allocated by the first push_back.
  ESL_Ptr_Array a(16);
  g_heap_failures = 0;
  for (int i = 0; i < 16; ++i) a.push_back(&a);
  g_heap_failures = 1000;
  EXPECT_THROW(a.push_back(&a), ESL_Out_Of_Memory);
  EXPECT_EQ(a.count(), 16u);
  EXPECT_EQ(a.capacity(), 16u);
  g_heap_failures = 0;
  // The same push succeeds once memory is back, and the capacity goes from 16 to 2 * 16 + 16 = 48.
  a.push_back(&a);
  EXPECT_EQ(a.capacity(), 48u);
}

TEST(BlobRef, NullBlockSharesTheStaticHolder) {
  ESL_Blob_Ref* none = ESL_Blob_Ref::create(nullptr);
  EXPECT_EQ(none, ESL_Blob_Ref::shared_empty());
  // The static holder must survive being destroyed, since later null blocks are given the same
  // one.
  ESL_Blob_Ref::destroy(none);
  EXPECT_GE(ESL_Blob_Ref::shared_empty()->refs, 1);
  int block = 0;
  ESL_Blob_Ref* ref = ESL_Blob_Ref::create(&block);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->refs, 1);
  ESL_Blob_Ref::add_ref(ref);
  // Drops the second reference only, so the holder can still be read; the last destroy ends it.
  // The block is a local int, so the holder must not free it.
  ESL_Blob_Ref::destroy(ref);
  EXPECT_EQ(ref->block, &block);
  ESL_Blob_Ref::destroy(ref);
}

TEST(StringWithoutPool, StringsWorkBeforeThePoolIsOpened) {
  ESL_String s("before");
  s.append(" init");
  EXPECT_STREQ(s.chars(), "before init");
}

TEST(PtrArray, GrowthRunsSixteenFortyEightThenDoubles) {
  ESL_Ptr_Array a(16);
  std::vector<std::uint32_t> capacities;
  int dummy[600];
  for (int i = 0; i < 600; ++i) {
    const std::uint32_t before = a.capacity();
    a.push_back(&dummy[i]);
    if (a.capacity() != before) capacities.push_back(a.capacity());
  }
  // Each capacity is twice the one before plus 16: 48 * 2 + 16 = 112. The leading 16 shows that
  // the array starts without slots and allocates them on the first push.
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{16, 48, 112, 240, 496, 1008}));
  EXPECT_EQ(a.count(), 600u);
  EXPECT_EQ(a[599], &dummy[599]);
}

TEST(PtrArray, AddFillsHolesAndCompactKeepsOrder) {
  ESL_Ptr_Array a(16);
  int x[4];
  a.push_back(&x[0]);
  a.push_back(&x[1]);
  a.push_back(&x[0]);
  a.clear_item(&x[0]);  // only the first slot that holds it
  EXPECT_EQ(a[0], nullptr);
  EXPECT_EQ(a[2], &x[0]);
  EXPECT_EQ(a.count(), 3u);
  // Unlike push_back, add takes the first empty slot, so the count stays at 3 and the array holds
  // x[2], x[1], x[0].
  a.add(&x[2]);
  EXPECT_EQ(a[0], &x[2]);
  a.clear_item(&x[1]);
  a.compact();
  ASSERT_EQ(a.count(), 2u);
  EXPECT_EQ(a[0], &x[2]);
  EXPECT_EQ(a[1], &x[0]);
  a.clear_item(&x[3]);  // not held: nothing happens
  EXPECT_EQ(a.count(), 2u);
}

TEST(StringList, GetValueMatchesWholeKeyIgnoringCase) {
  ESL_String_List list;
  list.add("enabled");
  list.add("enabled=1");
  list.add_pair("max_level", "3");
  // The entry "enabled" comes first but has no "=", so the lookup passes over it and finds
  // "enabled=1".
  EXPECT_STREQ(list.get_value("Enabled").chars(), "1");
  EXPECT_TRUE(list.get_value("enable").empty());
  EXPECT_STREQ(list.get_value("MAX_LEVEL").chars(), "3");
  // Replaces the entry in place, and the key takes the spelling given here. A key that is not
  // found is appended, as "new" is below.
  list.set_value("MAX_level", "4");
  EXPECT_STREQ(list.text_at(2), "MAX_level=4");
  list.set_value("new", "v");
  EXPECT_STREQ(list.text_at(3), "new=v");
  EXPECT_STREQ(list.value_at(0).chars(), "");
  EXPECT_STREQ(list.key_at(1).chars(), "enabled");
  EXPECT_EQ(list.index_of("new=v"), 3);
  list.remove_at(0);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_STREQ(list.text_at(0), "enabled=1");
}

TEST(StringList, ParseStopsAtEmptyTextAndIgnoresTail) {
  ESL_String_List list;
  // The second of the two adjacent NULs reads as an empty text and ends the list, so "c=3" is not
  // taken although the size covers it.
  list.parse("a=1\0b=2\0\0c=3", 12);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_STREQ(list.text_at(0), "a=1");
  EXPECT_STREQ(list.text_at(1), "b=2");
  // Parsing replaces the earlier entries. The "y" has no NUL within the three bytes and is
  // dropped.
  list.parse("x\0y", 3);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_STREQ(list.text_at(0), "x");
}

TEST(StringList, FlattenCutsEntriesToFit) {
  ESL_String_List list;
  list.add("ab");
  list.add("c");
  struct Case {
    std::uint32_t size;
    // Lengths are given explicitly because a std::string built from a bare literal would stop at
    // the first NUL.
    std::string bytes;
  } cases[] = {{8, std::string("ab\0c\0\0", 6)}, {6, std::string("ab\0c\0\0", 6)}, {4, std::string("ab\0\0", 4)},
               {3, std::string("a\0\0", 3)}, {1, std::string("\0", 1)}};
  for (const Case& c : cases) {
    char buffer[16];
    // The filler makes a missing terminator visible.
    std::memset(buffer, 'X', sizeof buffer);
    list.flatten(buffer, c.size);
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes) << c.size;
  }
  EXPECT_EQ(list.flat_size(), 6u);
}

TEST(StringList, SlotsShareRepresentationsAndReleaseThem) {
  ESL_String text("k=v");
  {
    ESL_String_List list;
    list.add(text);
    EXPECT_EQ(text.ref_count(), 2);
    ESL_String_List other;
    // Appending a list shares the buffers of its entries instead of copying text, hence the third
    // reference. Both lists must give theirs back when the block ends.
    other.append_all(list);
    EXPECT_EQ(text.ref_count(), 3);
    EXPECT_TRUE(list == other);
    EXPECT_STREQ(list.join().chars(), "k=v\r\n");
  }
  EXPECT_EQ(text.ref_count(), 1);
}

TEST(StringList, SortOrdersByKeyShorterFirst) {
  ESL_String_List list;
  for (const char* s : {"bb=1", "b=2", "a=3", "B=0", "ab"}) list.add(s);
  list.sort();
  std::vector<std::string> got;
  for (std::uint32_t i = 0; i < list.count(); ++i) got.emplace_back(list.text_at(i));
  // Upper case sorts before lower case, so "B=0" leads, although lookups by key ignore case. A key
  // that is the beginning of another comes first: "a=3" before "ab".
  EXPECT_EQ(got, (std::vector<std::string>{"B=0", "a=3", "ab", "b=2", "bb=1"}));
}

TEST(StringList, LoadLinesSplitsOnCrLfAndKeepsEmptyLines) {
  const auto path = std::filesystem::temp_directory_path() / ("esl_lines_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    // CR LF counts as one break, a lone CR or LF as one each, so "\n\n" leaves an empty line. The
    // last line needs no break after it.
    out << "one\r\ntwo\n\nthree\rfour";
  }
  ESL_String_List list;
  ASSERT_TRUE(list.load_lines(path.c_str()));
  std::vector<std::string> got;
  for (std::uint32_t i = 0; i < list.count(); ++i) got.emplace_back(list.text_at(i));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three", "four"}));
  std::filesystem::remove(path);
  EXPECT_FALSE(list.load_lines(path.c_str()));
}

TEST(StringUtilities, StrlcpyAndByteSwap) {
  char name[20];
  esl_strlcpy(name, "abcdefghijklmnopqrstuvwxy", sizeof name);
  EXPECT_STREQ(name, "abcdefghijklmnopqrs");
  char small[4];
  // The count allows six characters but the target holds four bytes, so three characters and the
  // NUL are written.
  esl_strbcpy(small, "abcdef", 6, sizeof small);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(esl_byte_swap32(0x0100A8C0u), 0xC0A80001u);
}

}  // namespace
