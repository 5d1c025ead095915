// The object collection against its clients' view: counts, items by index, enumeration with
// every IEnumVARIANT call, clones, the module lock of enumerators, and a snapshot that stays.
#include "collection/objcollection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "com/ptr.h"

namespace {

using com::ComPtr;

// Items are empty collections: real IDispatch objects that tell by identity which one came back.
class CollectionTest : public ::testing::Test {
 protected:
  // Each object arrives with one reference, which Attach takes over. m_items keeps the three alive
  // for the whole test, so that comparing raw pointers is a valid check of identity.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      CqObjectCollection* p = nullptr;
      ASSERT_EQ(CqObjectCollection::CreateObject(&p), S_OK);
      m_items.push_back(ComPtr<IDispatch>::Attach(p));
    }
    m_coll = Make(m_items);
  }

  // Add consumes a reference, so each item gets an extra one first and the caller's vector keeps
  // its own. QueryInterface then gives coll a reference, and the final Release drops the one from
  // CreateObject, which leaves coll as the owner of the collection.
  static ComPtr<IqObjectCollection> Make(const std::vector<ComPtr<IDispatch>>& items) {
    CqObjectCollection* p = nullptr;
    EXPECT_EQ(CqObjectCollection::CreateObject(&p), S_OK);
    EXPECT_EQ(p->Reserve(items.size()), S_OK);
    for (const auto& item : items) {
      item->AddRef();
      EXPECT_EQ(p->Add(item.Get()), S_OK);
    }
    ComPtr<IqObjectCollection> coll;
    EXPECT_EQ(p->QueryInterface(IID_PPV_ARGS(&coll)), S_OK);
    p->Release();
    return coll;
  }

  ComPtr<IEnumVARIANT> NewEnum() {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(m_coll->get__NewEnum(&unk), S_OK);
    ComPtr<IEnumVARIANT> e;
    EXPECT_EQ(unk.As(&e), S_OK);
    return e;
  }

  std::vector<ComPtr<IDispatch>> m_items;
  ComPtr<IqObjectCollection> m_coll;
};

TEST_F(CollectionTest, CountAndItemsWithinBounds) {
  LONG n = 0;
  EXPECT_EQ(m_coll->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  for (LONG i = 0; i < 3; ++i) {
    ComPtr<IDispatch> item;
    EXPECT_EQ(m_coll->get_Item(i, &item), S_OK);
    EXPECT_EQ(item.Get(), m_items[static_cast<size_t>(i)].Get());
  }
  EXPECT_EQ(m_coll->get_Count(nullptr), E_POINTER);
  EXPECT_EQ(m_coll->get_Item(0, nullptr), E_POINTER);
}

// The index 3 is the first one past the end, and 0x80000000 is the lowest LONG. The out pointer
// starts as a non-null dummy, so finding null afterwards proves that get_Item wrote it even though
// it failed.
TEST_F(CollectionTest, ItemOutOfBoundsIsInvalidArgAndClearsTheOutPointer) {
  for (LONG idx : std::vector<LONG>{3, -1, 0x7fffffff, static_cast<LONG>(0x80000000u)}) {
    IDispatch* out = reinterpret_cast<IDispatch*>(0x1);
    EXPECT_EQ(m_coll->get_Item(idx, &out), E_INVALIDARG) << idx;
    EXPECT_EQ(out, nullptr);
  }
}

// Three items in steps of two: the first call takes positions 0 and 1, the second finds only
// position 2 and returns S_FALSE with a count of 1, and the third starts at the end and fetches
// nothing.
TEST_F(CollectionTest, NextTwoAtATimeEndsWithFalseAndFetchedCount) {
  ComPtr<IEnumVARIANT> e = NewEnum();
  VARIANT v[2];
  ULONG fetched = 99;
  EXPECT_EQ(e->Next(2, v, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(v[0].vt, VT_DISPATCH);
  EXPECT_EQ(v[0].pdispVal, m_items[0].Get());
  EXPECT_EQ(v[1].pdispVal, m_items[1].Get());
  // Every fetched element holds a reference. Next zeroes the array without releasing, so the
  // elements must be cleared before v is used again or the items would leak.
  VariantClear(&v[0]);
  VariantClear(&v[1]);

  EXPECT_EQ(e->Next(2, v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(v[0].pdispVal, m_items[2].Get());
  // The second element was filled by the call before; it is empty now because Next zeroes the
  // whole requested range, not just what it fetches.
  EXPECT_EQ(v[1].vt, VT_EMPTY);
  VariantClear(&v[0]);

  EXPECT_EQ(e->Next(2, v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(v[0].vt, VT_EMPTY);
}

TEST_F(CollectionTest, FetchedCountIsRequiredOnlyForMoreThanOne) {
  ComPtr<IEnumVARIANT> e = NewEnum();
  VARIANT v[2];
  EXPECT_EQ(e->Next(2, v, nullptr), E_POINTER);
  EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(e->Next(1, v, nullptr), S_OK);  // the failed calls did not move the position
  EXPECT_EQ(v[0].pdispVal, m_items[0].Get());
  VariantClear(&v[0]);
  // The position is 1 of 3 here, so the loop runs zero times and the result stays S_OK.
  EXPECT_EQ(e->Next(0, v, nullptr), S_OK);  // elements remain
}

// Skip(1) moves to position 1; Skip(5) would reach 6, so the position is set to the count, 3, and
// the next fetch finds nothing.
TEST_F(CollectionTest, SkipPastTheEndStaysThereUntilReset) {
  ComPtr<IEnumVARIANT> e = NewEnum();
  EXPECT_EQ(e->Skip(1), S_OK);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  VARIANT v;
  EXPECT_EQ(e->Next(1, &v, nullptr), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(1, &v, nullptr), S_OK);
  EXPECT_EQ(v.pdispVal, m_items[0].Get());
  VariantClear(&v);
  // A count that would wrap a 32-bit position still ends at the end.
  EXPECT_EQ(e->Skip(0xFFFFFFFFu), S_FALSE);
  // From position 1 the sum is 0x100000000, which 32 bits would cut to 0 and so restart the walk
  // at the first item. The position became 3 instead.
  EXPECT_EQ(e->Next(1, &v, nullptr), S_FALSE);
}

// The clone is taken at position 1, so both enumerators must return item 1 next. The clone fetches
// first, which would show up in the original if they shared a position.
TEST_F(CollectionTest, CloneStartsAtThePositionOfItsOriginalAndWalksOnItsOwn) {
  ComPtr<IEnumVARIANT> e = NewEnum();
  VARIANT v;
  ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);
  VariantClear(&v);
  ComPtr<IEnumVARIANT> c;
  ASSERT_EQ(e->Clone(&c), S_OK);
  ASSERT_EQ(c->Next(1, &v, nullptr), S_OK);
  EXPECT_EQ(v.pdispVal, m_items[1].Get());
  VariantClear(&v);
  ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);  // the original did not move
  EXPECT_EQ(v.pdispVal, m_items[1].Get());
  VariantClear(&v);
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
}

TEST_F(CollectionTest, EnumeratorAnswersOnlyItsOwnInterfaces) {
  ComPtr<IEnumVARIANT> e = NewEnum();
  ComPtr<IUnknown> unk;
  EXPECT_EQ(e->QueryInterface(IID_PPV_ARGS(&unk)), S_OK);
  ComPtr<IDispatch> disp;
  EXPECT_EQ(e->QueryInterface(IID_PPV_ARGS(&disp)), E_NOINTERFACE);
  EXPECT_EQ(disp.Get(), nullptr);
  EXPECT_EQ(e->QueryInterface(IID_IEnumVARIANT, nullptr), E_POINTER);
}

// The lock count does not fall at m_coll.Reset, since the enumerator still refers to the
// collection. It falls by two at e.Reset, when the last reference to each of them goes.
TEST_F(CollectionTest, EnumeratorKeepsItsCollectionAndTheModuleAlive) {
  LONG before = com::Module::Current().GetLockCount();
  ComPtr<IEnumVARIANT> e = NewEnum();
  EXPECT_EQ(com::Module::Current().GetLockCount(), before + 1);
  m_coll.Reset();  // the enumerator's reference keeps the items
  VARIANT v;
  ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);
  EXPECT_EQ(v.pdispVal, m_items[0].Get());
  VariantClear(&v);
  LONG withCollectionGone = com::Module::Current().GetLockCount();
  e.Reset();
  // The enumerator's own lock and the collection's go with it.
  EXPECT_EQ(com::Module::Current().GetLockCount(), withCollectionGone - 2);
}

TEST_F(CollectionTest, SnapshotDoesNotChangeWhenTheSourceDoes) {
  std::vector<ComPtr<IDispatch>> source = m_items;
  ComPtr<IqObjectCollection> snap = Make(source);
  // A raw pointer kept for comparison only; it adds no reference, so the item must be kept alive
  // by the snapshot's own.
  IDispatch* first = source[0].Get();
  source.erase(source.begin());
  m_items.erase(m_items.begin());  // the snapshot holds the only reference now
  LONG n = 0;
  EXPECT_EQ(snap->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  ComPtr<IDispatch> item;
  EXPECT_EQ(snap->get_Item(0, &item), S_OK);
  EXPECT_EQ(item.Get(), first);
}

// The collection is used straight from CreateObject, without Reserve or Add. The outputs start at
// -1 and 7 so that a zero can only come from the calls.
TEST(EmptyCollection, CountIsZeroAndFirstNextIsFalse) {
  CqObjectCollection* p = nullptr;
  ASSERT_EQ(CqObjectCollection::CreateObject(&p), S_OK);
  ComPtr<IqObjectCollection> coll = ComPtr<IqObjectCollection>::Attach(p);
  LONG n = -1;
  EXPECT_EQ(coll->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(coll->get__NewEnum(&unk), S_OK);
  ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(unk.As(&e), S_OK);
  VARIANT v;
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(1, &v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Even a request for 0 elements gives S_FALSE here, because the end is tested before the loop.
  EXPECT_EQ(e->Next(0, &v, nullptr), S_FALSE);
}

// Goes through IDispatch as a script would: the count by its name, an item through the default
// member DISPID_VALUE, and the enumerator through DISPID_NEWENUM. The last comes back as a plain
// IUnknown, so the client must still ask it for IEnumVARIANT.
TEST_F(CollectionTest, AutomationClientReachesCountItemAndEnumeratorByDispatch) {
  ComPtr<IDispatch> disp;
  ASSERT_EQ(m_coll.As(&disp), S_OK);
  com::Variant count;
  com::DispatchCall none;
  ASSERT_EQ(com::InvokeByName(disp.Get(), u"count", DISPATCH_PROPERTYGET, none, &count), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 3);

  com::Variant item;
  com::DispatchCall idx;
  idx.Add(LONG{2});
  ASSERT_EQ(idx.Invoke(disp.Get(), DISPID_VALUE, DISPATCH_PROPERTYGET, &item), S_OK);
  EXPECT_EQ(item.vt, VT_DISPATCH);
  EXPECT_EQ(item.pdispVal, m_items[2].Get());

  com::Variant en;
  com::DispatchCall none2;
  ASSERT_EQ(none2.Invoke(disp.Get(), DISPID_NEWENUM, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &en), S_OK);
  ASSERT_EQ(en.vt, VT_UNKNOWN);
  ComPtr<IEnumVARIANT> e;
  EXPECT_EQ(en.punkVal->QueryInterface(IID_PPV_ARGS(&e)), S_OK);
}

// Eight threads share one collection, each with its own enumerator: 200 rounds over 3 items make
// 600 per thread.
TEST_F(CollectionTest, EnumeratorsOnSeveralThreadsWalkIndependently) {
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (size_t t = 0; t < seen.size(); ++t) {
    // The index t is captured by value because the loop goes on changing it. Each thread writes
    // only its own element of seen, so the counters need no lock; an early return leaves 0 there
    // and fails the final check.
    threads.emplace_back([&, t] {
      ComPtr<IUnknown> unk;
      if (m_coll->get__NewEnum(&unk) != S_OK) return;
      ComPtr<IEnumVARIANT> e;
      if (unk.As(&e) != S_OK) return;
      for (int round = 0; round < 200; ++round) {
        VARIANT v;
        while (e->Next(1, &v, nullptr) == S_OK) {
          ++seen[t];
          VariantClear(&v);
        }
        e->Reset();
      }
    });
  }
  // All threads must have ended before seen is read and before the locals they refer to go out of
  // scope.
  for (auto& th : threads) th.join();
  for (int n : seen) EXPECT_EQ(n, 600);
}

}  // namespace
