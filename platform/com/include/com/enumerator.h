// Enumerator objects (IEnumVARIANT, IEnumConnections, IEnumConnectionPoints)
// over a snapshot of items; clones share the snapshot and copy the position.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "com/object.h"
#include "com/ocidl.h"
#include "com/oleauto.h"

namespace com {

// How the items of one enumerator kind are copied out and freed.
struct VariantItems {
  using Item = VARIANT;
  static HRESULT CopyOut(Item* to, const Item& from) {
    // VariantCopy clears its destination before copying, and the caller's slot may be
    // uninitialised, so it is made VT_EMPTY first.
    VariantInit(to);
    return VariantCopy(to, &from);
  }
  static void Free(Item* item) { VariantClear(item); }
};
struct ConnectionItems {
  using Item = CONNECTDATA;
  static HRESULT CopyOut(Item* to, const Item& from) {
    *to = from;
    // The caller's copy carries its own reference; the snapshot keeps the one that Free drops.
    if (to->pUnk) to->pUnk->AddRef();
    return S_OK;
  }
  static void Free(Item* item) {
    if (item->pUnk) item->pUnk->Release();
  }
};
struct ConnectionPointItems {
  using Item = IConnectionPoint*;
  static HRESULT CopyOut(Item* to, const Item& from) {
    *to = from;
    if (from) from->AddRef();
    return S_OK;
  }
  static void Free(Item* item) {
    if (*item) (*item)->Release();
  }
};

// Ownership rests on the Items policy: CopyOut gives the caller an item of its own and Free undoes
// exactly that, so a snapshot and its callers do not depend on each other's references.
template <class IEnum, class Items>
class Enumerator final : public Object<Enumerator<IEnum, Items>, IEnum> {
 public:
  using Item = typename Items::Item;
  static constexpr bool kNoModuleLock = true;
  struct Snapshot {
    std::vector<Item> items;  // each holds what Items::CopyOut hands out
    // Runs when the last enumerator sharing the snapshot goes, so each item is freed once however
    // many clones were made.
    ~Snapshot() {
      for (Item& i : items) Items::Free(&i);
    }
  };

  Enumerator(std::shared_ptr<Snapshot> snapshot, std::size_t pos) : m_snapshot(std::move(snapshot)), m_pos(pos) {}

  // items are taken over (VARIANTs, AddRef'd pointers).
  static HRESULT Create(std::vector<Item> items, IEnum** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // The snapshot owns the items before the object is created, so a failed CreateObject still
    // frees them.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->items = std::move(items);
    Enumerator* e = nullptr;
    HRESULT hr = Enumerator::CreateObject(&e, std::move(snapshot), std::size_t{0});
    if (SUCCEEDED(hr)) *ppEnum = e;
    return hr;
  }

  STDMETHODIMP Next(ULONG celt, Item* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    // A null count is accepted for a single item, where S_OK or S_FALSE already tells whether one
    // came.
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    ULONG n = 0;
    // With five items and the position at 3, Next(4) copies two, leaves the position at 5 and
    // returns S_FALSE.
    while (n < celt && m_pos < m_snapshot->items.size()) {
      HRESULT hr = Items::CopyOut(&rgelt[n], m_snapshot->items[m_pos]);
      if (FAILED(hr)) {
        for (ULONG k = 0; k < n; ++k) Items::Free(&rgelt[k]);
        return hr;
      }
      ++n;
      ++m_pos;
    }
    if (pceltFetched) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // The position never passes the end, so this cannot wrap; comparing celt with what is left
    // also avoids overflow in m_pos + celt.
    std::size_t left = m_snapshot->items.size() - m_pos;
    if (celt > left) {
      m_pos = m_snapshot->items.size();
      return S_FALSE;
    }
    m_pos += celt;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnum** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // Only the position needs the lock: the snapshot is not changed after Create, so the clone can
    // take it once the lock is released.
    std::size_t pos;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      pos = m_pos;
    }
    Enumerator* e = nullptr;
    HRESULT hr = Enumerator::CreateObject(&e, m_snapshot, pos);
    if (SUCCEEDED(hr)) *ppEnum = e;
    return hr;
  }

 private:
  std::shared_ptr<Snapshot> m_snapshot;
  std::size_t m_pos;
  std::mutex m_lock;
};

using EnumVariant = Enumerator<IEnumVARIANT, VariantItems>;
using EnumConnections = Enumerator<IEnumConnections, ConnectionItems>;
using EnumConnectionPoints = Enumerator<IEnumConnectionPoints, ConnectionPointItems>;

}  // namespace com
