// The access object, the Manager, registration with the administrator and the connector
// collection.
#include "kxcom/access.h"

#include <atomic>

#include "collection/objcollection.h"
#include "com/ptr.h"
#include "kxcom/kxconnector.h"

// Hands the administrator its way into the instance and makes the objects it asks for. Getters
// pass a creator function to one helper, which clears the out pointer and asks for IUnknown.
// RegisterAccess puts a new access object into the registration table and keeps the key that
// RevokeAccess needs later; the two share that key without a lock, so they must stay on one
// thread.
LONG g_AccessKey = 0;

namespace {

// Atomic, so that a maker can be installed while another thread is creating an object.
std::atomic<AdminObjectMaker> g_pfnAdminMaker{nullptr};
std::atomic<ConnectorViewMaker> g_pfnViewMaker{nullptr};

// Makes a new object with creator and hands out its IUnknown.
HRESULT NewObject(HRESULT (*creator)(IUnknown*, REFIID, void**), IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  return creator(nullptr, IID_IUnknown, reinterpret_cast<void**>(pVal));
}

HRESULT CreateRegistrationTable(com::ComPtr<IqQuviraRegister>& spRegister) {
  return CoCreateInstance(CLSID_qvRegister, nullptr, CLSCTX_ALL, IID_IqQuviraRegister,
                          spRegister.ReleaseAndGetVoid());
}

}  // namespace

void SetAdminObjectMaker(AdminObjectMaker pfnMaker) { g_pfnAdminMaker = pfnMaker; }
void SetConnectorViewMaker(ConnectorViewMaker pfnMaker) { g_pfnViewMaker = pfnMaker; }

HRESULT CreateAdminObject(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Read once into a local, so that the test and the call use the same pointer even when the maker
  // is replaced in between.
  AdminObjectMaker pfn = g_pfnAdminMaker;
  if (!pfn) return REGDB_E_CLASSNOTREG;
  return pfn(pUnkOuter, riid, ppv);
}

// ---- access object

STDMETHODIMP CqvAccessCOM::get_Admin(IUnknown** pVal) { return NewObject(&CreateAdminObject, pVal); }

STDMETHODIMP CqvAccessCOM::get_Manager(IUnknown** pVal) { return NewObject(&CManager::CreateInstance, pVal); }

STDMETHODIMP CqvAccessCOM::get_KX(IUnknown** pVal) { return NewObject(&CKxConnector::CreateInstance, pVal); }

// ---- manager

STDMETHODIMP CManager::get_ExchangeServers(IqObjectCollection** pVal) {
  return g_UserDataStg.CreateCollection(IID_IqObjectCollection, reinterpret_cast<void**>(pVal));
}

// ---- registration

HRESULT RegisterAccess(const WCHAR* szInstance) {
  // A second registration would overwrite the key of the first, which could then no longer be
  // revoked.
  if (g_AccessKey != 0) return E_UNEXPECTED;
  com::ComPtr<IqQuviraRegister> spRegister;
  HRESULT hr = CreateRegistrationTable(spRegister);
  if (hr != S_OK) return hr;

  CqvAccessCOM* pAccess = nullptr;
  hr = CqvAccessCOM::CreateObject(&pAccess);
  if (FAILED(hr)) return hr;
  com::ComPtr<IqQuviraAccess> spAccess;
  hr = pAccess->QueryInterface(IID_IqQuviraAccess, spAccess.ReleaseAndGetVoid());
  // Gives up the creation reference before the result is tested: after a successful query spAccess
  // keeps the object alive, after a failed one this release lets it go.
  pAccess->Release();
  if (FAILED(hr)) return hr;

  com::Bstr bstrInstance(szInstance);
  LONG nKey = 0;
  hr = spRegister->Register(bstrInstance.Get(), spAccess.Get(), &nKey);
  // A key is kept only from a registration that succeeded, so that a failed one is not revoked.
  if (SUCCEEDED(hr)) g_AccessKey = nKey;
  return hr;
}

HRESULT RevokeAccess(const WCHAR* szInstance) {
  // Without a key there is nothing to revoke, so shutdown may call this even when registration
  // failed.
  if (g_AccessKey == 0) return S_OK;
  com::ComPtr<IqQuviraRegister> spRegister;
  HRESULT hr = CreateRegistrationTable(spRegister);
  if (hr != S_OK) return hr;
  com::Bstr bstrInstance(szInstance);
  hr = spRegister->Revoke(bstrInstance.Get(), g_AccessKey);
  // After a failed revocation the key stays, so that the call can be repeated.
  if (SUCCEEDED(hr)) g_AccessKey = 0;
  return hr;
}

// ---- collection of connectors

HRESULT FillConnectorCollection(const std::vector<CExConnector*>& connectors, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CqObjectCollection* pCollection = nullptr;
  HRESULT hr = CqObjectCollection::CreateObject(&pCollection);
  if (FAILED(hr)) return hr;
  // The steps whose failure is reported come before the filling; after them the result is S_OK,
  // even if some connectors are left out.
  hr = pCollection->Reserve(connectors.size());
  if (SUCCEEDED(hr)) hr = pCollection->QueryInterface(riid, ppv);
  if (FAILED(hr)) {
    pCollection->Release();
    return hr;
  }
  // This runs under the directory's lock, so a view maker must not wait for a thread that needs
  // that lock.
  for (CExConnector* pConnector : connectors)
    if (IDispatch* pView = GetConnectorObject(pConnector)) pCollection->Add(pView);
  pCollection->Release();  // the caller's reference remains
  return S_OK;
}

IDispatch* GetConnectorObject(CExConnector* pConnector) {
  ConnectorViewMaker pfn = g_pfnViewMaker;
  if (!pfn || !pConnector) return nullptr;
  IDispatch* pView = nullptr;
  if (FAILED(pfn(pConnector, IID_IDispatch, reinterpret_cast<void**>(&pView)))) return nullptr;
  return pView;
}
