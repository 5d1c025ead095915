// What a proxy/stub library gives the runtime for each interface it marshals: the
// interface's description, a proxy maker and a stub invoker. A proxy forwards its
// calls to a ProxyChannel of the runtime with the addresses of its parameters; a
// stub is handed the decoded parameters the same way. The library needs no symbol of
// the runtime: it uses only these declarations, its own generated tables and
// virtual calls on the channel.
#pragma once

#include "com/typedesc.h"
#include "com/oleauto.h"

namespace com {

// One interface proxy's link to the runtime. Identity and reference counting belong
// to the object the proxy stands for.
struct ProxyChannel {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // args[i] is the address of the method's i-th parameter; slot counts from 0 with
  // the three of IUnknown.
  virtual HRESULT Call(unsigned slot, void** args) = 0;

 protected:
  ~ProxyChannel() = default;
};

struct ProxyStubEntry {
  const InterfaceDesc* desc;
  // Returns the interface pointer of a new proxy that calls through channel.
  void* (*createProxy)(ProxyChannel* channel);
  void (*destroyProxy)(void* proxy);
  // Calls method slot on target (the interface pointer) with the decoded
  // parameters; slots of IUnknown and, for interfaces built on IDispatch, of
  // IDispatch are served by the runtime and never reach it.
  HRESULT (*invoke)(void* target, unsigned slot, void** args);
};

// The class object a proxy/stub library's DllGetClassObject returns for its class id.
inline constexpr IID IID_IProxyStubTable = QV_GUID(0x6B1F0E52, 0x3C7A, 0x4D19, 0x9E, 0x2B, 0x51, 0x0C, 0x8A, 0x77, 0x3D, 0x14);
struct IProxyStubTable : IUnknown {
  STDMETHOD_(ULONG, Count)() PURE;
  STDMETHOD_(const ProxyStubEntry*, Entry)(ULONG index) PURE;

 protected:
  ~IProxyStubTable() = default;
};

// Makes the entries known in this process (for libraries linked in).
void RegisterProxyStubs(const ProxyStubEntry* entries, unsigned count);

// Bases of proxy classes: IUnknown, and for interfaces built on IDispatch its four
// methods, forwarded to the channel.
template <class I>
class ProxyBase : public I {
 public:
  explicit ProxyBase(ProxyChannel* channel) : m_channel(channel) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_channel->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_channel->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_channel->Release(); }

 protected:
  HRESULT Call(unsigned slot, void** args) { return m_channel->Call(slot, args); }

 private:
  ProxyChannel* m_channel;
};

template <class I>
class DispatchProxyBase : public ProxyBase<I> {
 public:
  using ProxyBase<I>::ProxyBase;
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    void* a[] = {&pctinfo};
    return this->Call(3, a);
  }
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    void* a[] = {&iTInfo, &lcid, &ppTInfo};
    return this->Call(4, a);
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    void* a[] = {const_cast<IID*>(&riid), &rgszNames, &cNames, &lcid, &rgDispId};
    return this->Call(5, a);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    void* a[] = {&dispIdMember, const_cast<IID*>(&riid), &lcid, &wFlags, &pDispParams, &pVarResult, &pExcepInfo, &puArgErr};
    return this->Call(6, a);
  }
};

// Proxy and stub helpers for one generated interface P (the proxy class) of I.
template <class I, class P>
void* CreateProxyOf(ProxyChannel* channel) {
  return static_cast<I*>(new P(channel));
}
template <class I, class P>
void DestroyProxyOf(void* proxy) {
  delete static_cast<P*>(static_cast<I*>(proxy));
}

}  // namespace com

QV_INTERFACE_ID(com::IProxyStubTable, com::IID_IProxyStubTable)
