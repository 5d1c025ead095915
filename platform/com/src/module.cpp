// The process module and the class factories of its object map.
#include <atomic>

#include "com/object.h"

namespace com {

namespace {
// Tracks the process's current Module and publishes the classes in its object map to COM. The
// first Module constructed claims this pointer, and Current falls back to a built-in one while it
// is null. Registration wraps each map entry's creator in a ClassFactory and stores the cookie
// that revocation later needs.
std::atomic<Module*> g_module{nullptr};
}

Module::Module() {
  Module* expected = nullptr;
  g_module.compare_exchange_strong(expected, this);
}

Module::~Module() {
  RevokeClassObjects();
  Module* self = this;
  // Clears the pointer only if it still names this object, so destroying a second Module leaves
  // the first one current.
  g_module.compare_exchange_strong(self, nullptr);
}

Module& Module::Current() {
  if (Module* m = g_module.load()) return *m;
  // Never destroyed: objects may outlive static destruction order.
  static Module* builtin = new Module(Builtin{});
  return *builtin;
}

LONG Module::Lock() { return ++m_locks; }
LONG Module::Unlock() { return --m_locks; }

HRESULT Module::RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
  for (ObjectMapEntry& e : m_map) {
    // A nonzero cookie marks an entry as registered, so calling again after a failure resumes with
    // the remaining entries.
    if (e.cookie) continue;
    IUnknown* factory = nullptr;
    HRESULT hr = CreateClassFactory(e.createInstance, IID_IUnknown, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = CoRegisterClassObject(e.clsid, factory, dwClsContext, dwFlags, &e.cookie);
    // COM holds its own reference after a successful registration, so the local one is dropped on
    // both outcomes.
    factory->Release();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Module::RevokeClassObjects() {
  HRESULT result = S_OK;
  for (ObjectMapEntry& e : m_map) {
    if (!e.cookie) continue;
    HRESULT hr = CoRevokeClassObject(e.cookie);
    // A failure doesn't stop the loop; the last one is returned.
    if (FAILED(hr)) result = hr;
    e.cookie = 0;
  }
  return result;
}

STDMETHODIMP ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ClassFactory::AddRef() { return ++m_refs; }

STDMETHODIMP_(ULONG) ClassFactory::Release() {
  // The count is kept in a local because m_refs can't be read after the delete.
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  return m_creator(pUnkOuter, riid, ppv);
}

STDMETHODIMP ClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    Module::Current().Lock();
  else
    Module::Current().Unlock();
  return S_OK;
}

HRESULT CreateClassFactory(ClassFactory::Creator creator, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* f = new (std::nothrow) ClassFactory(creator);
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  // Drops the local reference; on success the caller keeps the one QueryInterface added.
  f->Release();
  return hr;
}

}  // namespace com
