// MAPI holders give their memory back through their own function exactly once (scope end,
// refill through operator&, Attach, move); entry identifiers compare by bytes and copy deep.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exchange/entryid.h"
#include "exchange/mapiptr.h"
#include "mapi/memory.h"
#include "mapi/util.h"

namespace {

// Records every pointer given back, so a test can see what was freed and how often.
std::map<const void*, int>& Freed() {
  // A function-local static outlives each test, so the fixture has to empty it.
  static std::map<const void*, int> freed;
  return freed;
}
struct Tracked {
  int value = 0;
};
// Only counts and frees nothing, so a second give-back shows up as a count of 2 instead of
// corrupting memory.
void FreeTracked(Tracked* p) { ++Freed()[p]; }
using TrackedPtr = CMapiHolder<Tracked, &FreeTracked, true>;

class Holders : public ::testing::Test {
 protected:
  void SetUp() override { Freed().clear(); }
  // Members of the fixture outlive every holder declared in a test body, so their addresses stay
  // valid as keys.
  Tracked a, b, c;
};

// The holder's operator& returns the address of the raw pointer it holds, the form that MAPI out
// parameters need. Writing through *&p therefore fills the holder as such a call would.
TEST_F(Holders, ScopeEndGivesBackTheHeldPointerOnce) {
  {
    TrackedPtr p;
    *&p = &a;
    EXPECT_EQ(p.get(), &a);
    EXPECT_EQ(p->value, 0);
  }
  // Comparing the whole map also proves that no other pointer, null included, was given back.
  EXPECT_EQ(Freed(), (std::map<const void*, int>{{&a, 1}}));
  { TrackedPtr empty; }
  EXPECT_EQ(Freed().size(), 1u);  // an empty holder gives nothing back
}

TEST_F(Holders, AddressOfGivesBackTheHeldPointerBeforeItIsFilledAgain) {
  TrackedPtr p;
  *&p = &a;
  // Taking the address frees and clears at once. If the old pointer stayed in place, a call that
  // failed without writing its out parameter would leave a freed pointer in the holder.
  Tracked** out = &p;
  EXPECT_EQ(Freed()[&a], 1);
  EXPECT_EQ(*out, nullptr);
  EXPECT_EQ(p.get(), nullptr);
  *out = &b;
  Tracked** again = &p;
  *again = &c;
  // c is missing because p still holds it; it goes only at scope end, after this check.
  EXPECT_EQ(Freed(), (std::map<const void*, int>{{&a, 1}, {&b, 1}}));
}

TEST_F(Holders, AttachGivesBackTheOldPointerAndTakesTheNewOne) {
  TrackedPtr p;
  p.Attach(&a);
  EXPECT_TRUE(Freed().empty());
  p.Attach(&b);
  EXPECT_EQ(Freed(), (std::map<const void*, int>{{&a, 1}}));
  // Attaching null is the way to empty a holder early: b goes back, and the null itself is not
  // recorded later.
  p.Attach(nullptr);
  EXPECT_EQ(Freed(), (std::map<const void*, int>{{&a, 1}, {&b, 1}}));
}

TEST_F(Holders, MoveHandsThePointerOverAndItIsGivenBackOnce) {
  {
    TrackedPtr p;
    p.Attach(&a);
    // The source must be cleared by the move. If p kept the pointer, both p and its new owner
    // would give a back, and its count at the end would be 2.
    TrackedPtr q(std::move(p));
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(q.get(), &a);
    TrackedPtr r;
    r.Attach(&b);
    r = std::move(q);  // r's old pointer goes now
    EXPECT_EQ(Freed(), (std::map<const void*, int>{{&b, 1}}));
    EXPECT_EQ(r.get(), &a);
  }
  EXPECT_EQ(Freed(), (std::map<const void*, int>{{&a, 1}, {&b, 1}}));
}

// A copied holder would be a second owner of the same memory and free it twice, so this is ruled
// out at compile time.
TEST_F(Holders, HoldersCannotBeCopied) {
  EXPECT_FALSE(std::is_copy_constructible_v<RowSetPtr>);
  EXPECT_FALSE(std::is_copy_assignable_v<AdrListPtr>);
  EXPECT_FALSE(std::is_copy_constructible_v<MapiBufferPtr<SPropValue>>);
}

// The real holders on real MAPI memory: AddressSanitizer reports a leak or a second free.
SRowSet* NewRowSet(ULONG cRows) {
  void* p = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(cRows)), &p), S_OK);
  auto* rows = static_cast<SRowSet*>(p);
  rows->cRows = cRows;
  for (ULONG i = 0; i < cRows; ++i) {
    void* props = nullptr;
    // The properties of each row are a separate allocation, because FreeProws frees every row's
    // lpProps and then the set itself.
    EXPECT_EQ(MAPIAllocateBuffer(2 * sizeof(SPropValue), &props), S_OK);
    void* text = nullptr;
    // The text is linked to the property block and goes with it, so it must not be freed by
    // itself.
    EXPECT_EQ(MAPIAllocateMore(8, props, &text), S_OK);
    // Eight bytes take in the terminating zero, which the string comparison in the test needs.
    std::memcpy(text, "abcdefg", 8);
    auto* v = static_cast<SPropValue*>(props);
    v[0].ulPropTag = 0x3001001E;
    v[0].Value.lpszA = static_cast<LPSTR>(text);
    rows->aRow[i].cValues = 2;
    rows->aRow[i].lpProps = v;
  }
  return rows;
}

// One entry with one property. As in a row set, the property array is its own buffer, since
// FreePadrlist frees each entry's array before the list.
ADRLIST* NewAdrList() {
  void* p = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &p), S_OK);
  auto* list = static_cast<ADRLIST*>(p);
  void* props = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), &props), S_OK);
  list->cEntries = 1;
  list->aEntries[0].cValues = 1;
  list->aEntries[0].rgPropVals = static_cast<SPropValue*>(props);
  return list;
}

// Nothing is counted here. The test body passes through a refill, a move and a scope end, and a
// row left behind or freed twice shows up in the sanitizer's report.
TEST(RealHolders, RowSetsAreFreedWithEveryRowOnRefillAndScopeEnd) {
  RowSetPtr rows;
  *&rows = NewRowSet(3);
  EXPECT_EQ(rows->cRows, 3u);
  *&rows = NewRowSet(1);  // the first set and its rows go here
  EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "abcdefg");
  // The second set now belongs to moved, which frees it at scope end; rows gives nothing back.
  RowSetPtr moved(std::move(rows));
  EXPECT_EQ(static_cast<SRowSet*>(rows), nullptr);
}

TEST(RealHolders, BuffersAreFreedWithTheBlocksLinkedToThem) {
  MapiBufferPtr<SPropValue> value;
  // operator& yields an SPropValue**, which is cast to the void** that MAPIAllocateBuffer takes.
  ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value)), S_OK);
  void* more = nullptr;
  // This block hangs on the first one, so freeing value has to release both.
  ASSERT_EQ(MAPIAllocateMore(100, value.get(), &more), S_OK);
  value->Value.bin = {100, static_cast<LPBYTE>(more)};
  void* other = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(16, &other), S_OK);
  MapiBufferPtr<> untyped;
  untyped.Attach(other);
  MapiBufferPtr<> second;
  second = std::move(untyped);
}

// Three lists are made and each leaves in another way: the second Attach frees the first,
// operator& frees the second, and scope end frees the third.
TEST(RealHolders, AddressListsAreFreedWithEveryEntry) {
  AdrListPtr list;
  list.Attach(NewAdrList());
  list.Attach(NewAdrList());
  EXPECT_EQ(list->cEntries, 1u);
  *&list = NewAdrList();
}

// Built from the length, not up to a terminator, since entry identifiers may contain zero bytes.
std::string Bytes(const CEntryId& e) { return std::string(reinterpret_cast<const char*>(e.bytes), e.cb); }

// Borrows the string's buffer without copying, so the string must live and stay unchanged while
// the SBinary is in use. The non-const reference keeps temporaries out.
SBinary Bin(std::string& s) { return SBinary{static_cast<ULONG>(s.size()), reinterpret_cast<LPBYTE>(s.data())}; }

TEST(EntryId, CopyIsPrivateAndOutlivesTheBufferItCameFrom) {
  void* p = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(6, &p), S_OK);
  std::memcpy(p, "\x00\x01\x02\x03\xFE\xFF", 6);
  CEntryId eid(SBinary{6, static_cast<LPBYTE>(p)});
  EXPECT_NE(static_cast<void*>(eid.bytes), p);
  // The source is freed before the bytes are compared, so an identifier that had kept the pointer
  // would read freed memory.
  MAPIFreeBuffer(p);
  EXPECT_EQ(Bytes(eid), std::string("\x00\x01\x02\x03\xFE\xFF", 6));
  CEntryId copy(eid);
  EXPECT_NE(copy.bytes, eid.bytes);
  // Changing the original must leave the copy as it was, which fails if both share one buffer.
  eid.Set(reinterpret_cast<const BYTE*>("xyz"), 3);
  EXPECT_EQ(Bytes(copy), std::string("\x00\x01\x02\x03\xFE\xFF", 6));
  CEntryId assigned;
  assigned = copy;
  EXPECT_NE(assigned.bytes, copy.bytes);
  EXPECT_FALSE(assigned != copy);
}

// Whether bytes is null depends on the way in: an SBinary of length 0 with a valid pointer leaves
// it non-null, while Set with length 0 leaves it null. Callers must therefore test cb, not bytes,
// for emptiness.
TEST(EntryId, EmptyAndZeroLengthForms) {
  struct Case {
    const char* name;
    CEntryId eid;
    bool null_bytes;
  };
  BYTE one = 7;
  CEntryId set_zero;
  set_zero.Set(&one, 0);
  CEntryId set_null;
  // A null pointer overrides the length given, so cb becomes 0 and not 5.
  set_null.Set(nullptr, 5);
  std::vector<Case> cases;
  cases.push_back({"default", CEntryId(), true});
  cases.push_back({"sbinary with null pointer", CEntryId(SBinary{5, nullptr}), true});
  cases.push_back({"sbinary of length 0", CEntryId(SBinary{0, &one}), false});
  cases.push_back({"set with length 0", set_zero, true});
  cases.push_back({"set with null pointer", set_null, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.eid.cb, 0u);
    EXPECT_EQ(c.eid.bytes == nullptr, c.null_bytes);
    EXPECT_FALSE(c.eid != CEntryId());
  }
}

TEST(EntryId, ComparesByLengthThenBytes) {
  // The shorter value is a prefix of the first. Comparing only the common three bytes would call
  // them equal.
  std::string a = "\x10\x20\x30\x40", b = "\x10\x20\x30\x41", shorter = "\x10\x20\x30";
  CEntryId ea(Bin(a)), ea2(Bin(a)), eb(Bin(b)), es(Bin(shorter));
  EXPECT_FALSE(ea != ea2);
  EXPECT_TRUE(ea != eb);
  EXPECT_TRUE(ea != es);
  EXPECT_TRUE(es != ea);
  EXPECT_TRUE(ea != CEntryId());
}

TEST(EntryId, DifferentLengthsCompareUnequalWithoutReadingTheBytes) {
  CEntryId a, b;
  a.cb = 4;  // bytes null: reading them would crash
  b.cb = 5;
  EXPECT_TRUE(a != b);
  // Restores the matching pair of zero length and null bytes before the destructors run.
  a.cb = 0;
  b.cb = 0;
}

TEST(EntryId, SelfAssignmentKeepsTheBytes) {
  std::string s = "entry-id";
  CEntryId eid(Bin(s));
  // Keeping the same pointer shows that self-assignment returns early instead of freeing and
  // copying again.
  LPBYTE held = eid.bytes;
  CEntryId& same = eid;
  eid = same;
  EXPECT_EQ(eid.bytes, held);
  EXPECT_EQ(Bytes(eid), s);
  // This path does not go through the identity check on CEntryId, so the bytes must be copied
  // before the old buffer is freed.
  eid = *eid.AsSBinary();  // the SBinary view of itself
  EXPECT_EQ(Bytes(eid), s);
}

TEST(EntryId, SourcesThatPointIntoTheHeldBytesStayValid) {
  std::string s = "0123456789";
  CEntryId eid(Bin(s));
  // Source and target overlap: from "0123456789" four bytes at offset 2 give "2345", and then two
  // bytes at offset 1 of that give "34". Freeing the held buffer first would lose the source.
  eid.Set(eid.bytes + 2, 4);
  EXPECT_EQ(Bytes(eid), "2345");
  SBinary inner{2, eid.bytes + 1};
  eid = inner;
  EXPECT_EQ(Bytes(eid), "34");
}

TEST(EntryId, MoveLeavesTheSourceEmpty) {
  std::string s = "abc";
  CEntryId eid(Bin(s));
  std::vector<CEntryId> ids;
  ids.push_back(std::move(eid));
  // The moved-from identifier is used on purpose, since the class promises an empty state after a
  // move.
  EXPECT_EQ(eid.cb, 0u);
  EXPECT_EQ(eid.bytes, nullptr);
  EXPECT_EQ(Bytes(ids[0]), "abc");
}

TEST(EntryId, PassesAsAnSBinaryAndAnEntryIdPair) {
  std::string s = "\x01\x02\x03\x04\x05";
  CEntryId eid(Bin(s));
  const SBinary* bin = eid.AsSBinary();
  EXPECT_EQ(bin->cb, 5u);
  EXPECT_EQ(bin->lpb, eid.bytes);
  EXPECT_EQ(reinterpret_cast<BYTE*>(eid.EntryId()), eid.bytes);
}

TEST(EntryIdPair, CopiesFolderAndMessageDeep) {
  std::string folder = "folder-eid", message = "message-eid";
  CEntryIdPair pair(Bin(folder), Bin(message));
  // An assignment of the same length overwrites the characters in place, so a pair that only
  // borrowed the buffers would now show x and y.
  folder.assign(folder.size(), 'x');
  message.assign(message.size(), 'y');
  EXPECT_EQ(Bytes(pair.m_eidFolder), "folder-eid");
  EXPECT_EQ(Bytes(pair.m_eidMessage), "message-eid");
  CEntryIdPair copy(pair);
  EXPECT_NE(copy.m_eidFolder.bytes, pair.m_eidFolder.bytes);
  EXPECT_NE(copy.m_eidMessage.bytes, pair.m_eidMessage.bytes);
  EXPECT_FALSE(copy.m_eidFolder != pair.m_eidFolder);
  EXPECT_FALSE(copy.m_eidMessage != pair.m_eidMessage);
  std::vector<CEntryIdPair> list;
  // Pairs are stored by value, and growing the vector relocates them; each must still own its
  // bytes afterwards.
  list.push_back(pair);
  list.push_back(copy);
  EXPECT_EQ(Bytes(list[1].m_eidMessage), "message-eid");
}

}  // namespace
