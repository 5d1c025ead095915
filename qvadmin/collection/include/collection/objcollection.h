// A fixed list of COM objects for automation clients: a snapshot of IDispatch pointers taken
// when the collection is filled, with a count, indexed access and an IEnumVARIANT for
// "for each" loops. The administrator lists instances and profiles with it, the mailbox
// program its Exchange connectors.
#pragma once

#include <vector>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"
#include "win32/sync.h"

class CqObjectCollection : public com::Object<CqObjectCollection, com::Dispatch<IqObjectCollection>> {
 public:
  class TEnumCollection;

  CqObjectCollection() = default;
  ~CqObjectCollection() override;

  // Filling, before the collection is handed out. Reserve sizes the item store; Add takes
  // over the caller's reference to pItem (released again when the store cannot grow).
  HRESULT Reserve(size_t nItems);
  HRESULT Add(IDispatch* pItem);

  STDMETHODIMP get_Count(LONG* pnCount) override;
  STDMETHODIMP get_Item(LONG nIdx, IDispatch** ppValue) override;
  STDMETHODIMP get__NewEnum(IUnknown** ppEnum) override;

  std::vector<IDispatch*> m_Items;  // one reference each, in the order added
};

// The enumerator: walks one collection, which it keeps alive, and keeps the program's COM
// module locked while it exists.
class CqObjectCollection::TEnumCollection final : public IEnumVARIANT {
 public:
  // Takes a reference on pCollection and a lock on the module; reference count 1.
  TEnumCollection(CqObjectCollection* pCollection, ULONG nPos);
  TEnumCollection(const TEnumCollection&) = delete;
  TEnumCollection& operator=(const TEnumCollection&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
  STDMETHODIMP Skip(ULONG celt) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override;

 private:
  ~TEnumCollection();

  CqObjectCollection* m_pCollection;
  ULONG m_nPos;
  CRITICAL_SECTION m_csLock;
  LONG volatile m_nRef;
};
