// The routines that ipcgen generates (from ipcgen_kinds.x, every kind of field) against the same
// structures written with the XDR primitives alone, field by field in member order: the same
// bytes, the same values and the same errors, wherever the stream's window ends and with none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipcgen_kinds.h"
#include "window_stream.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace Kinds;

// Checks the generated XDR_Everything against a reference written by hand. The ref_ routines name
// the primitives in wire order, and the same routine encodes, decodes or releases depending on how
// it is run. The function sample builds a full value and reference caches its bytes; the tests
// then compare bytes, decoded values and error texts over many window sizes. The routines take
// void pointers because XDR_array and XDR_Free call them through one signature.
void ref_pair(XDR_Stream* s, void* o) {
  auto* p = static_cast<Pair*>(o);
  XDR_u_short(s, &p->unit);
  XDR_u_short(s, &p->id);
}

void ref_fixed(XDR_Stream* s, void* o) {
  auto* p = static_cast<Fixed*>(o);
  XDR_int(s, &p->i);
  XDR_u_int(s, &p->u);
  XDR_u_short(s, &p->us);
  XDR_hyper(s, &p->h);
  XDR_bool(s, &p->b);
  XDR_char(s, &p->c);
  XDR_u_char(s, &p->uc);
  XDR_enum(s, &p->kind);
  XDR_opaque(s, p->id, 6);
  for (Pair& q : p->pairs) ref_pair(s, &q);
  XDR_int(s, &p->inner.x);
  XDR_bool(s, &p->inner.y);
}

void ref_named(XDR_Stream* s, void* o) {
  auto* p = static_cast<Named*>(o);
  XDR_string(s, &p->name, XDR_NO_MAXIMUM);
  XDR_int(s, &p->n);
}

// The argument is the address of an element, and the element is itself a char pointer. The 4
// limits the length of each word, not the number of words.
void ref_word(XDR_Stream* s, void* e) { XDR_string(s, static_cast<char**>(e), 4); }
void ref_number(XDR_Stream* s, void* e) { XDR_int(s, static_cast<int32_t*>(e)); }

void ref_entry(XDR_Stream* s, void* o) {
  auto* p = static_cast<Everything_entries_entry*>(o);
  XDR_string(s, &p->s, XDR_NO_MAXIMUM);
  XDR_u_int(s, &p->u);
}

void ref_everything(XDR_Stream* s, void* o) {
  auto* p = static_cast<Everything*>(o);
  ref_fixed(s, &p->fixed);
  // The last argument is the smallest encoding of one element. For Fixed that is seven 4-byte
  // values (28), the hyper (8), six id bytes padded to 8, two pairs (16) and inner (8), 68 in all.
  XDR_array(s, &p->fixed_list.val, &p->fixed_list.len, XDR_NO_MAXIMUM, sizeof(Fixed), ref_fixed, 68);
  ref_named(s, &p->named);
  // At most 3 elements; the smallest one is an empty name (4) and an int (4), hence 8.
  XDR_array(s, &p->named_list.val, &p->named_list.len, 3, sizeof(Named), ref_named, 8);
  XDR_string(s, &p->text, 8);
  XDR_fixedstring(s, p->label, 6);
  for (char& c : p->chars) XDR_char(s, &c);
  XDR_bytes(s, &p->blob.val, &p->blob.len, XDR_NO_MAXIMUM);
  XDR_array(s, &p->words.val, &p->words.len, XDR_NO_MAXIMUM, sizeof(char*), ref_word, 4);
  XDR_array(s, &p->numbers.val, &p->numbers.len, XDR_NO_MAXIMUM, sizeof(int32_t), ref_number, 4);
  for (int64_t& b : p->big) XDR_hyper(s, &b);
  XDR_t_ip_endpoint(s, &p->where);
  XDR_array(s, &p->wheres.val, &p->wheres.len, XDR_NO_MAXIMUM, sizeof(t_ip_endpoint), XDR_t_ip_endpoint, 8);
  XDR_array(s, &p->entries.val, &p->entries.len, XDR_NO_MAXIMUM, sizeof(Everything_entries_entry), ref_entry, 8);
  XDR_array(s, &p->pair_list.val, &p->pair_list.len, 2, sizeof(Pair), ref_pair, 8);
}

// Nothing is constructed or cleared here, so the caller has to write each element before it is
// read.
template <class T>
T* block_of(uint32_t n) {
  return static_cast<T*>(xdr_malloc(n * sizeof(T)));
}

// The parameter k makes list elements differ, so a swapped or repeated element shows in the bytes.
// Negative and high-bit values, such as c = -2 and uc = 0xF0 for k = 0, show whether a type is
// sign- or zero-extended to its 4 bytes.
Fixed fixed_value(int k) {
  Fixed f{};
  f.i = -1000 * k;
  f.u = 0xF0000000u + static_cast<uint32_t>(k);
  f.us = 0xFFFF;
  f.h = -0x0102030405060708 * (k + 1);
  f.b = k % 2 == 0;
  f.c = static_cast<char>(-2 - k);
  f.uc = static_cast<uint8_t>(0xF0 + k);
  f.kind = 7 + k;
  for (int j = 0; j < 6; ++j) f.id[j] = static_cast<uint8_t>(0xA0 + j + k);
  f.pairs[0] = {static_cast<uint16_t>(k), 0xBEEF};
  f.pairs[1] = {0x8000, static_cast<uint16_t>(k + 1)};
  f.inner = {-k, true};
  return f;
}

// A value with every field set, in xdr_malloc memory (released by the free mode).
Everything sample() {
  Everything v{};
  v.fixed = fixed_value(0);
  v.fixed_list.len = 3;
  v.fixed_list.val = block_of<Fixed>(3);
  for (int k = 0; k < 3; ++k) v.fixed_list.val[k] = fixed_value(k + 1);
  v.named = {xdr_strdup("named"), 42};
  v.named_list.len = 2;
  v.named_list.val = block_of<Named>(2);
  v.named_list.val[0] = {xdr_strdup("first"), -1};
  v.named_list.val[1] = {nullptr, 2};  // a NULL text goes out as length 0
  v.text = xdr_strdup("eightchr");    // at its maximum
  std::strcpy(v.label, "abc");
  v.chars[0] = -1;
  v.chars[1] = 'x';
  v.chars[2] = 0;
  v.blob.len = 5;
  v.blob.val = block_of<uint8_t>(5);
  std::memcpy(v.blob.val, "\x01\x02\x03\x04\x05", 5);
  v.words.len = 3;
  v.words.val = block_of<char*>(3);
  v.words.val[0] = xdr_strdup("a");
  v.words.val[1] = xdr_strdup("bcde");
  v.words.val[2] = xdr_strdup("");
  v.numbers.len = 5;
  v.numbers.val = block_of<int32_t>(5);
  for (int k = 0; k < 5; ++k) v.numbers.val[k] = k * -77;
  v.big[0] = INT64_MIN;
  v.big[1] = 0x7FFFFFFF00000001;
  v.where.address.family = 4;
  v.where.address.address.ipv4 = 0xC0A80001;
  v.where.port = 2000;
  v.wheres.len = 2;
  v.wheres.val = block_of<t_ip_endpoint>(2);
  // The second entry is filled piecemeal below, so the bytes that are not set there need a defined
  // value.
  std::memset(v.wheres.val, 0, 2 * sizeof(t_ip_endpoint));
  v.wheres.val[0] = v.where;
  const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  t_ip_address_set_ipv6(v.wheres.val[1].address, v6);
  v.wheres.val[1].port = 443;
  v.entries.len = 3;
  v.entries.val = block_of<Everything_entries_entry>(3);
  // Lengths 0, 3 and 6 need 0, 1 and 2 bytes of padding, so with the length word these texts take
  // 4, 8 and 12 bytes.
  for (uint32_t k = 0; k < 3; ++k) v.entries.val[k] = {xdr_strdup(std::string(k * 3, 'e').c_str()), k};
  v.pair_list.len = 2;
  v.pair_list.val = block_of<Pair>(2);
  v.pair_list.val[0] = {1, 2};
  v.pair_list.val[1] = {0xFFFF, 0};
  return v;
}

Bytes encode(XDR_Routine routine, Everything& v, size_t chunk) {
  Window_Stream s(chunk);
  routine(&s, &v);
  return s.bytes();
}

// The bytes of the sample as the primitives alone write them, through no window at all.
const Bytes& reference() {
  // Built once, on the first call. The value is also released through the reference routine, so
  // the expected bytes involve no generated code.
  static const Bytes bytes = [] {
    Everything v = sample();
    Bytes b = encode(ref_everything, v, 0);
    XDR_Free(&v, ref_everything);
    return b;
  }();
  return bytes;
}

// Looks at the outer pointers only, since pointers inside a released block can no longer be read.
void expect_released(const Everything& v) {
  EXPECT_EQ(v.fixed_list.val, nullptr);
  EXPECT_EQ(v.named.name, nullptr);
  EXPECT_EQ(v.named_list.val, nullptr);
  EXPECT_EQ(v.text, nullptr);
  EXPECT_EQ(v.blob.val, nullptr);
  EXPECT_EQ(v.words.val, nullptr);
  EXPECT_EQ(v.numbers.val, nullptr);
  EXPECT_EQ(v.wheres.val, nullptr);
  EXPECT_EQ(v.entries.val, nullptr);
  EXPECT_EQ(v.pair_list.val, nullptr);
}

TEST(GeneratedRoutines, EncodeAsThePrimitivesWhereverTheWindowEnds) {
  const Bytes& want = reference();
  // With a very short reference the loops below would cover few window positions and prove little.
  ASSERT_GT(want.size(), 400u);
  Everything v = sample();
  {
    XDR_Buffer_Stream whole;
    XDR_Everything(&whole, &v);
    EXPECT_EQ(whole.bytes(), want);
  }
  // Runs from no window to four bytes more than the record, so the window ends inside 4-byte units
  // as well as between them. The same value is encoded each time, so encoding must leave it
  // unchanged.
  for (size_t chunk = 0; chunk <= want.size() + 4; ++chunk)
    ASSERT_EQ(encode(XDR_Everything, v, chunk), want) << "window of " << chunk;
  XDR_Free(&v, XDR_Everything);
  expect_released(v);
}

TEST(GeneratedRoutines, DecodeAndFreeWhereverTheWindowEnds) {
  const Bytes& want = reference();
  for (size_t chunk = 0; chunk <= want.size() + 4; ++chunk) {
    Window_Stream in(chunk, want.data(), want.size());
    Everything v{};
    XDR_Everything(&in, &v);
    EXPECT_EQ(in.remaining(), 0u);
    // Encoding again replaces a comparison field by field. A direct comparison with the sample
    // would differ at named_list[1], where NULL went out as length 0 and came back as an allocated
    // text.
    ASSERT_EQ(encode(ref_everything, v, 0), want) << "window of " << chunk;
    EXPECT_EQ(v.named_list.val[1].name[0], '\0');  // length 0: an allocated empty text
    XDR_Free(&v, XDR_Everything);
    expect_released(v);
    XDR_Free(&v, XDR_Everything);  // a second time does nothing
  }
}

// Returns the error text, or an empty one if the routine succeeds. What was decoded before the
// error stays in v for the caller to release. Other exception types pass through and fail the
// test.
std::string error_of(XDR_Routine routine, const Bytes& in, size_t length, size_t chunk, Everything* v) {
  Window_Stream s(chunk, in.data(), length);
  try {
    routine(&s, v);
  } catch (const XRPC_XDR_Error& e) {
    return e.message.c_str();
  }
  return "";
}

// Cut short anywhere, the generated decode fails as the primitives do, and the free mode
// releases what it took.
TEST(GeneratedRoutines, CutShortValuesFailAsThePrimitivesAndReleaseWhatTheyTook) {
  const Bytes& want = reference();
  for (size_t cut = 0; cut < want.size(); ++cut) {
    // Zeroed, so members the decode never reached are null when the free mode comes to them.
    Everything expected{};
    const std::string error = error_of(ref_everything, want, cut, 0, &expected);
    // Each shorter prefix has to fail; otherwise two successes would compare as equal below.
    ASSERT_FALSE(error.empty()) << cut;
    XDR_Free(&expected, ref_everything);
    // A window of 5 is no multiple of four, so units straddle its end; 68 is exactly one Fixed.
    for (size_t chunk : {size_t{0}, size_t{5}, size_t{68}, want.size()}) {
      Everything v{};
      EXPECT_EQ(error_of(XDR_Everything, want, cut, chunk, &v), error) << "cut at " << cut << ", window of " << chunk;
      XDR_Free(&v, XDR_Everything);
      expect_released(v);
    }
  }
}

TEST(GeneratedRoutines, MaximaHoldOnBothSides) {
  // Encode: a list above its maximum is refused (after its count, as the primitives do).
  Everything v = sample();
  // The maximum is 2. The block still has only two elements, which suffices because the count is
  // refused before any element is read.
  v.pair_list.len = 3;
  for (XDR_Routine routine : {XDR_Everything, ref_everything}) {
    XDR_Buffer_Stream s;
    try {
      routine(&s, &v);
      ADD_FAILURE();
    } catch (const XRPC_XDR_Error& e) {
      EXPECT_STREQ(e.message.c_str(), "invalid_size");
    }
  }
  // Restored so that the count matches the block again when it is released.
  v.pair_list.len = 2;
  XDR_Free(&v, XDR_Everything);

  // Decode: a count from the wire that the record cannot hold is refused before any block.
  Bytes head(reference().begin(), reference().begin() + 68);
  // The 68 bytes already in head are the member fixed, so these four are read as the count of
  // fixed_list. They claim 1,140,850,688 bytes, and none follow.
  for (uint8_t b : {0x01, 0x00, 0x00, 0x00}) head.push_back(b);  // 2^24 elements of 68 bytes
  Everything d{};
  EXPECT_EQ(error_of(XDR_Everything, head, head.size(), head.size(), &d), "invalid_size");
  EXPECT_EQ(d.fixed_list.val, nullptr);
  // The count is stored before it is checked, so it remains although there is no block. Nothing
  // needs releasing, as fixed holds no pointers.
  EXPECT_EQ(d.fixed_list.len, 0x01000000u);
}

}  // namespace
