// Helpers that keep a COM object class short: the module (lock count with an
// overridable Unlock, object map, class-object registration), reference counting
// with QueryInterface over the interfaces a class lists, FinalConstruct and
// FinalRelease, and class factories.
//
//   class CThing : public com::Object<CThing, com::Dispatch<IqThing>, ISupportErrorInfo> { ... };
//   com::ObjectMapEntry map[] = {com::ObjectEntry<CThing>(CLSID_Thing)};
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>

#include "com/combase.h"
#include "com/objidl.h"
#include "com/oleauto.h"

namespace com {

// ---- interface chains: each interface names its base so that an object that
// exposes IqDerived also answers for IqBase and IDispatch.
template <class I>
struct interface_base {
  using type = IUnknown;
};
template <>
struct interface_base<IUnknown> {
  using type = void;
};
template <>
struct interface_base<IStream> {
  using type = ISequentialStream;
};

// A listed base may be a wrapper (com::Dispatch<I>) that names what it exposes.
template <class T>
struct exposed_interface {
  using type = T;
};
template <class T>
  requires requires { typename T::interface_type; }
struct exposed_interface<T> {
  using type = typename T::interface_type;
};

// Finds riid in I's chain; p is the object seen as I.
template <class I>
void* FindInChain(REFIID riid, I* p) {
  if constexpr (std::is_same_v<I, IUnknown>) {
    return nullptr;  // IUnknown is answered by the object itself
  } else {
    if (riid == uuidof<I>()) return p;
    using B = typename interface_base<I>::type;
    if constexpr (!std::is_void_v<B>) return FindInChain<B>(riid, static_cast<B*>(p));
    return nullptr;
  }
}

// ---- module
struct ObjectMapEntry {
  CLSID clsid;  // built in; a program may replace it before registering
  HRESULT (*createInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv);
  DWORD cookie;  // from CoRegisterClassObject; 0 when not registered
};

class Module {
 public:
  // The first module constructed becomes the process's module.
  Module();
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The process's module; a built-in one when the program made none.
  static Module& Current();

  // Lock count: every live object and every LockServer(TRUE) holds one.
  virtual LONG Lock();
  virtual LONG Unlock();
  LONG GetLockCount() const { return m_locks.load(); }

  void SetObjectMap(std::span<ObjectMapEntry> map) { m_map = map; }
  std::span<ObjectMapEntry> ObjectMap() const { return m_map; }
  // One class factory per map entry, registered with the given context and flags.
  HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags);
  HRESULT RevokeClassObjects();

 private:
  struct Builtin {};
  explicit Module(Builtin) {}

  std::atomic<LONG> m_locks{0};
  std::span<ObjectMapEntry> m_map;
};

// ---- objects
template <class Derived, class... Bases>
class Object : public Bases... {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (riid == IID_IUnknown) {
      found = Identity();
    } else {
      ((found = found ? found : FindInChain<typename exposed_interface<Bases>::type>(riid, static_cast<Bases*>(this))),
       ...);
    }
    if (!found) {
      found = static_cast<Derived*>(this)->QueryExtraInterface(riid);
      if (!found) return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(Identity())->AddRef();
    *ppv = found;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --m_refs;
    if (n == 0) {
      // Keeps stray AddRef/Release pairs during FinalRelease from deleting twice.
      m_refs = kDestroying;
      static_cast<Derived*>(this)->FinalRelease();
      delete static_cast<Derived*>(this);
    }
    return n;
  }

  // Creates an object holding one reference, after a successful FinalConstruct.
  template <class... Args>
  static HRESULT CreateObject(Derived** pp, Args&&... args) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) Derived(std::forward<Args>(args)...);
    if (!p) return E_OUTOFMEMORY;
    p->m_refs = 1;  // so that FinalConstruct may hand out and drop references
    HRESULT hr = p->FinalConstruct();
    if (FAILED(hr)) {
      p->m_refs = kDestroying;
      p->FinalRelease();
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }

  // Creates an object and asks it for riid; the caller gets that one reference.
  static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    Derived* p = nullptr;
    HRESULT hr = CreateObject(&p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }

  IUnknown* GetUnknown() { return static_cast<IUnknown*>(Identity()); }

  // Hooks a class may hide with its own.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void* QueryExtraInterface(REFIID) { return nullptr; }

  // The object lock.
  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }

 protected:
  // Objects hold a lock on the module while they live, except classes that
  // declare `static constexpr bool kNoModuleLock = true;` (streams, enumerators
  // and other helpers of the layer itself).
  Object() {
    if (!NoModuleLock()) Module::Current().Lock();
  }
  virtual ~Object() {
    if (!NoModuleLock()) Module::Current().Unlock();
  }

 private:
  static constexpr ULONG kDestroying = 1u << 30;
  static constexpr bool NoModuleLock() {
    if constexpr (requires { Derived::kNoModuleLock; })
      return Derived::kNoModuleLock;
    else
      return false;
  }

  using First = std::tuple_element_t<0, std::tuple<Bases...>>;
  void* Identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

  std::atomic<ULONG> m_refs{0};
  std::recursive_mutex m_lock;
};

// ---- class factories
class ClassFactory final : public IClassFactory {
 public:
  using Creator = HRESULT (*)(IUnknown*, REFIID, void**);
  explicit ClassFactory(Creator creator) : m_creator(creator) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

 private:
  ~ClassFactory() = default;
  std::atomic<ULONG> m_refs{1};
  Creator m_creator;
};

// A class factory with one reference.
HRESULT CreateClassFactory(ClassFactory::Creator creator, REFIID riid, void** ppv);

template <class T>
ObjectMapEntry ObjectEntry(REFCLSID clsid) {
  return ObjectMapEntry{clsid, &T::CreateInstance, 0};
}

}  // namespace com
