// XDR primitives: the byte-exact encodings, decoding rules, maxima, the decode budget and the free
// mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "esl/esl_memory.h"
#include "window_stream.h"
#include "xrpc/xdr.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stream constructed without data encodes. The template takes any callable, so callers can pass
// lambdas that capture the value to be encoded.
template <class F>
Bytes encode(F f) {
  XDR_Buffer_Stream s;
  f(&s);
  return s.bytes();
}

// Decodes the given bytes with f and returns the error's text, or an empty string when f succeeds.
// Exceptions other than XRPC_XDR_Error pass through. As f is a plain function pointer, a lambda
// given here cannot capture.
std::string xdr_error_of(const Bytes& in, void (*f)(XDR_Stream*)) {
  XDR_Buffer_Stream s(in.data(), in.size());
  try {
    f(&s);
  } catch (const XRPC_XDR_Error& e) {
    return e.message.c_str();
  }
  return "";
}

TEST(XdrPrimitives, ScalarsEncodeInFourByteBigEndianUnits) {
  uint16_t us = 0xFFFF;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_u_short(s, &us); }), (Bytes{0, 0, 0xFF, 0xFF}));
  int64_t h = 0x0102030405060708;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_hyper(s, &h); }), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The signed char is sign-extended, so -2 becomes FF FF FF FE; the unsigned 0xFE below has the
  // same bits but is widened with zeros to 00 00 00 FE.
  char c = -2;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_char(s, &c); }), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  uint8_t uc = 0xFE;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_u_char(s, &uc); }), (Bytes{0, 0, 0, 0xFE}));
  int32_t i = -1;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_int(s, &i); }), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  bool b = true;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_bool(s, &b); }), (Bytes{0, 0, 0, 1}));
}

TEST(XdrPrimitives, DecodeKeepsLowBitsAndAnyNonZeroBoolIsTrue) {
  // Three units: 0x12345678 loses its upper half as a u_short and leaves 0x5678, 5 counts as true,
  // and 0x11223380 leaves 0x80 as a char.
  Bytes in{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 5, 0x11, 0x22, 0x33, 0x80};
  XDR_Buffer_Stream s(in.data(), in.size());
  uint16_t us = 0;
  bool b = false;
  char c = 0;
  XDR_u_short(&s, &us);
  XDR_bool(&s, &b);
  XDR_char(&s, &c);
  EXPECT_EQ(us, 0x5678);
  EXPECT_TRUE(b);
  EXPECT_EQ(static_cast<uint8_t>(c), 0x80);
}

TEST(XdrPrimitives, OpaquePadsToFourWithZerosAndSkipsPaddingUnchecked) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_opaque(s, data, 5); }), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  // Five data bytes occupy eight on the wire. The padding AA BB CC is not zero, yet it is passed
  // over and the next unit reads as 7.
  Bytes in{9, 8, 7, 6, 5, 0xAA, 0xBB, 0xCC, 0, 0, 0, 7};
  XDR_Buffer_Stream s(in.data(), in.size());
  uint8_t out[5];
  uint32_t next = 0;
  XDR_opaque(&s, out, 5);
  XDR_u_int(&s, &next);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(next, 7u);
}

TEST(XdrPrimitives, StringsAndNullText) {
  char abc[] = "abc";
  char* p = abc;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_string(s, &p, XDR_NO_MAXIMUM); }), (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0}));
  // A null text goes out as length 0, the same bytes as an empty one, so the difference is lost:
  // the receiver gets an allocated empty text in both cases.
  char* none = nullptr;
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_string(s, &none, XDR_NO_MAXIMUM); }), (Bytes{0, 0, 0, 0}));

  Bytes empty{0, 0, 0, 0};
  XDR_Buffer_Stream s(empty.data(), empty.size());
  char* decoded = nullptr;
  XDR_string(&s, &decoded, XDR_NO_MAXIMUM);
  ASSERT_NE(decoded, nullptr);  // a length of 0 gives an allocated empty text
  EXPECT_STREQ(decoded, "");
  // In free mode the same routine releases the text and sets the pointer to null.
  __free_xdr_stream f;
  XDR_string(&f, &decoded, XDR_NO_MAXIMUM);
  EXPECT_EQ(decoded, nullptr);
}

TEST(XdrPrimitives, FixedStringSendsAtMostCapacityMinusOne) {
  char text[8];
  std::memcpy(text, "abcdefgh", 8);  // no NUL within the capacity
  EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_fixedstring(s, text, 8); }),
            (Bytes{0, 0, 0, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}));
  // A length of 8 equals the capacity and is refused, since the terminating NUL would have no
  // room; 7 is the longest text that fits.
  Bytes at_capacity{0, 0, 0, 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(xdr_error_of(at_capacity, [](XDR_Stream* s) {
              char t[8];
              XDR_fixedstring(s, t, 8);
            }),
            "invalid_size");
}

TEST(XdrPrimitives, BytesAboveMaximumFailBeforeAnyData) {
  Bytes in{0, 0, 0, 17};  // no data follows: a read would fail with another error
  XDR_Buffer_Stream s(in.data(), in.size());
  uint8_t* block = nullptr;
  uint32_t length = 0;
  try {
    XDR_bytes(&s, &block, &length, 16);
    FAIL();
  } catch (const XRPC_XDR_Error& e) {
    EXPECT_STREQ(e.message.c_str(), "invalid_size");
  }
  EXPECT_EQ(block, nullptr);
  // Nothing remains because the length word itself was consumed before it was refused.
  EXPECT_EQ(s.remaining(), 0u);
}

// Thirteen bytes in memory against the four that count_element takes from the wire: the two sizes
// are independent, and an odd one would expose an array walk that mixed them up.
struct Element13 {
  uint8_t bytes[13];
};

int g_element_calls = 0;
// Moves one unit through a local variable and never stores it in the element, so a decoded element
// stays zero-filled. The zero check applies to decoding only.
void count_element(XDR_Stream* s, void* e) {
  ++g_element_calls;
  // Decode finds a zero-filled element.
  if (s->decoding()) {
    const auto* p = static_cast<const Element13*>(e);
    for (uint8_t b : p->bytes) EXPECT_EQ(b, 0);
  }
  uint32_t v = 0;
  XDR_u_int(s, &v);
}

TEST(XdrPrimitives, ArrayDecodeAllocatesZeroFilledBlockAndRunsEveryElement) {
  // A count of 3 and three units. The block takes 39 bytes in memory while only 12 follow on the
  // wire, so a valid array may need more memory than the record has bytes.
  Bytes in{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  XDR_Buffer_Stream s(in.data(), in.size());
  Element13* block = nullptr;
  uint32_t count = 0;
  g_element_calls = 0;
  XDR_array(&s, &block, &count, XDR_NO_MAXIMUM, sizeof(Element13), count_element);
  EXPECT_EQ(count, 3u);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(g_element_calls, 3);
  // The counter is global and has to be reset before each pass. The free pass visits all three
  // elements again, since an element may own memory, before the block is released.
  g_element_calls = 0;
  __free_xdr_stream f;
  XDR_array(&f, &block, &count, XDR_NO_MAXIMUM, sizeof(Element13), count_element);
  EXPECT_EQ(g_element_calls, 3);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(count, 3u);  // the count stays
}

struct Two_Texts {
  char* a;
  char* b;
};
// One routine serves decoding and freeing; the stream's mode decides which. The order of the two
// calls is the order on the wire.
void xdr_two_texts(XDR_Stream* s, void* o) {
  auto* t = static_cast<Two_Texts*>(o);
  XDR_string(s, &t->a, XDR_NO_MAXIMUM);
  XDR_string(s, &t->b, XDR_NO_MAXIMUM);
}

TEST(XdrFree, FreesEveryDecodedTextOnceAndIsIdempotent) {
  Bytes in{0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 2, 'y', 'z', 0, 0};
  XDR_Buffer_Stream s(in.data(), in.size());
  Two_Texts t{};
  xdr_two_texts(&s, &t);
  EXPECT_STREQ(t.a, "x");
  EXPECT_STREQ(t.b, "yz");
  XDR_Free(&t, xdr_two_texts);
  EXPECT_EQ(t.a, nullptr);
  EXPECT_EQ(t.b, nullptr);
  // Both pointers are null after the first pass, so the second finds nothing to release.
  XDR_Free(&t, xdr_two_texts);
}

TEST(XdrFree, HalfDecodedValueReleasesWhatWasAllocated) {
  Bytes in{0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 9};  // the second text is cut short
  XDR_Buffer_Stream s(in.data(), in.size());
  // The braces set both pointers to null. That matters here: the decode stops before b is
  // assigned, and the free pass must still find null in it.
  Two_Texts t{};
  EXPECT_THROW(xdr_two_texts(&s, &t), XRPC_XDR_Error);
  EXPECT_NE(t.a, nullptr);
  EXPECT_EQ(t.b, nullptr);
  XDR_Free(&t, xdr_two_texts);
  EXPECT_EQ(t.a, nullptr);
}

// Lengths from the wire that the record cannot hold fail as "invalid_size" before any
// allocation, whatever the maximum.
struct Budget_Case {
  const char* name;
  Bytes wire;
  void (*decode)(XDR_Stream*);
};

// Checks on the way out of a failed decode that no block was handed back, then rethrows so that
// xdr_error_of can read the text. A decoded text is released here.
void decode_string(XDR_Stream* s) {
  char* t = nullptr;
  try {
    XDR_string(s, &t, XDR_NO_MAXIMUM);
  } catch (...) {
    EXPECT_EQ(t, nullptr);
    throw;
  }
  xdr_free(t);
}
void decode_bytes(XDR_Stream* s) {
  uint8_t* b = nullptr;
  uint32_t n = 0;
  try {
    XDR_bytes(s, &b, &n, XDR_NO_MAXIMUM);
  } catch (...) {
    EXPECT_EQ(b, nullptr);
    throw;
  }
  xdr_free(b);
}
void decode_array(XDR_Stream* s) {
  Element13* b = nullptr;
  uint32_t n = 0;
  try {
    XDR_array(s, &b, &n, XDR_NO_MAXIMUM, sizeof(Element13), count_element);
  } catch (...) {
    EXPECT_EQ(b, nullptr);
    throw;
  }
  // The array goes back through the free mode, which visits the elements and then releases the
  // block.
  __free_xdr_stream f;
  XDR_array(&f, &b, &n, XDR_NO_MAXIMUM, sizeof(Element13), count_element);
}

TEST(XdrBudget, LengthsBeyondTheRecordAreInvalidSize) {
  // The large values are ones where 32-bit arithmetic would wrap: 0xFFFFFFFF rounded up to a
  // multiple of four becomes 0, and so does 2^30 elements times four bytes. The small ones miss
  // narrowly: a text of 5 needs 8 bytes with its padding and has 7, and three units need 12 and
  // have 8.
  const Budget_Case cases[] = {
      {"string of 2^31", {0x80, 0, 0, 0, 'a', 'b', 'c', 'd'}, decode_string},
      {"string one byte short", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0}, decode_string},
      {"string of 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}, decode_string},
      {"bytes of 1 GiB", {0x40, 0, 0, 0, 1, 2, 3, 4}, decode_bytes},
      {"array of 2^30 elements", {0x40, 0, 0, 0, 0, 0, 0, 1}, decode_array},
      {"array of 3 in 8 bytes", {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}, decode_array},
  };
  for (const auto& c : cases) EXPECT_EQ(xdr_error_of(c.wire, c.decode), "invalid_size") << c.name;
}

TEST(XdrBudget, LengthThatFitsTheRecordExactlyIsDecoded) {
  // Five characters and three bytes of padding use up exactly the eight bytes after the length.
  Bytes wire{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(xdr_error_of(wire, decode_string), "");
}

TEST(XdrFreeMode, NullBlockWithCountAboveMaximumIsNotTouched) {
  // A count can be left set while the block is null, as after a decode that failed in between. The
  // free mode then neither applies the maximum of 16 nor visits an element.
  Element13* block = nullptr;
  uint32_t count = 1000000;
  g_element_calls = 0;
  __free_xdr_stream f;
  EXPECT_NO_THROW(XDR_array(&f, &block, &count, 16, sizeof(Element13), count_element));
  EXPECT_EQ(g_element_calls, 0);
  uint8_t* bytes = nullptr;
  uint32_t length = 1000000;
  EXPECT_NO_THROW(XDR_bytes(&f, &bytes, &length, 16));
}

TEST(XdrMemory, StrdupCopiesAndNullStaysNull) {
  // The copy belongs to the caller, who releases it with xdr_free.
  char* c = xdr_strdup("kx");
  EXPECT_STREQ(c, "kx");
  xdr_free(c);
  EXPECT_EQ(xdr_strdup(nullptr), nullptr);
}

TEST(XdrBufferStream, ReadingPastTheRecordIsNoMoreData) {
  // A hyper takes eight bytes and four are there. No length is involved, so the error is
  // "no_more_data" and not "invalid_size".
  Bytes in{0, 0, 0, 1};
  EXPECT_EQ(xdr_error_of(in,
                         [](XDR_Stream* s) {
                           int64_t h;
                           XDR_hyper(s, &h);
                         }),
            "no_more_data");
}

// Every primitive on one value, in each mode of the stream it runs on.
struct All_Kinds {
  uint32_t u = 0xDEADBEEF;
  int32_t i = -7;
  uint16_t us = 0xFFFF;
  char c = -2;
  uint8_t uc = 0xFE;
  bool b = true;
  int64_t h = 0x0102030405060708;
  uint8_t opaque[5] = {1, 2, 3, 4, 5};
  // The pointers start as null, so a fresh value owns nothing. The two counts below default to the
  // sample's 6 and 3, and a value to decode into has to set them to 0 first.
  char* text = nullptr;
  char* none = nullptr;
  char fixed[8] = "abcdef";
  uint8_t* block = nullptr;
  uint32_t block_length = 6;
  uint32_t* units = nullptr;
  uint32_t unit_count = 3;
};

void xdr_unit(XDR_Stream* s, void* e) { XDR_u_int(s, static_cast<uint32_t*>(e)); }

// The order of these calls is the order of the bytes in k_all_kinds; a change here needs the same
// change there. The array's maximum of 3 equals the sample's count, so it also covers a count
// right at its limit.
void xdr_all_kinds(XDR_Stream* s, void* o) {
  auto* v = static_cast<All_Kinds*>(o);
  XDR_u_int(s, &v->u);
  XDR_int(s, &v->i);
  XDR_u_short(s, &v->us);
  XDR_char(s, &v->c);
  XDR_u_char(s, &v->uc);
  XDR_bool(s, &v->b);
  XDR_hyper(s, &v->h);
  XDR_opaque(s, v->opaque, 5);
  XDR_string(s, &v->text, 16);
  XDR_string(s, &v->none, XDR_NO_MAXIMUM);
  XDR_fixedstring(s, v->fixed, 8);
  XDR_bytes(s, &v->block, &v->block_length, XDR_NO_MAXIMUM);
  XDR_array(s, &v->units, &v->unit_count, 3, sizeof(uint32_t), xdr_unit);
}

// A value to send; its blocks are xdr_malloc memory, released by the free mode.
All_Kinds sample() {
  // The scalars, the opaque bytes and the fixed text keep their default values, and none stays
  // null.
  All_Kinds v;
  v.text = xdr_strdup("abcde");
  v.block = static_cast<uint8_t*>(xdr_malloc(6));
  std::memcpy(v.block, "\x10\x11\x12\x13\x14\x15", 6);
  v.units = static_cast<uint32_t*>(xdr_malloc(3 * sizeof(uint32_t)));
  // Gives 0x01000000, 0x02000000 and 0x03000000, whose only non-zero byte comes first on the wire,
  // so a wrong byte order would show.
  for (uint32_t k = 0; k < 3; ++k) v.units[k] = 0x01000000u * (k + 1);
  return v;
}

// The encoding is 96 bytes long and each item starts at a multiple of four. The first two rows are
// the scalars, -7 as FF FF FF F9 among them.
const Bytes k_all_kinds{0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xF9, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                        0, 0, 0, 0xFE, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                        1, 2, 3, 4, 5, 0, 0, 0,                           // opaque
                        0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0,     // text
                        0, 0, 0, 0,                                       // NULL text
                        0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0,   // fixed-capacity text
                        0, 0, 0, 6, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0, 0,  // bytes
                        0, 0, 0, 3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};  // array

void expect_sample(const All_Kinds& v, size_t chunk) {
  // A default value serves as the expectation for the scalars and opaque bytes; the texts and
  // blocks, null by default, are compared with literals.
  const All_Kinds want = {};
  EXPECT_EQ(v.u, want.u) << chunk;
  EXPECT_EQ(v.i, want.i) << chunk;
  EXPECT_EQ(v.us, want.us) << chunk;
  EXPECT_EQ(v.c, want.c) << chunk;
  EXPECT_EQ(v.uc, want.uc) << chunk;
  EXPECT_EQ(v.b, want.b) << chunk;
  EXPECT_EQ(v.h, want.h) << chunk;
  EXPECT_EQ(0, std::memcmp(v.opaque, want.opaque, 5)) << chunk;
  ASSERT_NE(v.text, nullptr);
  EXPECT_STREQ(v.text, "abcde") << chunk;
  // The null text that was sent comes back as an allocated empty one.
  ASSERT_NE(v.none, nullptr);
  EXPECT_STREQ(v.none, "") << chunk;
  EXPECT_STREQ(v.fixed, "abcdef") << chunk;
  ASSERT_EQ(v.block_length, 6u);
  EXPECT_EQ(0, std::memcmp(v.block, "\x10\x11\x12\x13\x14\x15", 6)) << chunk;
  ASSERT_EQ(v.unit_count, 3u);
  EXPECT_EQ(v.units[2], 0x03000000u) << chunk;
}

// The inline routines write into and read from the window and go through the virtual
// operations at its end: the bytes and values are the same wherever it ends, and with none.
TEST(XdrWindow, EveryPrimitiveIsTheSameWhereverTheWindowEnds) {
  All_Kinds value = sample();
  {
    XDR_Buffer_Stream whole;
    xdr_all_kinds(&whole, &value);
    EXPECT_EQ(whole.bytes(), k_all_kinds);
  }
  // Runs from 0, which means no window at all, to 100, four more than the 96 bytes of the
  // encoding, so the window's end falls at every offset and also beyond the data.
  for (size_t chunk = 0; chunk <= k_all_kinds.size() + 4; ++chunk) {
    Window_Stream out(chunk);
    xdr_all_kinds(&out, &value);
    EXPECT_EQ(out.bytes(), k_all_kinds) << "window of " << chunk;

    Window_Stream in(chunk, k_all_kinds.data(), k_all_kinds.size());
    All_Kinds decoded{};
    // These defaults would equal the expected result, so they are cleared to show that the decode
    // fills them in.
    decoded.fixed[0] = '\0';
    decoded.block_length = 0;
    decoded.unit_count = 0;
    xdr_all_kinds(&in, &decoded);
    EXPECT_EQ(in.remaining(), 0u);
    expect_sample(decoded, chunk);
    XDR_Free(&decoded, xdr_all_kinds);
    EXPECT_EQ(decoded.text, nullptr);
    EXPECT_EQ(decoded.block, nullptr);
    EXPECT_EQ(decoded.units, nullptr);
  }
  XDR_Free(&value, xdr_all_kinds);
}

// Cut short anywhere, a decode is "no_more_data" under every window, and what it allocated is
// released by the free mode.
TEST(XdrWindow, ValueCutShortAnywhereIsNoMoreData) {
  for (size_t cut = 0; cut < k_all_kinds.size(); ++cut) {
    // No window, one that holds exactly one unit, one of 7 that ends inside a unit, and one as
    // large as the whole encoding.
    for (size_t chunk : {size_t{0}, size_t{4}, size_t{7}, k_all_kinds.size()}) {
      Window_Stream in(chunk, k_all_kinds.data(), cut);
      All_Kinds decoded{};
      decoded.block_length = 0;
      decoded.unit_count = 0;
      try {
        xdr_all_kinds(&in, &decoded);
        // Reached only when a shortened encoding decodes without an error, which no cut may allow.
        ADD_FAILURE() << cut;
      } catch (const XRPC_XDR_Error& e) {
        // Lengths that the rest cannot hold are refused before their data.
        const std::string message = e.message.c_str();
        // A cut at 2 ends inside the first scalar and gives "no_more_data". A cut at 95 leaves 11
        // bytes after the array's count of 3, which needs 12, and gives "invalid_size".
        EXPECT_TRUE(message == "no_more_data" || message == "invalid_size") << cut << " " << message;
      }
      XDR_Free(&decoded, xdr_all_kinds);
      EXPECT_EQ(decoded.text, nullptr);
      EXPECT_EQ(decoded.units, nullptr);
    }
  }
}

// The sizes that decoding asks of the heap.
std::vector<size_t> g_allocations;
// The allocation hook is a plain function pointer and cannot carry state, so the sizes go into a
// global list. The memory itself comes from malloc.
void* counting_alloc(size_t size) {
  g_allocations.push_back(size);
  return std::malloc(size);
}

// A count is believed as far as its elements' bytes are in hand: with all of them in the window
// the block comes at once, else it starts small and grows as they arrive.
TEST(XdrWindow, ArrayBlockIsWholeOnlyWhenItsBytesAreInHand) {
  constexpr uint32_t n = 10000;
  Bytes wire(4 + 4 * n, 0);
  // The count is written big-endian by hand: 10000 is 0x2710, so these two bytes are 0x27 and 0x10
  // and the upper two stay zero.
  wire[2] = n >> 8;
  wire[3] = n & 0xFF;
  // Only the low byte of each unit is set, so the last one, number 9999 or 0x270F, reads back as
  // 0x0F.
  for (uint32_t k = 0; k < n; ++k) wire[4 + 4 * k + 3] = static_cast<uint8_t>(k);
  for (size_t chunk : {wire.size(), size_t{64}}) {
    Window_Stream in(chunk, wire.data(), wire.size());
    uint32_t* units = nullptr;
    uint32_t count = 0;
    g_allocations.clear();
    // The hook is in place for this one decode only, so the list holds no other allocations;
    // passing null puts the normal allocator back.
    esl_set_heap_alloc_for_tests(counting_alloc);
    XDR_array(&in, &units, &count, XDR_NO_MAXIMUM, sizeof(uint32_t), xdr_unit);
    esl_set_heap_alloc_for_tests(nullptr);
    ASSERT_EQ(count, n);
    EXPECT_EQ(units[n - 1], (n - 1) & 0xFF);
    ASSERT_FALSE(g_allocations.empty());
    if (chunk == wire.size()) {
      // With the whole record in the window there is a single allocation of 40000 bytes. With 64
      // bytes in hand the first request is at most 4096, and the last one is again exactly 40000.
      EXPECT_EQ(g_allocations, std::vector<size_t>{n * sizeof(uint32_t)});
    } else {
      EXPECT_LE(g_allocations.front(), 4096u);
      EXPECT_EQ(g_allocations.back(), n * sizeof(uint32_t));
    }
    __free_xdr_stream f;
    XDR_array(&f, &units, &count, XDR_NO_MAXIMUM, sizeof(uint32_t), xdr_unit);
  }
}

TEST(XdrBufferStream, BytesMidwayAndClearKeepTheEncodingWhole) {
  XDR_Buffer_Stream s;
  uint32_t a = 1, b = 2;
  XDR_u_int(&s, &a);
  // Asking for the bytes midway must not disturb the encoding: the next unit is appended behind
  // the first.
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(s.size(), 4u);
  XDR_u_int(&s, &b);
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  XDR_u_int(&s, &b);
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 2}));
  // A mode change keeps both positions: encoding goes on where it stopped.
  s.set_mode(XDR_Stream::XDR_DECODE);
  s.set_mode(XDR_Stream::XDR_ENCODE);
  XDR_u_int(&s, &a);
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));

  // The same for reading: four bytes remain after the first unit, the switch to encoding and back
  // leaves them in place, and the next read gives 6.
  Bytes in{0, 0, 0, 5, 0, 0, 0, 6};
  XDR_Buffer_Stream d(in.data(), in.size());
  uint32_t v = 0;
  XDR_u_int(&d, &v);
  d.set_mode(XDR_Stream::XDR_ENCODE);
  EXPECT_EQ(d.remaining(), 4u);
  d.set_mode(XDR_Stream::XDR_DECODE);
  XDR_u_int(&d, &v);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(d.remaining(), 0u);
}

}  // namespace
