// The object collection and its enumerator.
#include "collection/objcollection.h"

#include <cstring>
#include <new>

// Holds a fixed list of IDispatch pointers and hands it out by count, by zero-based index or
// through enumerators. Reserve and Add fill the list first; after that nothing here changes it,
// and enumerators rely on this when they read m_Items without a lock on the collection. The list
// owns one reference per item until destruction, and pointers handed out carry a reference of
// their own. Enumerators share the list, but each has its own position and critical section.
CqObjectCollection::~CqObjectCollection() {
  for (IDispatch* p : m_Items)
    if (p) p->Release();
}

HRESULT CqObjectCollection::Reserve(size_t nItems) {
  try {
    m_Items.reserve(nItems);
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CqObjectCollection::Add(IDispatch* pItem) {
  if (!pItem) return E_POINTER;
  try {
    m_Items.push_back(pItem);
  } catch (const std::exception&) {
    // The reference was handed over with the call, so it is released on failure too; after
    // E_OUTOFMEMORY the caller must not release it again.
    pItem->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP CqObjectCollection::get_Count(LONG* pnCount) {
  if (!pnCount) return E_POINTER;
  *pnCount = static_cast<LONG>(m_Items.size());
  return S_OK;
}

STDMETHODIMP CqObjectCollection::get_Item(LONG nIdx, IDispatch** ppValue) {
  if (!ppValue) return E_POINTER;
  *ppValue = nullptr;
  // With three items, 0 to 2 are valid. The sign is tested first because the cast would turn -1
  // into a huge unsigned value.
  if (nIdx < 0 || static_cast<size_t>(nIdx) >= m_Items.size()) return E_INVALIDARG;
  *ppValue = m_Items[static_cast<size_t>(nIdx)];
  (*ppValue)->AddRef();
  return S_OK;
}

STDMETHODIMP CqObjectCollection::get__NewEnum(IUnknown** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  // The constructor starts the count at 1 and that reference goes to the caller, so no AddRef
  // follows.
  auto* pEnum = new (std::nothrow) TEnumCollection(this, 0);
  if (!pEnum) return E_OUTOFMEMORY;
  *ppEnum = pEnum;
  return S_OK;
}

// ---- enumerator

CqObjectCollection::TEnumCollection::TEnumCollection(CqObjectCollection* pCollection, ULONG nPos)
    : m_pCollection(pCollection), m_nPos(nPos), m_nRef(1) {
  m_pCollection->AddRef();
  InitializeCriticalSection(&m_csLock);
  com::Module::Current().Lock();
}

CqObjectCollection::TEnumCollection::~TEnumCollection() {
  DeleteCriticalSection(&m_csLock);
  m_pCollection->Release();
  // Through the module's own Unlock, so that a program can end when its last lock goes.
  com::Module::Current().Unlock();
}

STDMETHODIMP CqObjectCollection::TEnumCollection::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IEnumVARIANT) return E_NOINTERFACE;
  *ppv = static_cast<IEnumVARIANT*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CqObjectCollection::TEnumCollection::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_nRef));
}

STDMETHODIMP_(ULONG) CqObjectCollection::TEnumCollection::Release() {
  LONG n = InterlockedDecrement(&m_nRef);
  if (n == 0) delete this;
  // The local n is returned because m_nRef no longer exists after the delete.
  return static_cast<ULONG>(n);
}

STDMETHODIMP CqObjectCollection::TEnumCollection::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
  if (!rgVar) return E_POINTER;
  // Zeroed elements read as VT_EMPTY, so entries beyond the last one fetched can still be cleared.
  // Old contents are overwritten without a release.
  std::memset(static_cast<void*>(rgVar), 0, sizeof(VARIANT) * celt);
  if (celt >= 2 && !pCeltFetched) return E_POINTER;
  if (pCeltFetched) *pCeltFetched = 0;

  const std::vector<IDispatch*>& items = m_pCollection->m_Items;
  EnterCriticalSection(&m_csLock);
  HRESULT hr = S_OK;
  // Tested before the loop so that a request for 0 elements gives S_FALSE at the end, but S_OK
  // while elements remain.
  if (m_nPos >= items.size()) {
    hr = S_FALSE;
  } else {
    for (ULONG i = 0; i < celt; ++i) {
      if (m_nPos >= items.size()) {
        hr = S_FALSE;
        break;
      }
      rgVar[i].vt = VT_DISPATCH;
      rgVar[i].pdispVal = items[m_nPos];
      rgVar[i].pdispVal->AddRef();
      if (pCeltFetched) ++*pCeltFetched;
      ++m_nPos;
    }
  }
  LeaveCriticalSection(&m_csLock);
  return hr;
}

STDMETHODIMP CqObjectCollection::TEnumCollection::Skip(ULONG celt) {
  const size_t nCount = m_pCollection->m_Items.size();
  EnterCriticalSection(&m_csLock);
  // Compared in 64 bits so that a large count cannot wrap the position back into range.
  HRESULT hr = S_OK;
  if (static_cast<unsigned long long>(m_nPos) + celt >= nCount) {
    m_nPos = static_cast<ULONG>(nCount);
    hr = S_FALSE;
  } else {
    m_nPos += celt;
  }
  LeaveCriticalSection(&m_csLock);
  return hr;
}

STDMETHODIMP CqObjectCollection::TEnumCollection::Reset() {
  EnterCriticalSection(&m_csLock);
  m_nPos = 0;
  LeaveCriticalSection(&m_csLock);
  return S_OK;
}

STDMETHODIMP CqObjectCollection::TEnumCollection::Clone(IEnumVARIANT** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  // Only the position needs the lock; the clone then moves on its own.
  EnterCriticalSection(&m_csLock);
  ULONG nPos = m_nPos;
  LeaveCriticalSection(&m_csLock);
  auto* pEnum = new (std::nothrow) TEnumCollection(m_pCollection, nPos);
  if (!pEnum) return E_OUTOFMEMORY;
  *ppEnum = pEnum;
  return S_OK;
}
