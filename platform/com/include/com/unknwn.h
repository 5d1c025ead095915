// IUnknown and IClassFactory, the interface declaration macros and the
// compile-time lookup of an interface's id (com::uuidof<I>()).
#pragma once

#include <type_traits>

#include "win32/errors.h"
#include "win32/types.h"

#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define STDAPI extern HRESULT
#define STDAPI_(type) extern type
#define PURE = 0

// An interface id written as its registry form: QV_GUID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, ...).
#define QV_GUID(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  GUID { l, w1, w2, { b1, b2, b3, b4, b5, b6, b7, b8 } }

namespace com {
// Specialised for every interface so that templates can find its id.
template <class I>
struct interface_id;

template <class I>
constexpr const IID& uuidof() {
  return interface_id<I>::value;
}
}  // namespace com

// Binds interface I to the constant that holds its id.
#define QV_INTERFACE_ID(I, constant)        \
  namespace com {                           \
  template <>                               \
  struct interface_id<::I> {                \
    static constexpr const IID& value = ::constant; \
  };                                        \
  }

inline constexpr IID IID_NULL = QV_GUID(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
inline constexpr IID IID_IUnknown = QV_GUID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
inline constexpr IID IID_IClassFactory = QV_GUID(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;

 protected:
  ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

QV_INTERFACE_ID(IUnknown, IID_IUnknown)
QV_INTERFACE_ID(IClassFactory, IID_IClassFactory)

// Typed QueryInterface arguments: p->QueryInterface(IID_PPV_ARGS(&pFoo)).
template <class I>
void** IID_PPV_ARGS_Helper(I** pp) {
  return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(pp) ::com::uuidof<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), IID_PPV_ARGS_Helper(pp)
