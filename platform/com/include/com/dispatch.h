// IDispatch from generated dispatch tables: names looked up without regard to
// case, Invoke with positional arguments (last one first), property get and put,
// optional arguments, and the argument conversions the generated thunks use.
//
//   class CThing : public com::Object<CThing, com::Dispatch<IqThing>> { ... };
#pragma once

#include <cstddef>
#include <type_traits>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/ptr.h"

namespace com {

class DispatchArgs;

// Calls one member on target (the interface, or the sink methods of a
// dispinterface) with the arguments of args.
using DispatchThunk = HRESULT (*)(void* target, DispatchArgs& args);

struct DispatchMember {
  const OLECHAR* name;
  DISPID dispid;
  WORD kind;               // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
  USHORT params;           // arguments passed through DISPPARAMS (the retval is not one)
  USHORT required;         // params that are not optional
  const OLECHAR* const* paramNames;
  DispatchThunk thunk;
};

struct DispatchTable {
  const char* name;
  const IID* iid;
  const DispatchMember* members;
  std::size_t count;
};

// Specialised by the generated headers.
template <class I>
struct dispatch_table;
// For a dispinterface: the class whose virtual methods a sink implements.
template <class I>
struct dispinterface_methods;

HRESULT DispatchGetIDsOfNames(const DispatchTable& table, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId);
HRESULT DispatchInvoke(const DispatchTable& table, void* target, DISPID dispIdMember, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

// The arguments of one Invoke: converts them for the thunk, holds what the
// conversions made until the call ends, and writes results back.
class DispatchArgs {
 public:
  DispatchArgs(DISPPARAMS* params, VARIANT* result);
  ~DispatchArgs();
  DispatchArgs(const DispatchArgs&) = delete;
  DispatchArgs& operator=(const DispatchArgs&) = delete;

  // Position of the first argument that failed to convert, for puArgErr.
  UINT FailedArg() const { return m_failedArg; }

  // ---- [in] arguments by position (0 = first parameter)
  HRESULT In(UINT i, LONG* out);
  HRESULT In(UINT i, SHORT* out);  // VARIANT_BOOL is a SHORT: converted as VT_BOOL
  HRESULT In(UINT i, DOUBLE* out);  // DATE is a DOUBLE: converted as VT_DATE
  HRESULT In(UINT i, BSTR* out);
  HRESULT In(UINT i, VARIANT* out);  // as given; a left-out optional one is VT_ERROR
  HRESULT In(UINT i, IUnknown** out);
  HRESULT In(UINT i, IDispatch** out);
  HRESULT InReal(UINT i, DOUBLE* out);
  HRESULT InInterface(UINT i, REFIID riid, void** out);
  template <class E>
    requires std::is_enum_v<E>
  HRESULT In(UINT i, E* out) {
    LONG v = 0;
    HRESULT hr = In(i, &v);
    *out = static_cast<E>(v);
    return hr;
  }
  template <class I>
    requires(std::is_base_of_v<IUnknown, I> && !std::is_same_v<I, IUnknown> && !std::is_same_v<I, IDispatch>)
  HRESULT In(UINT i, I** out) {
    return InInterface(i, uuidof<I>(), reinterpret_cast<void**>(out));
  }

  // ---- [out] arguments that are not the retval: the caller passes VT_BYREF of
  // the type, or VT_BYREF | VT_VARIANT, which is filled after the call.
  HRESULT Out(UINT i, LONG** out);
  HRESULT Out(UINT i, SHORT** out);
  HRESULT Out(UINT i, BSTR** out);
  HRESULT Out(UINT i, IUnknown*** out);
  HRESULT Out(UINT i, IDispatch*** out);
  HRESULT Out(UINT i, VARIANT** out);
  HRESULT Out(UINT i, DOUBLE** out);      // a double (VT_R8)
  HRESULT OutDate(UINT i, DOUBLE** out);  // a DATE (VT_DATE)
  template <class E>
    requires std::is_enum_v<E>
  HRESULT Out(UINT i, E** out) {
    static_assert(sizeof(E) == sizeof(LONG));
    return Out(i, reinterpret_cast<LONG**>(out));
  }
  template <class I>
    requires(std::is_base_of_v<IUnknown, I> && !std::is_same_v<I, IUnknown> && !std::is_same_v<I, IDispatch>)
  HRESULT Out(UINT i, I*** out) {
    if constexpr (std::is_base_of_v<IDispatch, I>)
      return Out(i, reinterpret_cast<IDispatch***>(out));
    else
      return Out(i, reinterpret_cast<IUnknown***>(out));
  }
  // Called by the thunk after a successful call: fills VT_BYREF | VT_VARIANT outs.
  void WriteBack();

  // ---- the retval, which goes to pVarResult (or is freed when there is none)
  void Retval(LONG v);
  void Retval(SHORT v);  // VARIANT_BOOL
  void Retval(DOUBLE v, VARTYPE vt = VT_R8);
  void Retval(BSTR v);
  void Retval(const VARIANT& v);  // takes over v's contents
  void Retval(IUnknown* v);
  void Retval(IDispatch* v);
  template <class E>
    requires std::is_enum_v<E>
  void Retval(E v) {
    Retval(static_cast<LONG>(v));
  }
  template <class I>
    requires(std::is_base_of_v<IUnknown, I> && !std::is_same_v<I, IUnknown> && !std::is_same_v<I, IDispatch>)
  void Retval(I* v) {
    if constexpr (std::is_base_of_v<IDispatch, I>)
      Retval(static_cast<IDispatch*>(v));
    else
      Retval(static_cast<IUnknown*>(v));
  }

 private:
  static constexpr UINT kMaxArgs = 16;
  const VARIANT* Arg(UINT i) const;
  VARIANT* ArgRef(UINT i) const;
  HRESULT Convert(UINT i, VARTYPE vt, VARIANT** converted);
  HRESULT Fail(UINT i, HRESULT hr);
  template <class T>
  HRESULT OutRef(UINT i, VARTYPE vt, T** out);

  DISPPARAMS* m_params;
  VARIANT* m_result;
  VARIANT m_temps[kMaxArgs];   // converted [in] values, freed at the end
  VARIANT m_outs[kMaxArgs];    // values of VT_BYREF | VT_VARIANT outs before write-back
  VARIANT* m_outTargets[kMaxArgs] = {};
  UINT m_failedArg = 0;
};

// IDispatch for a dual interface I from its generated table. T names a base
// whose table is served instead, for an interface derived from a dual one whose
// own members are reached through its slots only (IqExConnectorEx, served as
// com::Dispatch<IqExConnectorEx, IqExConnector>, which is in no type library).
template <class I, class T = I>
class Dispatch : public I {
  static_assert(std::is_base_of_v<T, I>);

 public:
  using interface_type = I;

  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispatchGetIDsOfNames(dispatch_table<T>::value, rgszNames, cNames, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispatchInvoke(dispatch_table<T>::value, static_cast<T*>(static_cast<I*>(this)), dispIdMember, wFlags,
                          pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
};

// IDispatch for a sink of dispinterface D: the class implements the virtual
// methods of dispinterface_methods<D>::type.
template <class D>
class DispatchSink : public D, public dispinterface_methods<D>::type {
 public:
  using interface_type = D;
  using methods_type = typename dispinterface_methods<D>::type;

  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispatchGetIDsOfNames(dispatch_table<D>::value, rgszNames, cNames, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispatchInvoke(dispatch_table<D>::value, static_cast<methods_type*>(this), dispIdMember, wFlags,
                          pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
};

// ---- calling through IDispatch (clients, and firing events)

// Builds DISPPARAMS from arguments given first to last; they are stored last first.
class DispatchCall {
 public:
  DispatchCall() = default;
  ~DispatchCall();
  DispatchCall(const DispatchCall&) = delete;
  DispatchCall& operator=(const DispatchCall&) = delete;

  DispatchCall& Add(LONG v);
  DispatchCall& AddBool(VARIANT_BOOL v);
  DispatchCall& AddDate(DATE v);
  DispatchCall& Add(const OLECHAR* text);  // copied; null stays a null BSTR
  DispatchCall& AddBstr(BSTR b);           // copied with its length
  DispatchCall& Add(IUnknown* p);
  DispatchCall& Add(IDispatch* p);
  DispatchCall& Add(const VARIANT& v);     // copied
  DispatchCall& AddMissing();              // a left-out optional argument
  template <class E>
    requires std::is_enum_v<E>
  DispatchCall& Add(E v) {
    return Add(static_cast<LONG>(v));
  }

  // IDispatch::Invoke with IID_NULL and LOCALE_USER_DEFAULT. A property put
  // passes its value as the one named argument DISPID_PROPERTYPUT.
  HRESULT Invoke(IDispatch* target, DISPID dispid, WORD wFlags, VARIANT* pVarResult = nullptr,
                 EXCEPINFO* pExcepInfo = nullptr, UINT* puArgErr = nullptr);

 private:
  static constexpr UINT kMaxArgs = 16;
  VARIANT* Next();
  VARIANT m_args[kMaxArgs];  // first to last; reversed into m_reversed by Invoke
  VARIANT m_reversed[kMaxArgs];
  UINT m_count = 0;
  bool m_overflow = false;
};

// GetIDsOfNames then Invoke, for clients that call by name.
HRESULT InvokeByName(IDispatch* target, const OLECHAR* name, WORD wFlags, DispatchCall& args,
                     VARIANT* pVarResult = nullptr, EXCEPINFO* pExcepInfo = nullptr);

}  // namespace com
